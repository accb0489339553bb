#pragma once

// The database updater's engine (TfrmAtualizadorBD without its window): the pages, the
// footer buttons and their captions, the flags, the transitions of Next, Back, Cancel,
// freeze, enable and details, the one-second auto-press, and the start of the update: the
// run of the update script list on page "Atualizando" (the list runner, ListaScript.txt:
// loading, conditions, fetching and running each selected file, is ScriptListRunner.h).
//
// A window (the tray front end) or the headless front end implements VisaoAtualizador:
// the engine keeps a snapshot of the screen (TelaAtualizador) and hands it to the view
// after every change, so a window only renders it and forwards the operator's clicks and
// edits to the engine. Everything runs on the main thread; long actions (the list run, a
// script, a download) let pending events run, so clicks and the auto-press may arrive
// inside them: a disabled Next ignores them, Cancel only sets flags, and a close asked
// for during an action takes effect when the action has returned.

#include "db/FirebirdClient.h"
#include "updater/ScriptListRunner.h"
#include "updater/UpdaterState.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace backupov {

// The pages of the notebook nb, by index.
enum class PaginaAtualizador {
    Geral = 0,
    Comando = 1,
    JaEstaAtualizando = 2,
    ConexoesAtivas = 3,
    Atualizando = 4,
    ScriptNaoEncontrado = 5,
    Lista_IP = 6,
    AtualizacaoCongelada = 7,
    NomeBackup = 8,
    Backup = 9,
    EdicaoINIConexao = 10,
};

// The page's name ("Geral", "JaEstaAtualizando", ...).
QString NomePagina(PaginaAtualizador pagina);

// One footer button.
struct BotaoAtualizador {
    QString caption;
    bool visivel = true;
    bool habilitado = true;
};

// The screen of the wizard as a window shows it. Texts are the controls' own (captions
// with their "&" accelerators).
struct TelaAtualizador {
    PaginaAtualizador pagina = PaginaAtualizador::Geral;
    QString nomePagina; // NomePagina(pagina)
    QString caption;    // the window's caption
    BotaoAtualizador Btn_Cancelar;
    BotaoAtualizador btn_voltar;
    BotaoAtualizador Btn_Avancar;
    bool imagemAvancarEsquerda = false; // Next's picture left of its caption (else right)
    QString lblDispalyProcesso;         // "JaEstaAtualizando"
    QString lblMsgINI;                  // "EdicaoINIConexao"
    QString mIniConexao;                // the text of path.ini, "EdicaoINIConexao"
    QString lblNomeBD;                  // "Atualizando"
    QString memoAtencao;                // "ScriptNaoEncontrado"
    QString btn_Detalhes;               // "Atualizando"
    QString paginaSaida;                // nbOutPut's page in front: "Default" or "Detalhes"
    bool chkBackup = false;             // "Geral"
    QString edtBackup;                  // "NomeBackup"
    QString lblNomeArquivo;             // "Backup" (set by the safety backup)
    int pb = 0;                         // progress bar of "Atualizando", 0..100
    QString lblTempoDecorrido;          // footer
};

// What the engine needs of its window (or of the headless front end). The list runner's
// and the executor's display needs (the script list, progress, elapsed time, details
// lines, the error dialog, the editor) come from ExibicaoLista.
class VisaoAtualizador : public ExibicaoLista {
public:
    ~VisaoAtualizador() override = default;

    // The screen changed: render it.
    virtual void mostra(const TelaAtualizador& tela) = 0;
    // The wizard closes (the modal window ends).
    virtual void fecha() = 0;
    // (From ExibicaoAtualizador, also used by the engine: pedeEncerramento, after path.ini
    // was saved.)
};

class AtualizadorBD : public QObject {
    Q_OBJECT
public:
    // The wizard at its creation: page "Geral", inner page "Default", flags cleared,
    // chkBackup clear. `banco` is the connection to the configuration database (Banco),
    // not owned; the view must outlive the engine.
    AtualizadorBD(ContextoAtualizador contexto, db::FbConnection* banco, VisaoAtualizador& visao,
                  QObject* parent = nullptr);
    ~AtualizadorBD() override;

    AtualizadorBD(const AtualizadorBD&) = delete;
    AtualizadorBD& operator=(const AtualizadorBD&) = delete;

    // ---- Screens the opener sets before showing -------------------------------------------

