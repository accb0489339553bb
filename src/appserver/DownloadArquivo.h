#pragma once

// File download and replacement over the application server: keeping a local file in
// step with the server's copy (fb_File), the server's time stamp of a file
// (fb_DataFile), the block-wise download (BaixaArquivo) and the self-update hand-over to
// the maker's updater executable (AtualizaExecutavel).
//
// Everything runs on the main thread; the network calls go through TfrmGetFile (which
// waits for them while pumping events). The file work runs on workers while the main
// thread keeps pumping: checksums and opening and finishing the temporary file through
// runPumping. The blocks of a download are fetched, decoded and written by BuscaBlocos on
// a worker, over connections kept open: block n+1 is asked for as soon as the head of
// block n's reply is in, and the server prepares n+1 while block n arrives and is decoded
// and written (one write each, the one fsync at the end). Blocks are written strictly in
// order, and nothing of a file is held in memory beyond two block replies.
//
// Safe form (a deliberate deviation): downloaded code is checked before use. A file that
// fb_File has fetched replaces the local file only when the MD5 of the downloaded bytes
// equals the server's "Md5Arquivo" answer for that path (compared case-insensitively); a
// missing answer or a different digest is a failed download: false, the old file stays,
// the temporary file is removed. A download also fails (old file kept, temporary file
// removed) when fewer blocks arrive than the block count the server announced, which the
// plain rule ("below the block count minus 1") would accept one block short, and when
// the server serves more blocks than it announced (the file changed meanwhile; this also
// keeps a faulty server from making the download endless). So an empty first block
// completes only a file announced with 0 blocks (an empty file). A block of odd length
// is not hex. The verified file replaces the old one in one rename (no moment without
// a file, nothing to retry); when that fails the warning is shown and the verified
// temporary file stays, as when its times cannot be set.
//
// On Linux (decisions):
// - The agent executable is the program folder (AgentSettings::pastaPrograma, which
//   defaults to the executable's folder) + the running executable's real file name; on
//   the server it is "S36\" + that name.
// - The updater keeps the name the server gives it, "AtualizadorExe.exe", also on disk
//   (Linux does not care for the extension; the "_" and "_old" names stay those of the
//   server's file). Its folder PastaAtualizador follows the folder rule from the program
//   folder with "/" separators, so a program in <ProgramFiles>/Orvane/<anything> finds it
//   in <ProgramFiles>/Orvane/Utilitarios/, the utilities folder that holds path.ini.
// - A replaced file keeps the permissions of the file it replaces; a new one is the
//   agent's alone (0600, in folders made 0700), whatever the umask. The updater is made
//   executable for its owner before it is started.
// - The updater is started detached (platform::DetachedProcess) with the argument
//   positions of its command line, without the quotes (on Linux they are not part of the
//   values):
//       argv[1] the agent executable's full path
//       argv[2] the server address, trimmed
//       argv[3] the updater port in decimal
//       argv[4] "S36\" + the executable's file name
//       argv[5] "env:BACKUPOV_SENHA_ATUALIZADOR", a placeholder: the updater password
//               is never on a command line (every user can read those); it is in the
//               updater's environment variable BACKUPOV_SENHA_ATUALIZADOR only
//       argv[6] "1"
//   The old updater is not removed before its replacement is downloaded and verified:
//   fb_File replaces it in one rename, so a failed download leaves the previous updater
//   in place to be started.
// - No executable at the program folder's path: no self-update (logged), since there is
//   nothing for the updater to replace. A failing limpaAcessos is logged ("Alerta de
//   Erro!!") and the hand-over goes on.

#include "appserver/AppServerClient.h"
#include "common/Notices.h"
#include "common/RunState.h"
#include "common/Settings.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
#include <optional>
#include <stdexcept>

namespace backupov {

// A block the server sent that is not hex-encoded bytes. It ends the download and
// reaches fb_File's caller (the temporary file is removed, the old file stays, the
// progress window closes). The message names the server path and the block.
class ErroDownload : public std::runtime_error {
public:
    explicit ErroDownload(const QString& mensagem) : std::runtime_error(mensagem.toStdString()) {}
};

// The download window's state, for a window to show (the tray front end); a headless
// agent connects nothing to it, so nothing is shown. Signals fire only on a change.
class ProgressoDownload : public QObject {
    Q_OBJECT
public:
    static constexpr const char* Analisando = "Analisando Arquivo...";
    static constexpr const char* EfetuandoDownload = "Efetuando Download...";
    static constexpr const char* FinalizandoDownload = "Finalizando Download...";

    using QObject::QObject;

    // The file name label (the server path's file name).
    const QString& arquivo() const { return arquivo_; }
    // The status line: one of the three texts above.
    const QString& status() const { return status_; }
    // The gauge: maximum = the block count; the position advances by one before each
    // block request, so it ends one past the maximum (the request that finds the end).
    int maximo() const { return maximo_; }
    int posicao() const { return posicao_; }
    // Shown while a download is under way (from its start until fb_File ends).
    bool visivel() const { return visivel_; }

