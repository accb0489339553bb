#pragma once

// The update script list runner: ListaScript.txt fetched from the application server and
// cut into its entries (TabListaAtualizacao), the condition each entry asks of the
// configuration database, and the file the condition selects, fetched and run: an SQL
// script through the script executor (ScriptExecutor.h), anything else started as a
// program. The wizard's engine (UpdaterEngine.h) starts a run on its "Atualizando" page,
// shows the page of a missing script, and ends a run that walked the list by closing the
// wizard. Everything runs on the main thread; long steps let pending events run.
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
#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterState.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace backupov {

// What the updater (the wizard's engine and the list runner) uses of the rest of the agent.
// All must outlive it.
struct ContextoAtualizador {
    TfrmGetFile* cliente = nullptr;          // server calls, ShowMsg, RefazProcesso
    DownloadArquivo* download = nullptr;     // fb_File, Md5 of programs
    const AgentSettings* settings = nullptr; // program folder, utilities folder
    // Closes every other attachment the agent holds to the configuration database, before
    // the headless updater puts it back from its safety copy (UpdateGuard.h). Empty: the
    // updater's own connection is the only one.
    std::function<void()> fechaConexoes{};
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

// What the list runner needs of its display: the script executor's (progress, elapsed
// time, details lines, the error dialog, the editor, message boxes) and the script list
// view lvScripts of page "Atualizando".
class ExibicaoLista : public ExibicaoAtualizador {
public:
    ~ExibicaoLista() override = default;

    // A line in the script list view lvScripts (pending mark, image 0), scrolled into
    // view; the row's number.
    virtual int adicionaScript(const QString& nome) = 0;
    // The row's done mark (image 1).
    virtual void marcaScript(int linha) = 0;
};

class ExecutorListaScript {
public:
    static constexpr int Sistema = 36;
    static constexpr const char* PastaServidor = "SCRIPTS\\S36\\";
    static constexpr const char* PastaLocal = "SCRIPTS";
    static constexpr const char* NomeLista = "ListaScript.txt";
    static constexpr const char* ArquivoTeste = "EM_TESTE.SQL";
    static constexpr const char* NomeSaida = "Saida.txt";

    // `estado` is the wizard's: its connection (Banco) runs the conditions and the scripts,
    // and the run's counters and flags are kept there. All must outlive the runner.
    ExecutorListaScript(ContextoAtualizador contexto, EstadoAtualizador& estado,
                        ExibicaoLista& exibicao);

    // How a run of the list ended.
    enum class Fim {
        Percorrida,          // every row, or the rows up to one that set GerouErroScript
        Cancelada,           // ClickCancelar, seen between rows
        ScriptNaoEncontrado, // the list, or a file it selected, could not be fetched
    };
    struct Desfecho {
        Fim fim = Fim::Percorrida;
        // ScriptNaoEncontrado: the file's name, and whether it was the row's alternative
        // (EXECUTA_SE_FALSO).
        QString script;
        bool alternativo = false;
    };

    // The list runner: loads the list and walks it in order, evaluating each row's
    // condition and running the file it selects, while GerouErroScript is false.
    // (The engine shows the outcome: the missing script's page, or the end of a walk.)
    Desfecho ExecutaListaScript();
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

    const std::vector<LinhaListaAtualizacao>& TabListaAtualizacao() const { return lista_; }
    // A row of the last run failed without a script run (a refused name, a program whose
    // MD5 differs from the server's).
    bool falhou() const { return falha_; }
    // The local SCRIPTS folder (with no trailing "/").
    QString pastaScripts() const;
    // The executor's error script (ExecutorScript::caminhoPadraoErroScript).
    QString erroScript() const;

private:
    enum class Busca { Ok, NaoEncontrado, Recusado };

    // Fetches a list file name into SCRIPTS/ (the local copy removed first).
    Busca buscaArquivo(const QString& nome, QString* local);
    // The local file's MD5 equals the server's for the file fetched last.
    bool md5Confere(const QString& caminho);
    // The row failed without a script run (refused name, program with a wrong MD5).
    void falhaLinha();

    ContextoAtualizador contexto_;
    EstadoAtualizador& estado_;
    ExibicaoLista& exibicao_;
    std::vector<LinhaListaAtualizacao> lista_;
    QString isqlLinha_;     // ISQL of the row being run
    QString servidorAtual_; // server path of the file fetched last
    bool falha_ = false;
};

} // namespace backupov