    // Another machine is updating: page "JaEstaAtualizando" with the machine's name.
    void TelaJaAtualizandoBanco(const QString& maquina);
    // Automatic updating is frozen: page "AtualizacaoCongelada"; ClickCancelar true.
    void TelaAtualizacaoCongelada();
    // The connection file must be edited: page "EdicaoINIConexao" with the message and
    // path.ini's text. (The opener then shows the wizard modally.)
    void SetTelaEdicaoIniConexao(const QString& mensagem);

    // ---- Showing ------------------------------------------------------------------------

    // Renders the screen and starts the one-second auto-press (Timer1).
    void mostra();
    // mostra(), then runs a local event loop until the wizard is closed. `fechaQuandoOcioso`
    // (headless): once an auto-press' Next has returned and the wizard is still open, it
    // is closed, as the operator's close box would. Returns ConcluiuAtualizacao.
    bool executaModal(bool fechaQuandoOcioso = false);
    bool fechada() const { return fechada_; }

    // ---- Operator actions ---------------------------------------------------------------

    void Avancar();   // Btn_Avancar (ignored while disabled or hidden)
    void Voltar();    // btn_voltar
    void Cancelar();  // Btn_Cancelar
    void Congelar();  // btn_congelarAtualizar
    void Habilitar(); // Btn_Habilitar
    void Detalhes();  // btn_Detalhes
    // The window's close box; nothing vetoes it. During a long action it takes effect when
    // the action has returned.
    void Fecha();
    // Edits of the window's controls.
    void setChkBackup(bool marcado);
    void setEdtBackup(const QString& arquivo);
    void setMemoIniConexao(const QString& texto);

    // The safety backup (Next on "NomeBackup" with a target file): set by the window; it
    // shows page "Backup" (mostraPagina) and runs. Unset: Next there does nothing.
    std::function<void()> backupSeguranca;
    // Page changes and screen edits for the safety backup (and tests).
    void mostraPagina(PaginaAtualizador pagina);
    TelaAtualizador& tela() { return tela_; }
    const TelaAtualizador& tela() const { return tela_; }
    // Sends the current screen to the view.
    void publica();

    // ---- The update ---------------------------------------------------------------------

    // VerificaAtualizacaoBD; another machine: TelaJaAtualizandoBanco. Else registers this
    // machine; "S": the list runner's ExecutaListaScript once, on page "Atualizando"; any
    // other answer: TelaJaAtualizandoBanco with the decoded answer.
    void IniciaAtualizacao();
    // "SistemaAtualizandoBanco" 36 / ".": clears this machine's mark; answer ignored.
    void LiberaAtualizandoBanco();

    // ---- State --------------------------------------------------------------------------

    // How this wizard's list run ended.
    enum class FimExecucao {
        NaoExecutada, // the list did not run (another machine updating, registration refused)
        Percorrida,   // every row, without a failed statement or a refused row
        ComFalha,     // a statement failed, a row was refused, or an error ended the run
        Interrompida, // a script (or the list) missing on the server, or Cancel
    };
    FimExecucao fimExecucao() const { return fimExecucao_; }

    EstadoAtualizador& estado() { return estado_; }
    const EstadoAtualizador& estado() const { return estado_; }
    bool ConcluiuAtualizacao() const { return estado_.ConcluiuAtualizacao; }
    bool ClickCancelar() const { return estado_.ClickCancelar; }
    bool AtualizandoBanco() const { return estado_.AtualizandoBanco; }
    // path.ini in the utilities folder.
    QString arquivoPathIni() const;

    // The auto-press interval (1000 ms); for tests, before mostra().
    void setIntervaloAutoPressao(int ms) { Timer1_.setInterval(ms); }

Q_SIGNALS:
    // An auto-press' Next has returned.
    void autoPressionou();
    // The wizard closed.
    void fechou();

private:
    void autoPressao();
    void fechaAgora();
    // The list run: page "Atualizando", the list runner, and the end of a walk (progress
    // at 100, the wizard closed); the server mark is cleared however it ends.
    void executaAtualizacao();
    void executaLista();
    void scriptNaoEncontrado(const QString& nome, bool alternativo);

    ContextoAtualizador contexto_;
    VisaoAtualizador& visao_;
    EstadoAtualizador estado_;
    TelaAtualizador tela_;
    QTimer Timer1_;
    int acoes_ = 0; // long actions under way (nested)
    bool fecharPedido_ = false;
    bool fechada_ = false;
    bool executou_ = false; // the list ran once
    FimExecucao fimExecucao_ = FimExecucao::NaoExecutada;
};

} // namespace backupov
