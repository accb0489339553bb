#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace backupov {

namespace db {
class FbConnection;
}

// The balloon titles.
inline const QString TituloInformacao =
    QStringLiteral("Informação!!   \"Sistema de Backup - Orvane Sistemas \"");
inline const QString TituloAviso =
    QStringLiteral("Aviso!   \"Sistema de Backup - Orvane Sistemas \"");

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

// How the agent reaches the operator. The tray front end shows windows, balloons and
// menus; the headless front end writes balloons and messages to the program log and
// standard error and answers every question with the safe default (no, cancel).
class OperatorUi {
public:
    // Balloon icon kinds (TpIcone).
    enum class Balao { Informacao = 0, Erro = 1, Aviso = 2, Nenhum = 3 };
    enum class Icone { Nenhum, Informacao, Aviso, Erro, Pergunta };

    virtual ~OperatorUi() = default;

    // Mens_Balao_Nova: a tray balloon.
    virtual void balao(const QString& titulo, const QString& texto, int tempoMs, Balao icone) = 0;
    // A message box with an OK button.
    virtual void mensagem(const QString& titulo, const QString& texto, Icone icone) = 0;
    // A Yes/No question; true only for Yes. Headless: false.
    virtual bool confirma(const QString& titulo, const QString& texto) = 0;
    // The release-password prompt (caption, prompt); empty when cancelled. Headless: empty.
    virtual std::optional<QString> pedeSenha(const QString& titulo, const QString& pergunta) = 0;

    // The tray icon's tool tip.
    virtual void dicaBandeja(const QString& texto) = 0;
    // The per-system items at the top of the tray menu, in list order.
    virtual void itensSistemas(const std::vector<ItemMenuSistema>& itens) = 0;
    // The whole tray menu, from the top, each time the menu model changes.
    virtual void menuBandeja(const std::vector<ItemMenuBandeja>& itens) { (void)itens; }
    // A file-open dialog (title, filter such as "zip (*.zip)"): the chosen path, or
    // nothing when the operator cancels. Headless: nothing.
    virtual std::optional<QString> escolheArquivo(const QString& titulo, const QString& filtro) {
        (void)titulo;
        (void)filtro;
        return std::nullopt;
    }

    // Screens of the database updater wizard that the start-up handshake reaches.
    enum class RespostaCongelada { Cancelou, ManteveCongelada, Ativou };
    // Automatic updating is frozen: the operator may switch it on, keep it frozen or
    // cancel. Headless: keeps it frozen (the agent goes on without automatic updating).
    virtual RespostaCongelada telaAtualizacaoCongelada() = 0;
    // The server or this system's configuration is missing: shows the message and lets
    // the operator correct path.ini. Headless: the message goes to the program log.
    virtual void telaArquivoConexao(const QString& mensagem) = 0;
    // Another machine is updating the configuration database.
    virtual void telaAtualizandoEmOutraMaquina(const QString& maquina) = 0;
    // Runs the database updater wizard (updater/UpdaterEngine.h) on the configuration
    // database `banco` (closed or open); true when it completed an update. Headless: the
    // wizard's auto-press path with a view that writes to standard output.
    virtual bool assistenteAtualizacao(db::FbConnection& banco) = 0;

    // The progress window of a backup run (Frm_Andamento): created and shown at the start
    // of a run, released at its end. Its log view shows the run log line by line as the
    // lines come; headless, they go to standard output.
    virtual void andamentoAbre() {}
    virtual void andamentoFecha() {}
    virtual void andamentoTitulo(const QString& titulo) { (void)titulo; }
    virtual void andamentoLinha(const QString& linha) { (void)linha; }
    // The operator hid the window earlier: the run hides its own at once, and the menu
    // item "Mostrar Andamento" is shown while it runs.
    virtual void andamentoOculta() {}
    virtual void mostrarAndamentoVisivel(bool visivel) { (void)visivel; }
    // The upload strip of the progress window: shown when an upload starts; the counter
    // text ("Transferindo: N/kb."), the bar's position and maximum in bytes. Headless:
    // the counter goes to standard output at most once a second.
    virtual void envioInicia() {}
    virtual void envioProgresso(const QString& status, qint64 posicao, qint64 maximo) {
        (void)status;
        (void)posicao;
        (void)maximo;
    }

    // The tray icon's animation during a backup; off shows icon 0 again.
    virtual void animacaoBandeja(bool ligada) { (void)ligada; }
};

} // namespace backupov
