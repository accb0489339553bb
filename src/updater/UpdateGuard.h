#pragma once

// The headless updater's protection of the configuration database. Without an operator (the
// agent's start-up, the update check ten minutes before the backup time, `update-db`) a
// list is applied only after a safety copy of the database was taken and a marker says
// that an update is under way; when the update does not complete, the database is put back
// from the copy, so the agent goes on backing up with the database as it was and tries the
// update again at the next check. A marker found at a start means the process that wrote
// it was cut (SIGKILL, a power cut) in the middle of an update: the database is put back
// from its copy before anything uses it, and the handshake that follows tries the update
// again.
//
// Decisions:
// - The copies: the folder "CopiasSeguranca" beside the configuration database file, made
//   for its server the way a backup run makes "BKP" (platform::createFolderFor: the
//   database file's owner and group, mode 2770): the server writes the copy and reads it
//   back as its own account ("firebird"), other users have no way in. Not in the program
//   folder: that folder is the agent's alone (0700), the server's account cannot enter it.
//   Each copy is named after the database and its moment ("CONFIG_20260305_101500.fbk"),
//   set to 0600 where the agent may (the server owns what it writes; the folder keeps
//   others out whatever the umask), and the newest CopiasMantidas are kept.
// - The marker: "atualizacao_banco.json" in the program folder, 0600, made whole before it
//   appears under its name (temporary file, fsync, link), with what the recovery needs:
//   the database's location, the copy, the version before and the moment. Its writer holds
//   an exclusive lock (flock) on it until it removes it, and the kernel lets the lock go
//   when the writer dies: a marker whose lock can be taken was left by a process that is
//   gone; one whose lock is held belongs to an update under way, and is left alone. Two
//   updates never run at once on this machine: the marker is made only where there is none.
// - The put back: the services restore of the copy over the database ("replace"), checked
//   to open and to be at the version before; only then is the marker removed. A put back
//   that fails keeps the marker (and the copy): no list is applied until a later start or
//   check has put the database back.
// - An update is complete when the list was walked without a failed statement or a stop
//   and the database is no longer behind the server's version; anything else is undone. A
//   list that never ran (another machine updating) changed nothing.
// - The outcome of the last update that did not complete: "atualizacao_banco_falha.json"
//   in the program folder (0600), removed by the next complete one; `status` shows it (and
//   a marker left by a cut update) as a warning. One program-log line each time.
// - The database's account is the agent's ([BancoConfiguracao] Usuario and Senha).

#include "db/FirebirdClient.h"
#include "updater/ScriptListRunner.h"
#include "updater/UpdaterEngine.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

namespace backupov {

struct AgentSettings;

// What a marker records.
struct DadosMarca {
    QString banco;          // the configuration database's location
    QString copia;          // the safety copy, a path on the database's server
    QString versaoAnterior; // VersaoBancoConfiguracao before the update
    QDateTime inicio;       // when the update began

    QByteArray json() const;
    // Nothing when the text is not a whole marker.
    static std::optional<DadosMarca> deJson(const QByteArray& texto);
};

// The marker of an update under way, and its lock.
class MarcaAtualizacao {
public:
    static constexpr const char* NomeArquivo = "atualizacao_banco.json";

    enum class Situacao {
        Ausente,     // no marker
        EmAndamento, // its lock is held: an update under way in a live process
        Deixada,     // left by a process that is gone
        Ilegivel,    // not a marker this agent writes (its content is told)
    };

    explicit MarcaAtualizacao(QString arquivo);
    // Lets the lock go; the file stays.
    ~MarcaAtualizacao();
    MarcaAtualizacao(const MarcaAtualizacao&) = delete;
    MarcaAtualizacao& operator=(const MarcaAtualizacao&) = delete;

    // The marker in `settings`' program folder.
    static QString caminho(const AgentSettings& settings);

    // What is at `arquivo` now, without keeping anything (for `status`).
    static Situacao situacao(const QString& arquivo, DadosMarca* dados = nullptr);

