#pragma once

// The database updater's engine (TfrmAtualizadorBD without its window): the pages, the
// footer buttons and their captions, the flags, the transitions of Next, Back, Cancel,
// freeze, enable and details, the one-second auto-press, the start of the update, and the
// update script list runner (ListaScript.txt: loading, conditions, fetching and running
// each selected file).
//
// A window (the tray front end) or the headless front end implements VisaoAtualizador:
// the engine keeps a snapshot of the screen (TelaAtualizador) and hands it to the view
// after every change, so a window only renders it and forwards the operator's clicks and
// edits to the engine. Everything runs on the main thread; long actions (the list run, a
// script, a download) let pending events run, so clicks and the auto-press may arrive
// inside them: a disabled Next ignores them, Cancel only sets flags, and a close asked
// for during an action takes effect when the action has returned.
//
// On Linux (decisions):
// - The list and the scripts are fetched with fb_File (not system files) from the server
//   folder "SCRIPTS\S36\" into the folder SCRIPTS/ of the program folder
//   (AgentSettings::pastaPrograma), created 0700 when missing. A name from the list may
//   name a subfolder with "\" or "/"; locally "\" becomes "/". A local copy is removed
//   before each fetch, so a file the server no longer has is never run from an old copy,
//   and every file that runs is a fresh, MD5-verified download.
// - The list is read in the maker's ANSI code page, Windows-1252 (common/AnsiCodePage.h).
// - A list that cannot be fetched is a failed update: the run stops with the
//   "ScriptNaoEncontrado" page naming ListaScript.txt, ConcluiuAtualizacao stays false.
//
// Safe forms (deliberate deviations):
// - CondicaoVerdadeira binds the value as a parameter (typed VARCHAR(50), like the quoted
//   text it replaces) instead of quoting it into the SQL.
//   Table and column are inserted as written, but only when each is one identifier
//   (plain or double-quoted, blanks around it allowed); the operator is inserted as
//   written, but only when it is an SQL comparison operator (ComparadorValido). Anything
//   else is refused with a program-log line and the condition is false (CampoExiste
//   likewise, for table and column).
// - A file name from the list (ARQUIVO, EXECUTA_SE_FALSO) that is absolute, holds a ".."
//   part, or resolves (symbolic links included) outside SCRIPTS/ is refused with a
//   program-log line; the row counts as a failed script: the walk stops after it
//   (GerouErroScript) and ConcluiuAtualizacao is false.
// - A program from the list runs only after the MD5 of the local file equalled the
//   server's "Md5Arquivo" answer; it is made executable for its owner, started with an
//   argument list (never a shell), its standard output goes to "Saida.txt" in the program
//   folder (0600, created anew), and the main thread keeps pumping while it runs.

#include "appserver/AppServerClient.h"
#include "appserver/DownloadArquivo.h"
#include "common/Settings.h"
#include "db/FirebirdClient.h"
#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterState.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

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

// What the engine needs of its window (or of the headless front end). The executor's
// display needs (progress, elapsed time, details lines, the error dialog, the editor)
// come from ExibicaoAtualizador.
class VisaoAtualizador : public ExibicaoAtualizador {
public:
    ~VisaoAtualizador() override = default;

    // The screen changed: render it.
    virtual void mostra(const TelaAtualizador& tela) = 0;
    // A line in the script list view lvScripts (pending mark, image 0), scrolled into
    // view; the row's number.
    virtual int adicionaScript(const QString& nome) = 0;
    // The row's done mark (image 1).
    virtual void marcaScript(int linha) = 0;
    // The wizard closes (the modal window ends).
    virtual void fecha() = 0;
    // (From ExibicaoAtualizador, also used by the engine: mensagemSimples, the plain
    // message box of a failed comparison; pedeEncerramento, after path.ini was saved.)
};

// What the engine uses of the rest of the agent. All must outlive the engine.
struct ContextoAtualizador {
    TfrmGetFile* cliente = nullptr;          // server calls, ShowMsg, RefazProcesso
    DownloadArquivo* download = nullptr;     // fb_File, Md5 of programs
    const AgentSettings* settings = nullptr; // program folder, utilities folder
};

// One entry of ListaScript.txt (a row of TabListaAtualizacao); each column cut to its
// width, ARQUIVO and EXECUTA_SE_FALSO trimmed, the others as written.
struct LinhaListaAtualizacao {
    QString ISQL;             // 1
    QString TABELA;           // 250
    QString CAMPO;            // 500
    QString OPERADOR;         // 15
    QString VALORCAMPO;       // 50
    QString ARQUIVO;          // 250
    QString EXECUTA_SE_FALSO; // 250
    bool operator==(const LinhaListaAtualizacao&) const = default;
};