    void setArquivo(const QString& arquivo);
    void setStatus(const QString& status);
    void setMaximo(int maximo);
    void setPosicao(int posicao);
    void setVisivel(bool visivel);

Q_SIGNALS:
    void arquivoMudou(const QString& arquivo);
    void statusMudou(const QString& status);
    void maximoMudou(int maximo);
    void posicaoMudou(int posicao);
    void visivelMudou(bool visivel);

private:
    QString arquivo_;
    QString status_;
    int maximo_ = 0;
    int posicao_ = 0;
    bool visivel_ = false;
};

class DownloadArquivo {
public:
    // The updater executable: its path on the server (not a system file) and its name.
    static constexpr const char* CaminhoServidorAtualizador =
        "PADRAO\\Atualizador\\AtualizadorExe.exe";
    static constexpr const char* NomeAtualizador = "AtualizadorExe.exe";
    // The environment variable that carries the updater password, and the placeholder
    // that stands in its place on the updater's command line.
    static constexpr const char* VariavelSenhaAtualizador = "BACKUPOV_SENHA_ATUALIZADOR";
    static constexpr const char* MarcadorSenhaAtualizador = "env:BACKUPOV_SENHA_ATUALIZADOR";

    // cliente, settings and avisos must outlive this object. settings: pastaPrograma (the
    // executable's folder) and senhaAtualizador. limpaAcessos: runs "delete from ACESSOS"
    // on the configuration connection before a self-update hands over (the main
    // controller supplies it; may be set later).
    DownloadArquivo(TfrmGetFile& cliente, const AgentSettings& settings, Avisos& avisos,
                    std::function<void()> limpaAcessos = {});

    DownloadArquivo(const DownloadArquivo&) = delete;
    DownloadArquivo& operator=(const DownloadArquivo&) = delete;

    // ---- Operations ----------------------------------------------------------------------

    // Keeps the local file (native path) in step with the server's copy (server path with
    // "\" separators; a system file lies in this program's own folder on the server).
    // Does nothing and returns true when automatic updating is off. False only when a
    // started download failed (see the safe form above); throws ErroDownload for a block
    // that is not hex.
    bool fb_File(const QString& caminhoServidor, const QString& caminhoLocal, bool arquivoSistema);

    // The server copy's time stamp (local time, to the second); invalid (0) when the
    // server gives none, and, with the message "Erro ao verificar o Arquivo no
    // servidor!", when its date cannot be read.
    QDateTime fb_DataFile(const QString& caminhoServidor, bool arquivoSistema);

    // Downloads the file (the server path as it is sent) block by block, streaming each
    // block into the temporary file, which it creates or replaces. True when the server
    // ended the stream after exactly `blocos` non-empty blocks; otherwise false and the
    // temporary file is removed. Throws ErroDownload (temporary file removed) for a block
    // that is not hex.
    bool BaixaArquivo(const QString& caminhoServidor, const QString& caminhoTemporario, int blocos);

    // The self-update check. True: nothing to do, the agent goes on. False: the agent is
    // ending to be replaced (ACESSOS cleared, cliente.pedeEncerramento() emitted, the
    // updater started when present).
    bool AtualizaExecutavel();

    // The updater's folder, with a trailing "/".
    QString PastaAtualizador() const { return PastaAtualizador(settings_.pastaPrograma); }

    // ---- Rules (pure) --------------------------------------------------------------------

    // The path sent for fb_File: "S36\" + path for a system file, else "\" + path; then
    // every "\\" collapsed to "\" (one pass, left to right).
    static QString CaminhoEnvioFile(const QString& caminhoServidor, bool arquivoSistema);
    // The path sent for fb_DataFile: "\S36\" + path for a system file, else "\" + path;
    // then every "\\" collapsed to "\".
    static QString CaminhoEnvioDataFile(const QString& caminhoServidor, bool arquivoSistema);
    // The updater folder for a program folder: up to the end of the first "Orvane" when
    // the folder (with a trailing "/", compared case-insensitively) contains "ORVANE/",
    // else the folder's parent; then "/Utilitarios/", every "//" collapsed to "/".
    static QString PastaAtualizador(const QString& pastaPrograma);
    // The file name of a server path (after its last "\" or "/").
    static QString NomeArquivoServidor(const QString& caminhoServidor);
    // The updater's arguments (see the header comment): executable path, server address
    // trimmed, port, "S36\" + executable name, the password placeholder, "1".
    static QStringList ArgumentosAtualizador(const QString& executavel, const QString& ip,
                                             int portaAtualizador, const QString& nomeExecutavel);
    // A block's bytes from its hex text (two digits a byte, either case); empty optional
    // for an odd length or any character that is not a hex digit.
    static std::optional<QByteArray> DecodificaBloco(QStringView hex);
    // The same decoding of ASCII hex digits in place: `hex` becomes the bytes. False (and
    // `hex` spoilt) for an odd length or any byte that is not a hex digit.
    static bool DecodificaBlocoNoLugar(QByteArray& hex);

    // ---- Settings ------------------------------------------------------------------------

    void setLimpaAcessos(std::function<void()> limpaAcessos) {
        limpaAcessos_ = std::move(limpaAcessos);
    }
    // The agent executable's file name; default: the running executable's.
    void setNomeExecutavel(const QString& nome) { nomeExecutavel_ = nome; }
    const QString& nomeExecutavel() const { return nomeExecutavel_; }
    // Program folder + executable name.
    QString executavel() const;

    // The download window's state.
    ProgressoDownload& progresso() { return progresso_; }

private:
    bool baixaArquivo(const QString& caminhoServidor, const QString& caminhoTemporario, int blocos);
    bool concluiArquivo(const QString& caminhoEnvio, const QString& caminhoLocal,
                        const QDateTime& dataServidor);
    void iniciaAtualizador(const QString& atualizador);

    TfrmGetFile& cliente_;
    const AgentSettings& settings_;
    Avisos& avisos_;
    std::function<void()> limpaAcessos_;
    QString nomeExecutavel_;
    ProgressoDownload progresso_;
    Flag baixando_;
};

} // namespace backupov