    // Takes over a marker a process that is gone left behind: Deixada with its data, the
    // lock held from here on. Ausente and EmAndamento keep nothing; Ilegivel keeps the lock.
    Situacao assume(DadosMarca* dados, QString* erro);
    // Makes the marker (whole, 0600) and holds its lock. False with the reason, also when
    // a marker is there already.
    bool grava(const DadosMarca& dados, QString* erro);
    // Removes the marker this object holds, then lets the lock go.
    bool remove(QString* erro);
    // Lets the lock go and keeps the file (a put back that failed).
    void solta();

private:
    QString arquivo_;
    int fd_ = -1;
};

// Puts the configuration database back from the copy a marker names (services restore,
// replacing it), then checks that it opens and is at the version before. `usuario` and
// `senha`: its account. The work runs on a worker while events are processed. False with
// the reason.
bool RestauraCopiaSeguranca(const DadosMarca& marca, const QString& usuario, const QString& senha,
                            QString* erro);

// A cut update dealt with before the configuration database is used.
enum class Recuperacao {
    Nenhuma,     // no marker
    EmAndamento, // an update under way in another process: left alone
    Restaurada,  // put back from its copy; the marker removed
    Falhou,      // not put back (the marker and the copy stay for the next try)
};

// At a start (and before the headless updater applies a list): a marker a process that is
// gone left behind is dealt with. `fechaConexoes` closes what the agent holds open on the
// database first (may be empty). Once the database is put back, the application server's
// record of this machine as the one updating it, which the cut update left, is cleared
// through `cliente` (when given, and only when the record names this machine): else every
// later check would take this machine for another one that is updating. One program-log
// line for everything but Nenhuma.
Recuperacao RecuperaAtualizacaoInterrompida(const AgentSettings& settings,
                                            const std::function<void()>& fechaConexoes = {},
                                            TfrmGetFile* cliente = nullptr);

// The headless updater's run of one list, guarded.
class AtualizacaoProtegida {
public:
    static constexpr int CopiasMantidas = 3;
    static constexpr const char* PastaCopias = "CopiasSeguranca";
    static constexpr const char* NomeFalha = "atualizacao_banco_falha.json";

    // `banco`: the updater's connection to the configuration database. All must outlive
    // this object.
    AtualizacaoProtegida(ContextoAtualizador contexto, db::FbConnection& banco);

    // Before the list: a cut update is put back first; then the version read, the copy
    // taken, the marker made, older copies removed. False when the list must not run (the
    // copy could not be made, a cut update could not be put back, another process is
    // updating): the program log and the failure record say why; the database is as it
    // was.
    bool prepara();

    enum class Desfecho {
        Concluida,   // complete: the marker and the failure record removed
        NaoIniciada, // the list never ran: nothing to undo, the marker removed
        Desfeita,    // not complete: the database put back from the copy
        NaoDesfeita, // not complete, and the put back failed: the marker stays
    };
    // After the wizard's list run (`fim`).
    Desfecho conclui(AtualizadorBD::FimExecucao fim);

    // The copy this run took.
    const QString& copia() const { return dados_.copia; }

    // The folder of the copies of the database file `caminhoBanco` (a path on its server).
    static QString pastaCopias(const QString& caminhoBanco);

private:
    bool fazCopia(QString* erro);
    void removeCopiasAntigas(const QString& pasta, const QString& base);
    // Undoes a run that did not complete; `motivo` says why it did not.
    Desfecho desfaz(const QString& motivo);

    ContextoAtualizador contexto_;
    db::FbConnection& banco_;
    DadosMarca dados_;
    MarcaAtualizacao marca_;
};

// The record of an update that did not complete, read by `status`.
struct FalhaAtualizacao {
    QDateTime quando;
    QString motivo;
    QString versao; // the version the database is at (or was before)
    QString copia;  // the safety copy
    // The database is as it was before the update (put back, or never touched).
    bool bancoComoAntes = false;

    static QString caminho(const AgentSettings& settings);
    // Writes the record (0600); a failure to write it goes to the program log.
    void grava(const AgentSettings& settings) const;
    static void remove(const AgentSettings& settings);
    static std::optional<FalhaAtualizacao> carrega(const AgentSettings& settings);
};

// For `status`: the warning about the configuration database's update (a cut update left
// behind, or the last update that did not complete); empty when there is none.
QString AvisoAtualizacaoBanco(const AgentSettings& settings);

} // namespace backupov