class AtualizadorBD : public QObject {
    Q_OBJECT
public:
    static constexpr int Sistema = 36;
    static constexpr const char* PastaServidor = "SCRIPTS\\S36\\";
    static constexpr const char* PastaLocal = "SCRIPTS";
    static constexpr const char* NomeLista = "ListaScript.txt";
    static constexpr const char* ArquivoTeste = "EM_TESTE.SQL";
    static constexpr const char* NomeSaida = "Saida.txt";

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
    // machine; "S": ExecutaListaScript once; any other answer: TelaJaAtualizandoBanco with
    // the decoded answer.
    void IniciaAtualizacao();
    // The list runner; the server mark is cleared however it ends.
    void ExecutaListaScript();
    // Fetches and parses ListaScript.txt into TabListaAtualizacao.
    bool CarregaListaScript();
    // The condition queries.
    bool CampoExiste(const QString& tabela, const QString& campo);
    bool CondicaoVerdadeira(const QString& tabela, const QString& campo, const QString& valor,
                            const QString& operador);
    // Runs one fetched file (local path).
    void ExecutaArquivo(const QString& caminho);
    // Starts a program (argument list, working directory its folder, standard output to
    // Saida.txt); waits for its end when `espera`. True when it could be started.
    bool ExecutaPrograma(const QString& programa, const QStringList& parametros, bool espera);
    // "SistemaAtualizandoBanco" 36 / ".": clears this machine's mark; answer ignored.
    void LiberaAtualizandoBanco();

    // The file's line count minus one; 0 when it does not exist.
    static int ContaLinhas(const QString& caminho);
    // Field n of `texto` cut at the one-character delimiter (field 0 precedes the first
    // delimiter); a delimiter of any other length never matches.
    static QString ExtraiCampo(const QString& texto, const QString& delimitador, int n);
    // One line of the list: the entry, or nothing for a comment, an empty line or a
    // dropped entry.
    static std::optional<LinhaListaAtualizacao> LeLinhaLista(const QString& linha,
                                                             bool versaoEmTeste);
    // The whole list file's entries, in order.
    static std::vector<LinhaListaAtualizacao> LeLista(const QByteArray& conteudo,
                                                      bool versaoEmTeste);
    // An SQL comparison operator (=, <>, !=, ^=, ~=, <, >, <=, >=, [NOT] LIKE,
    // [NOT] CONTAINING, [NOT] STARTING [WITH], IS [NOT] DISTINCT FROM), any letter case.
    static bool ComparadorValido(const QString& operador);
    // One identifier, plain or double-quoted, blanks around it allowed.
    static bool IdentificadorValido(const QString& nome);
    // The local path of a list file name below `pastaScripts`, or empty when the name is
    // refused (absolute, "..", empty). Resolution of links is checked after the fetch.
    static QString CaminhoLocalScript(const QString& pastaScripts, const QString& nome);

    // ---- State --------------------------------------------------------------------------

    EstadoAtualizador& estado() { return estado_; }
    const EstadoAtualizador& estado() const { return estado_; }
    bool ConcluiuAtualizacao() const { return estado_.ConcluiuAtualizacao; }
    bool ClickCancelar() const { return estado_.ClickCancelar; }
    bool AtualizandoBanco() const { return estado_.AtualizandoBanco; }
    const std::vector<LinhaListaAtualizacao>& TabListaAtualizacao() const { return lista_; }
    // The local SCRIPTS folder (with no trailing "/").
    QString pastaScripts() const;
    // The executor's error script (ExecutorScript::caminhoPadraoErroScript).
    QString erroScript() const;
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
    enum class Busca { Ok, NaoEncontrado, Recusado };

    void autoPressao();
    void fechaAgora();
    void executaLista();
    // Fetches a list file name into SCRIPTS/ (the local copy removed first).
    Busca buscaArquivo(const QString& nome, QString* local);
    // The local file's MD5 equals the server's for the file fetched last.
    bool md5Confere(const QString& caminho);
    void scriptNaoEncontrado(const QString& nome, bool alternativo);
    // The row failed without a script run (refused name, program with a wrong MD5).
    void falhaLinha();

    ContextoAtualizador contexto_;
    VisaoAtualizador& visao_;
    EstadoAtualizador estado_;
    TelaAtualizador tela_;
    std::vector<LinhaListaAtualizacao> lista_;
    bool listaCriada_ = false;
    QString isqlLinha_;     // ISQL of the row being run
    QString servidorAtual_; // server path of the file fetched last
    QTimer Timer1_;
    int acoes_ = 0; // long actions under way (nested)
    bool fecharPedido_ = false;
    bool fechada_ = false;
    bool executou_ = false; // the list ran once
    bool falha_ = false;
};

} // namespace backupov
