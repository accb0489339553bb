#pragma once

// The tray menu: its model (the items, in order, with captions, pictures and visibility)
// and what its clicks do. Both run the same way headless and behind the tray icon; a
// front end only shows the items FaceBandeja::menuBandeja hands it and passes a click back
// to ComandosBandeja::clique.

#include "common/Notices.h"
#include "common/RunState.h"
#include "common/TrayFace.h"
#include "config/ConfigStore.h"

#include <QString>
#include <functional>
#include <vector>

namespace backupov {

// The popup menu of the tray icon. Every change is handed to the tray's face whole.
class MenuBandeja {
public:
    using Acao = ItemMenuBandeja::Acao;

    // Pictures of the fixed items in the menu image list.
    enum Imagem {
        ImagemIniciarBackup = 0,
        ImagemConfiguracoes = 1,
        ImagemRestaurar = 2,
        ImagemVerificarAtualizacoes = 3,
        ImagemMostrarAndamento = 4,
        ImagemSair = 5,
        ImagemReenviarBackup = 6,
        ImagemReiniciarServidor = 7,
    };

    explicit MenuBandeja(FaceBandeja& bandeja);

    // The menu at start-up: one item per visible record in list order (its ICONE's
    // picture when it has one), then the fixed items; the resend reads "Renviar Backup".
    void MenuInicial(const std::vector<RegistroSistema>& visiveis,
                     const ListaIconesSistema& icones);
    // MontaMenu: every item removed, each visible record inserted at the top (so they end
    // up in reverse list order) with picture CODIGO of the icon list (picture 0 when that
    // one is empty), then the fixed items again; the resend now reads "Reenviar backup".
    void MontaMenu(const std::vector<RegistroSistema>& visiveis, const ListaIconesSistema& icones);

    // "Mostrar Andamento" is shown while a hidden progress window exists.
    void setMostrarAndamentoVisivel(bool visivel);

    // The settings window's changes: a system item put in at the top, and the first item
    // tagged with a code taken out (false when the menu has none).
    void insereSistemaNoTopo(const QString& caption, int tag, const QByteArray& picture);
    bool removeSistema(int tag);
    bool temSistema(int tag) const;

    const std::vector<ItemMenuBandeja>& itens() const { return itens_; }
    // The first item with that command; nullptr when the menu has none.
    const ItemMenuBandeja* item(Acao acao) const;

private:
    void fixos(const QString& captionReenvio);
    void publica();

    FaceBandeja& bandeja_;
    std::vector<ItemMenuBandeja> itens_;
};

// What the menu's commands reach of the agent.
struct ContextoComandosBandeja {
    Avisos& avisos; // message boxes, balloons, the file chooser
    EstadoExecucao& estado;
    std::function<bool()> EstacaoInterna{};
    // Conexao is open; ConectaBanco (re)opens it.
    std::function<bool()> conectado{};
    std::function<void()> ConectaBanco{};
    // The release password asked and compared; true only when it is right.
    std::function<bool()> PedeSenha{};
    // Rebuilds the menu from the systems list (MenuBandeja::MontaMenu).
    std::function<void()> MontaMenu{};
    // The settings and restore windows, modal. Empty while the agent has none: the
    // operator is told so instead.
    std::function<void()> abreConfiguracoes{};
    std::function<void()> abreRestauracao{};
    // TFrm_Principal::VerificarAtualizacoes.
    std::function<void()> VerificarAtualizacoes{};
    // ReiniciarServicoClienteServidor.
    std::function<void()> ReiniciarServico{};
    // Shows the running backup's hidden progress window.
    std::function<void()> mostraAndamento{};
    // TFrm_Principal::Fecha (confirmation and release password, or the in-house path).
    std::function<void()> Fecha{};
    // ItemSelecionado of a system item's tag; IniciarBackupGeral.
    std::function<void(int tag)> ItemSelecionado{};
    std::function<void()> IniciarBackupGeral{};
    // The resend of a chosen archive, once the release password was accepted.
    std::function<void(const QString& arquivo)> reenvia{};
};

class ComandosBandeja {
public:
    static constexpr int TempoReinicio = 10000;

    explicit ComandosBandeja(ContextoComandosBandeja contexto);

    // A click on `item`. An error that escapes the command is logged as the global
    // handler does, never shown.
    void clique(const ItemMenuBandeja& item);

    // The commands, one by one.
    void Configuracoes();
    void Restaurar();
    void ReenviarBackup();
    void ReiniciarServidor();
    void MostrarAndamento();

    // The texts of the commands.
    static const QString TextoConfiguracoesOcupado;
    static const QString TextoSemConfiguracoes;
    static const QString TextoSemRestauracao;

private:
    void executa(const ItemMenuBandeja& item);

    ContextoComandosBandeja c_;
};

} // namespace backupov
