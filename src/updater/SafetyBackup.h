#pragma once

// The safety backup the updater wizard offers before an update: the Firebird backup tool
// gbak, fetched from the application server into the utilities folder, backs up the
// agent's own database while its console output is shown live on the wizard's "Backup"
// page, and a coloured summary judged from the tool's last lines ends it.
//
// Three pieces:
// - SaidaBackup (ThreadOutPut's rule, pure): turns the chunks read from the tool into the
//   lines the view shows, and judges the outcome.
// - CaptureConsoleOutput: starts the tool and reads its merged output in small reads
//   (255 bytes) as it comes, handing each chunk over at once, while the calling thread
//   keeps processing its events.
// - BackupSeguranca (the driver): fetches the tool, runs it, feeds the view.
//
// On Linux (decisions):
// - The tool is "PADRAO\ATUALIZADOR\gbak" on the server, fetched to the utilities folder +
//   "gbak/gbak" and made executable for its owner (0700); its message file
//   "PADRAO\ATUALIZADOR\firebird.msg" goes to the utilities folder itself and reaches gbak
//   through FIREBIRD_MSG. gbak uses the system's Firebird client library, which the agent
//   needs anyway, so there is no third file.
// - Safe forms: the account (SYSDBA and the administrator password, [Firebird]
//   SenhaBancos) reaches gbak through its environment (ISC_USER, ISC_PASSWORD), never its
//   command line; the arguments are a list (no shell, no quoting); gbak runs with umask
//   077 and the target file is set to 0600 afterwards (it holds the customer's data); a
//   gbak that exits non-zero, crashes or does not start is a failed backup whatever its
//   last lines say.
// - A fetch counts as failed also when fb_File answers true but the file is not at its
//   local path afterwards (the server does not have it and there was no local copy, or
//   automatic updating is off and the tool was never fetched): the failure message, and
//   nothing runs.
// - Text after the last line break of the output is shown when the output ends (the
//   tool's last line is never lost, also when it has no line break of its own).
//
// Without an operator the copy is taken through the services API instead
// (CopiaSegurancaServicos): the database's own server writes it, nothing is fetched, and
// the headless updater (UpdateGuard.h) restores from it when an update does not complete.

#include "common/Notices.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace backupov {

// ---- ThreadOutPut's rule ------------------------------------------------------------------

class SaidaBackup {
public:
    // The most read from the tool's output in one go.
    static constexpr qsizetype TamanhoLeitura = 255;
    // What gbak writes as its last step when the backup file is complete.
    static constexpr const char* FraseSucesso = "CLOSING FILE, COMMITTING, AND FINISHING";
    static constexpr const char* TextoSucesso = "Back-up concluído com sucesso!";
    static constexpr const char* TextoFalha = "Erro ao concluir o back-up";

    explicit SaidaBackup(const QDateTime& inicio = QDateTime::currentDateTime());

    // IniciaSaida: the start banner "Rotina de Back-up iniciada, hora atual: hh:mm:ss."
    // followed by an empty line.
    QStringList IniciaSaida(const QTime& agora);

    // MostraSaida for one chunk: the lines to show now. The text after the last CR or LF
    // waits (TextoLinha) for the next chunk; when no line break has arrived at all, the
    // whole text is shown at once as a line of its own. Line breaks inside the shown text
    // (LF, CR LF or a lone CR) make further lines.
    QStringList MostraSaida(const QString& pedaco);

    // The text received and not shown yet.
    const QString& TextoLinha() const { return TextoLinha_; }

    // The end of the output: what still waits, as its last line (empty list when nothing).
    QStringList Restante();

    // FinalizaSaida's judgement: the last three non-blank lines shown so far, trimmed,
    // upper-cased and joined from the last upwards, contain the success phrase.
    bool FraseEncontrada() const;

    // The time line of the summary: "Hora atual: hh:mm:ss, tempo gasto: hh:mm:ss."
    QString LinhaHora(const QDateTime& agora) const;

    // The upper-case join of the last non-blank lines (the last first), for tests and logs.
    QString UltimasLinhas() const;

private:
    QStringList registra(QStringList linhas);

    QDateTime TempoInicio_;
    QString TextoLinha_;
    QStringList ultimas_; // the last (up to three) non-blank lines shown, oldest first
};

// Splits shown text into the view's lines: LF, CR LF and a lone CR each end a line.
QStringList LinhasDaSaida(const QString& texto);

// Decodes a byte stream cut into chunks: UTF-8 where valid, other bytes as Latin-1
// (TextoDoConsole), holding back an unfinished UTF-8 sequence at a chunk's end until the
// next chunk, so a character cut by a read boundary comes out whole.
class DecodificadorSaida {
public:
    QString decodifica(const QByteArray& bytes);
    // The end of the stream: the bytes still held back.
    QString termina();

private:
    QByteArray pendente_;
};

