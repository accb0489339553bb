#pragma once

// The tray's face as the core changes it: the icon's tool tip and animation, and the
// popup menu (its items come from the menu model, shell/TrayMenu). The tray front end
// shows it; the headless front end keeps the tool tip and ignores the rest.

#include <QByteArray>
#include <QString>
#include <vector>

namespace backupov {

// One per-system item of the tray menu.
struct ItemMenuSistema {
    QString caption;    // DESCRICAO
    int tag = 0;        // CODIGO
    QByteArray picture; // PNG, empty: none
};

// One item of the tray menu, as the menu model (shell/TrayMenu) lays it out and a front
// end shows it.
struct ItemMenuBandeja {
    // What a click does; Separador and Sistema items carry no fixed command.
    enum class Acao {
        Sistema,
        Separador,
        IniciarBackup,
        Configuracoes,
        Restaurar,
        VerificarAtualizacoes,
        ReenviarBackup,
        ReiniciarServidor,
        MostrarAndamento,
        Sair,
    };
    Acao acao = Acao::Separador;
    QString nome;       // the item's own name (IniciarBackup1, ...); empty for system items
    QString caption;    // "-" for a separator
    int tag = 0;        // CODIGO of a system item
    QByteArray picture; // a system item's picture (PNG); empty: none
    int imagem = -1;    // a fixed item's picture number in the menu image list; -1: none
    bool visivel = true;
};

class FaceBandeja {
public:
    virtual ~FaceBandeja() = default;

    // The tray icon's tool tip.
    virtual void dicaBandeja(const QString& texto) = 0;
    // The per-system items at the top of the tray menu, in list order.
    virtual void itensSistemas(const std::vector<ItemMenuSistema>& itens) = 0;
    // The whole tray menu, from the top, each time the menu model changes.
    virtual void menuBandeja(const std::vector<ItemMenuBandeja>& itens) { (void)itens; }
    // The menu item "Mostrar Andamento" shown (the operator hid the run's window) or
    // hidden (the run ended).
    virtual void mostrarAndamentoVisivel(bool visivel) { (void)visivel; }
    // The tray icon's animation during a backup; off shows icon 0 again.
    virtual void animacaoBandeja(bool ligada) { (void)ligada; }
};

} // namespace backupov