// ---- Console capture ----------------------------------------------------------------------

struct ResultadoCaptura {
    bool iniciou = false;  // the program started
    bool terminou = false; // it exited by itself (not killed, not crashed)
    int codigo = -1;       // its exit code when terminou
    QString erro;          // why it did not start or did not end normally

    bool sucesso() const { return iniciou && terminou && codigo == 0; }
};

// Runs `programa` with `argumentos` (a list, no shell) in the program's own folder,
// standard output and standard error merged, standard input closed, with `ambiente` added
// to the agent's environment for the child only and umask 077. Reads at most
// SaidaBackup::TamanhoLeitura bytes at a time and hands each chunk to `aoLer` as it
// arrives, on the calling thread, which keeps processing its events until the program has
// ended. Needs a QCoreApplication.
ResultadoCaptura CaptureConsoleOutput(const QString& programa, const QStringList& argumentos,
                                      const QList<std::pair<QString, QString>>& ambiente,
                                      const std::function<void(const QByteArray&)>& aoLer);

// ---- The copy through the services API -----------------------------------------------------

// The services backup of the database at `banco` (a Firebird location) into `alvo`, a path
// on that database's server: the server writes the file as its own account, so its folder
// must be one the server may write into. `usuario` and `senha`: an account that may back
// the database up. Blocks until the server is done; throws db::DbError with the server's
// message (an invalid location too).
void CopiaSegurancaServicos(const QString& banco, const QString& alvo, const QString& usuario,
                            const QString& senha);

// ---- The driver ---------------------------------------------------------------------------

// The "Backup" page as the safety backup sees it (edtOutPut and what surrounds it).
class VisaoBackupSeguranca {
public:
    virtual ~VisaoBackupSeguranca() = default;
    // Step 1: the target as typed into lblNomeArquivo, Back, Next and Cancel disabled,
    // edtOutPut cleared and plain, the "Backup" page in front, pending events run.
    virtual void inicioBackup(const QString& alvoDigitado) = 0;
    // Lines added to edtOutPut in the current style, the view scrolled to its bottom.
    virtual void saidaLinhas(const QStringList& linhas) = 0;
    // The summary line: bold, blue for success, red for failure; then plain again.
    virtual void saidaResumo(bool sucesso, const QString& texto) = 0;
    // Back, Next and Cancel enabled again (the page stays on "Backup").
    virtual void fimBackup() = 0;
};

struct ResultadoBackupSeguranca {
    bool ferramentaObtida = false; // the tool and its companion were fetched
    bool sucesso = false;          // the backup is complete (phrase found and exit code 0)
    ResultadoCaptura captura;
};

class BackupSeguranca {
public:
    // fb_File(server path, local path, false): true when the server file is now there.
    using BaixaArquivo = std::function<bool(const QString& servidor, const QString& local)>;
    // The client's ShowMsg.
    using MostraMensagem = std::function<void(const QString& titulo, const QString& mensagem,
                                              Avisos::Icone tipo, const QString& extra)>;

    static constexpr const char* ServidorGbak = "PADRAO\\ATUALIZADOR\\gbak";
    static constexpr const char* ServidorMensagens = "PADRAO\\ATUALIZADOR\\firebird.msg";
    static constexpr const char* UsuarioAdministrador = "SYSDBA";

    // pastaUtilitarios: PastaUtilitarios, with its trailing separator. senhaAdministrador:
    // the Firebird administrator's password ([Firebird] SenhaBancos).
    BackupSeguranca(QString pastaUtilitarios, QString senhaAdministrador, BaixaArquivo baixa,
                    MostraMensagem mensagem, VisaoBackupSeguranca& visao);

    // The whole safety backup of the database at `banco` (the connection's DataBase, a
    // Firebird location) into `alvoDigitado` (as typed; trimmed before use).
    ResultadoBackupSeguranca Executa(const QString& banco, const QString& alvoDigitado);

    // Where the tool and its message file go.
    QString ComandoGbak() const;
    QString ArquivoMensagens() const;

    // The arguments of gbak: back up, verbose, the database, the target (no account).
    static QStringList ArgumentosGbak(const QString& banco, const QString& alvo);

private:
    bool obtemFerramenta();

    QString pastaUtilitarios_;
    QString senhaAdministrador_;
    BaixaArquivo baixa_;
    MostraMensagem mensagem_;
    VisaoBackupSeguranca& visao_;
};

} // namespace backupov
