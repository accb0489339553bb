/*
 * Provides an SFTP client on top of the libssh2 session that TSSH2Client holds. Connect opens the
 * SFTP channel and settles the start folder, and Disconnect closes it. The folder calls (ProbeDir,
 * setCurrentDirectory, OpenDir, MakeDir) share a cache of known folders, pastasConhecidas_; calls
 * that may change the server's folders empty it through EsquecePastas. List feeds each directory
 * entry to TSFTPItems::ParseEntryBuffers, Put and PutAt stream a QIODevice through Escreve with an
 * optional pace limit, and Get and ReadRange read back. Most operations start with an Operacao
 * guard and ExigeCanal, and they report failures through RaiseSSH2Error, whose text
 * GetLastSSHError builds from either the SFTP status or the session error.
 */
#include "transfer/SftpClient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QIODevice>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace backupov {

namespace {

// Version() adds this after its prefix, giving "TSFTPClient v0.5".
const char* const VersaoClasse = "0.5";

// Buffers of the server's path and long-entry answers.
constexpr std::size_t TamanhoNome = 4096;

// Prefix of the debug line that Get and Exists log when the server's stat answer carries no size
// attribute.
QString SemTamanho() {
    return QStringLiteral("TSFTPClient::Get >> No size attrib:");
}

} // namespace

// Looks up the text by indexing the table with the status number, so status 3 gives "Permission
// denied". The table has 22 entries, so status 22 and above gives "Unknown error".
QString SFTPStatusText(unsigned long status) {
    static const char* const textos[] = {
        "No error",
        "End of file",
        "No such file",
        "Permission denied",
        "Failure",
        "Bad messagge",
        "No connection",
        "Connection lost",
        "Operation unsupported",
        "Invalid handle",
        "No such path",
        "File exists",
        "Write protect",
        "No media",
        "No space on filesystem",
        "Quota exceeded",
        "Unknown principal",
        "Lock conflict",
        "Directory not empty",
        "Not a directory",
        "Invalid filename",
        "Link loop",
    };
    if (status >= std::size(textos)) {
        return QStringLiteral("Unknown error");
    }
    return QString::fromLatin1(textos[status]);
}

// ---- Items --------------------------------------------------------------------------------

QString TSFTPStatData::PermsOctal() const {
    // Writes the mode in octal and keeps its last four digits: a regular file with mode 0100644
    // gives "100644" and then "0644". A mode with three digits, such as 0644, comes back as "644".
    return QString::number(Permissions, 8).right(4);
}

// Reads the text as octal, one character at a time, and any non-digit counts as 0. For example
// "7a5" gives 7*64 + 0*8 + 5 = 453 (0705), and empty text gives 0.
void TSFTPStatData::setPermsOctal(const QString& octal) {
    quint32 valor = 0;
    for (const QChar c : octal) {
        valor = valor * 8 + static_cast<quint32>(c.isDigit() ? c.digitValue() : 0);
    }
    Permissions = valor;
}

// Appends a default item at the end and returns it for the caller to fill.
TSFTPItem& TSFTPItems::Add() {
    FItems.emplace_back();
    return FItems.back();
}

// Searches in order for an exact, case-sensitive name match. It returns the first match when names
// repeat, and -1 when there is none.
int TSFTPItems::IndexOf(const QString& fileName) const {
    const auto it = std::find_if(FItems.begin(), FItems.end(),
                                 [&](const TSFTPItem& i) { return i.FileName == fileName; });
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

// Builds one item from a readdir answer and skips "." and "..". When an attribute flag is absent
// the matching fields keep their defaults: size 0, no owner names, no times.
void TSFTPItems::ParseEntryBuffers(const QByteArray& name, const QByteArray& longEntry,
                                   const LIBSSH2_SFTP_ATTRIBUTES& attributes, quint16 codePage) {
    if (name == "." || name == "..") {
        return;
    }
    TSFTPItem item;
    item.FileName = TSSH2Client::DecodeText(name, codePage);

    if ((attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) {
        item.Permissions = static_cast<quint32>(attributes.permissions);
        // The file-type bits choose ItemType. Without the permissions flag the item keeps its
        // default type.
        switch (attributes.permissions & LIBSSH2_SFTP_S_IFMT) {
        case LIBSSH2_SFTP_S_IFIFO:
            item.ItemType = sitFIFO;
            break;
        case LIBSSH2_SFTP_S_IFCHR:
            item.ItemType = sitCharDev;
            break;
        case LIBSSH2_SFTP_S_IFDIR:
            item.ItemType = sitDirectory;
            break;
        case LIBSSH2_SFTP_S_IFBLK:
            item.ItemType = sitBlockDev;
            break;
        case LIBSSH2_SFTP_S_IFREG:
            item.ItemType = sitFile;
            break;
        case LIBSSH2_SFTP_S_IFSOCK:
            item.ItemType = sitSocket;
            break;
        case LIBSSH2_SFTP_S_IFLNK:
            item.ItemType = sitSymbolicLink;
            // readdir gives bare names, so the link is resolved against the owner's current
            // directory. Each link costs a real-path request and a stat (see ResolveSymLink),
            // which tells links to folders from other links and gives the target's size.
            if (FOwner != nullptr) {
                try {
                    LIBSSH2_SFTP_ATTRIBUTES alvo{};
                    item.LinkPath = FOwner->ResolveSymLink(
                        FOwner->CurrentDirectory() + QLatin1Char('/') + item.FileName, alvo, true);
                    const bool pasta = (alvo.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
                                       LIBSSH2_SFTP_S_ISDIR(alvo.permissions);
                    item.ItemType = pasta ? sitSymbolicLinkDir : sitSymbolicLink;
                    item.LinkSize = (alvo.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? alvo.filesize : 0;
                } catch (const ESSH2Exception&) {
                    item.ItemType = sitSymbolicLink;
                    item.LinkPath.clear();
                    item.LinkSize = 0;
                }
            }
            break;
        default:
            item.ItemType = sitUnknown;
            break;
        }
    }

    item.FileSize = (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? attributes.filesize : 0;
    // Follows the Unix rule: a name with a leading dot counts as hidden.
    item.Hidden = item.FileName.startsWith(QLatin1Char('.'));
    if ((attributes.flags & LIBSSH2_SFTP_ATTR_UIDGID) != 0) {
        item.UID = static_cast<quint32>(attributes.uid);
        item.GID = static_cast<quint32>(attributes.gid);
        // The long entry is an ls -l style line split on spaces. Words 2 and 3 are the owner and
        // group, so "-rw-r--r-- 1 root wheel 120 ..." gives "root" and "wheel". value() gives an
        // empty string when the line has fewer words.
        const QStringList palavras = TSSH2Client::DecodeText(longEntry, codePage)
                                         .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        item.UIDStr = palavras.value(2);
        item.GIDStr = palavras.value(3);
    }
    if ((attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0) {
        item.LastAccessTime = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(attributes.atime));
        item.LastModificationTime =
            QDateTime::fromSecsSinceEpoch(static_cast<qint64>(attributes.mtime));
    }
    FItems.push_back(std::move(item));
}

// Puts folders and links to folders first and everything else after. Within each group names
// compare by UTF-16 code units, case-sensitive, so "B" sorts before "a". The sort is stable, so
// equal names keep their listing order.
void TSFTPItems::SortDefault() {
    const auto grupo = [](const TSFTPItem& i) {
        return i.ItemType == sitDirectory || i.ItemType == sitSymbolicLinkDir ? 0 : 1;
    };
    std::stable_sort(FItems.begin(), FItems.end(), [&](const TSFTPItem& a, const TSFTPItem& b) {
        if (grupo(a) != grupo(b)) {
            return grupo(a) < grupo(b);
        }
        return QString::compare(a.FileName, b.FileName, Qt::CaseSensitive) < 0;
    });
}

// ---- Client -------------------------------------------------------------------------------

TSFTPClient::TSFTPClient() = default;

// Disconnect shuts the SFTP channel before the base class ends the session.
TSFTPClient::~TSFTPClient() {
    Disconnect();
}

QString TSFTPClient::Version() const {
    return QStringLiteral("TSFTPClient v") + QLatin1String(VersaoClasse);
}

// Returns 0 when there is no channel or when the session's last error was not a protocol refusal,
// so callers can read 0 as "no server status".
unsigned long TSFTPClient::UltimoStatus() const {
    // The channel's status answers only for a request the server refused; a failure of
    // the connection itself is told by the session.
    return FSFtp != nullptr && libssh2_session_last_errno(Session()) == LIBSSH2_ERROR_SFTP_PROTOCOL
               ? libssh2_sftp_last_error(FSFtp)
               : 0;
}

// A code of 0 means "ask the channel for its last status", and a nonzero code is taken as an SFTP
// status. Without a channel the session's own text is used.
QString TSFTPClient::GetLastSSHError(int code) const {
    if (FSFtp == nullptr) {
        return TSSH2Client::GetLastSSHError(code);
    }
    const unsigned long status = code == 0 ? UltimoStatus() : static_cast<unsigned long>(code);
    if (status == 0) {
        // The connection itself failed (the server went away, a wait timed out): the
        // status text of a lost connection, with libssh2's word on where it noticed.
        if (TransportLost()) {
            return QStringLiteral("SFTP: ") + SFTPStatusText(LIBSSH2_FX_CONNECTION_LOST) +
                   QStringLiteral(" (") + TSSH2Client::GetLastSSHError(0) + QLatin1Char(')');
        }
        return TSSH2Client::GetLastSSHError(0);
    }
    return QStringLiteral("SFTP: ") + SFTPStatusText(status);
}

// Guard placed before channel calls: it raises the "No connection" status text instead of handing
// libssh2 a null channel.
void TSFTPClient::ExigeCanal() const {
    if (FSFtp == nullptr) {
        throw ESSH2Exception(QStringLiteral("SFTP: ") + SFTPStatusText(LIBSSH2_FX_NO_CONNECTION));
    }
}

// Closes the handle when there is one and ignores the close's result. Error paths use it while an
// exception is already on its way; Escreve checks its own final close.
void TSFTPClient::FechaArquivo(LIBSSH2_SFTP_HANDLE* handle) const {
    if (handle != nullptr) {
        libssh2_sftp_close_handle(handle);
    }
}

// Sleeps until the elapsed time reaches what `feito` bytes should take at limiteEnvio_ bytes per
// second. With a limit of 100000 and 250000 bytes done, the bytes are due at 2500 ms; if 2100 ms
// have passed, it waits 400 ms. It sleeps in steps of at most 50 ms so a cancel is seen quickly.
// Callers only call it when limiteEnvio_ > 0, since the limit is a divisor.
void TSFTPClient::aguardaLimite(quint64 feito, const QElapsedTimer& inicio) const {
    const qint64 devido = static_cast<qint64>(feito * 1000 / static_cast<quint64>(limiteEnvio_));
    for (qint64 falta = devido - inicio.elapsed(); falta > 0 && !Canceled();
         falta = devido - inicio.elapsed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(falta, 50)));
    }
}

// Raises with the given text rather than the libssh2 error.
void TSFTPClient::FalhaTransferencia(const QString& texto) const {
    throw ESSH2Exception(texto);
}

void TSFTPClient::Cancel(bool disconnect) {
    TSSH2Client::Cancel(disconnect);
}

// ---- Connect ------------------------------------------------------------------------------

void TSFTPClient::Connect(const QString& remoteDir) {
    // On a connection that is already open, the requested folder is ignored and the current folder
    // stays as it is.
    if (Connected()) {
        return;
    }
    Operacao operacao(*this);
    // Folders known from an earlier connection are forgotten.
    EsquecePastas();
    TSSH2Client::Connect();
    // The base Connect can return without a connection; in that case no channel is opened.
    if (!Connected()) {
        return;
    }
    ClearLastError();
    FSFtp = libssh2_sftp_init(Session());
    if (FSFtp == nullptr) {
        // The error text is read before Disconnect, which could replace it.
        const QString erro = GetLastSSHError();
        Disconnect();
        throw ESSH2Exception(erro);
    }

    // OnCantChangeStartDir may set `continuar` to false to abandon the connection. With no
    // handler, connecting goes on.
    const auto continua = [this] {
        bool continuar = true;
        if (OnCantChangeStartDir) {
            OnCantChangeStartDir(*this, continuar);
        }
        return continuar;
    };
    QString home = ExpandCurrentDirPath();
    if (home.isEmpty() && !continua()) {
        Disconnect();
        return;
    }
    // An empty request or "." keeps the server's start folder. A requested folder that cannot be
    // opened also keeps the start folder, as long as the handler lets the connection go on.
    const QString pedida = remoteDir.isEmpty() ? QStringLiteral(".") : remoteDir;
    if (pedida != QLatin1String(".") && pedida != home) {
        if (ProbeDir(pedida)) {
            home = pedida;
        } else if (!continua()) {
            Disconnect();
            return;
        }
    }
    // With an empty home and a handler that allows it, the current folder becomes "." When "/data"
    // probes fine, it becomes "/data". The folder is cached so a later setCurrentDirectory to it
    // needs no round trip.
    FCurrentDir = home.isEmpty() ? QStringLiteral(".") : home;
    pastasConhecidas_.insert(FCurrentDir);
}

void TSFTPClient::Disconnect() {
    EsquecePastas();
    if (FSFtp != nullptr) {
        // Caps the shutdown's wait at five seconds, so a server that stopped answering does not
        // stall the disconnect.
        libssh2_session_set_timeout(Session(), 5000L);
        libssh2_sftp_shutdown(FSFtp);
        FSFtp = nullptr;
    }
    TSSH2Client::Disconnect();
}

// Opens "." as a folder first; if it cannot be opened, RaiseSSH2Error is called before any
// real-path request is made.
QString TSFTPClient::ExpandCurrentDirPath() {
    ExigeCanal();
    ClearLastError();
    LIBSSH2_SFTP_HANDLE* pasta = libssh2_sftp_open_ex(FSFtp, ".", 1, 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (pasta == nullptr) {
        RaiseSSH2Error({});
    }
    // A real path longer than the buffer, or a refused request, gives an empty home
    // (Connect then asks OnCantChangeStartDir).
    char caminho[TamanhoNome];
    const int n =
        libssh2_sftp_symlink_ex(FSFtp, "", 0, caminho, sizeof caminho, LIBSSH2_SFTP_REALPATH);
    FechaArquivo(pasta);
    return n > 0 ? DecodeText(QByteArray(caminho, n)) : QString();
}

// ---- Folders ------------------------------------------------------------------------------

bool TSFTPClient::ProbeDir(const QString& path) {
    // Reset first so a failed probe leaves false. A probe opens and closes a folder handle and
    // raises nothing. Only a success adds the path to the cache, and the exact text of the path is
    // stored.
    FLastDirChangedOK = false;
    if (FSFtp == nullptr) {
        return false;
    }
    const QByteArray p = EncodeText(path);
    ClearLastError();
    LIBSSH2_SFTP_HANDLE* pasta = libssh2_sftp_open_ex(
        FSFtp, p.constData(), static_cast<unsigned>(p.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (pasta != nullptr) {
        FechaArquivo(pasta);
        FLastDirChangedOK = true;
        pastasConhecidas_.insert(path);
    }
    return FLastDirChangedOK;
}

// Paths compare as exact text, so "/a" and "/a/" are separate cache entries. A failed probe leaves
// FCurrentDir and the item path unchanged, raises nothing, and leaves FLastDirChangedOK false.
void TSFTPClient::setCurrentDirectory(const QString& path) {
    if (path == FCurrentDir) {
        return;
    }
    if (pastasConhecidas_.contains(path) && FSFtp != nullptr) {
        FLastDirChangedOK = true;
        FCurrentDir = path;
        FItems.setPath(path);
        return;
    }
    Operacao operacao(*this);
    if (ProbeDir(path)) {
        FCurrentDir = path;
        FItems.setPath(path);
    }
}

// When the path is already current it returns true without touching FLastDirChangedOK. With
// autoMake, a missing folder is created together with its parents and probed again, and anything
// MakeDir raises propagates.
bool TSFTPClient::OpenDir(const QString& path, bool autoMake, int makeMode) {
    if (path == FCurrentDir) {
        return true;
    }
    Operacao operacao(*this);
    if (!ProbeDir(path) && autoMake) {
        MakeDir(path, makeMode, true);
        ProbeDir(path);
    }
    if (FLastDirChangedOK) {
        FCurrentDir = path;
        FItems.setPath(path);
    }
    return FLastDirChangedOK;
}

// Separators are turned into backslashes so doubles can be collapsed and a trailing one dropped:
// "a//b/" becomes "a\b". With recurse, the parent "a" is probed as "a/b"'s parent and created
// first when missing, depth first, before "a/b" is made. A mode of 0 means 0755.
void TSFTPClient::MakeDir(const QString& dirName, int mode, bool recurse) {
    Operacao operacao(*this);
    ClearCanceled();
    if (dirName.isEmpty() || dirName == QLatin1String(".") || dirName == QLatin1String("/")) {
        return;
    }
    ExigeCanal();
    QString nome = dirName;
    nome.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (nome.contains(QLatin1String("\\\\"))) {
        nome.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    }
    if (nome == QLatin1String("\\") || nome == QLatin1String(".\\")) {
        return;
    }
    if (nome.endsWith(QLatin1Char('\\'))) {
        nome.chop(1);
    }
    if (recurse) {
        const qsizetype barra = nome.lastIndexOf(QLatin1Char('\\'));
        const QString pai = barra >= 0 ? nome.left(barra) : QString();
        if (!pai.isEmpty() && pai != QLatin1String(".")) {
            QString paiServidor = pai;
            paiServidor.replace(QLatin1Char('\\'), QLatin1Char('/'));
            if (!ProbeDir(paiServidor)) {
                MakeDir(pai, mode, true);
            }
        }
    }
    nome.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QByteArray p = EncodeText(nome);
    ClearLastError();
    if (libssh2_sftp_mkdir_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                              mode == 0 ? 0755 : mode) != 0) {
        // On failure the whole folder cache is dropped, so later folder changes probe the server
        // again.
        EsquecePastas();
        RaiseSSH2Error({});
    }
    pastasConhecidas_.insert(dirName);
}

// Does nothing, silently, when not connected. A startPath that cannot be opened raises before the
// old list is cleared.
void TSFTPClient::List(const QString& startPath) {
    if (!Connected() || FSFtp == nullptr) {
        return;
    }
    Operacao operacao(*this);
    ClearCanceled();
    if (!startPath.isEmpty() && startPath != FCurrentDir) {
        if (!ProbeDir(startPath)) {
            RaiseSSH2Error(QStringLiteral("Could not change to dir: ") + startPath +
                           QStringLiteral(" :: ") + GetLastSSHError());
        }
        FCurrentDir = startPath;
    }
    const QByteArray p = EncodeText(FCurrentDir);
    ClearLastError();
    LIBSSH2_SFTP_HANDLE* pasta = libssh2_sftp_open_ex(
        FSFtp, p.constData(), static_cast<unsigned>(p.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (pasta == nullptr) {
        RaiseSSH2Error(QStringLiteral("Could not open dir: ") + GetLastSSHError());
    }
    FItems.Clear();
    try {
        std::vector<char> nome(TamanhoNome);
        std::vector<char> entrada(TamanhoNome);
        while (!Canceled()) {
            LIBSSH2_SFTP_ATTRIBUTES atributos{};
            // The long-entry buffer is cleared so a server that sends no long entry gives empty
            // text. strnlen keeps the length inside the buffer when no terminator arrives.
            entrada[0] = '\0';
            ClearLastError();
            const int n = libssh2_sftp_readdir_ex(pasta, nome.data(), nome.size(), entrada.data(),
                                                  entrada.size(), &atributos);
            // A read error raises; the catch below closes the handle, and the entries parsed so
            // far stay in FItems.
            if (n < 0) {
                RaiseSSH2Error({});
            }
            // A result of 0 ends the listing. A cancel ends it earlier, leaving a partial list and
            // raising nothing.
            if (n == 0) {
                break;
            }
            FItems.ParseEntryBuffers(
                QByteArray(nome.data(), n),
                QByteArray(entrada.data(),
                           static_cast<qsizetype>(strnlen(entrada.data(), entrada.size()))),
                atributos, CodePage());
        }
    } catch (...) {
        FechaArquivo(pasta);
        FItems.setPath(FCurrentDir);
        throw;
    }
    FechaArquivo(pasta);
    FItems.setPath(FCurrentDir);
}

// ---- Files --------------------------------------------------------------------------------

void TSFTPClient::Put(QIODevice& source, const QString& destFileName, bool overwrite) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    // With overwrite the file is truncated; without it, EXCL makes the open fail when the file
    // already exists. New files are asked for with mode 0644. From here on Escreve closes the
    // handle on every path.
    LIBSSH2_SFTP_HANDLE* arquivo = AbreArquivo(
        destFileName,
        LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (overwrite ? LIBSSH2_FXF_TRUNC : LIBSSH2_FXF_EXCL),
        0644);
    Escreve(arquivo, source, destFileName);
}

// Opens with the caller's flags. A failure drops the folder cache and raises.
LIBSSH2_SFTP_HANDLE* TSFTPClient::AbreArquivo(const QString& fileName, unsigned long flags,
                                              long mode) {
    const QByteArray p = EncodeText(fileName);
    ClearLastError();
    LIBSSH2_SFTP_HANDLE* arquivo = libssh2_sftp_open_ex(
        FSFtp, p.constData(), static_cast<unsigned>(p.size()), flags, mode, LIBSSH2_SFTP_OPENFILE);
    if (arquivo == nullptr) {
        EsquecePastas();
        RaiseSSH2Error({});
    }
    return arquivo;
}

// Opens without TRUNC, so the bytes before `offset` are kept. Old bytes past the end of the new
// data also stay, since the file is never truncated.
void TSFTPClient::PutAt(QIODevice& source, const QString& destFileName, quint64 offset) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    LIBSSH2_SFTP_HANDLE* arquivo =
        AbreArquivo(destFileName, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT, 0644);
    // Each write request carries its offset: they go on from here.
    libssh2_sftp_seek64(arquivo, offset);
    Escreve(arquivo, source, destFileName);
}

// Returns fewer bytes than asked when the file ends first: for a 100-byte file, offset 90 and
// length 50 give 10 bytes. An offset past the end gives an empty result. A cancel raises instead
// of returning a partial range.
QByteArray TSFTPClient::ReadRange(const QString& fileName, quint64 offset, quint32 length) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    LIBSSH2_SFTP_HANDLE* arquivo = AbreArquivo(fileName, LIBSSH2_FXF_READ, 0);
    QByteArray lidos;
    try {
        libssh2_sftp_seek64(arquivo, offset);
        lidos.resize(static_cast<qsizetype>(length));
        qsizetype feito = 0;
        while (feito < lidos.size() && !Canceled()) {
            ClearLastError();
            const ssize_t n = libssh2_sftp_read(arquivo, lidos.data() + feito,
                                                static_cast<std::size_t>(lidos.size() - feito));
            if (n < 0) {
                RaiseSSH2Error({});
            }
            if (n == 0) {
                break;
            }
            feito += static_cast<qsizetype>(n);
        }
        if (Canceled()) {
            FalhaTransferencia(QStringLiteral("Leitura de %1 cancelada.").arg(fileName));
        }
        lidos.truncate(feito);
    } catch (...) {
        FechaArquivo(arquivo);
        throw;
    }
    FechaArquivo(arquivo);
    return lidos;
}

void TSFTPClient::Escreve(LIBSSH2_SFTP_HANDLE* arquivo, QIODevice& source,
                          const QString& destFileName) {
    // A sequential device has no known size, so progress is reported with a total of 0 and the
    // short-source check below is skipped.
    const bool tamanhoConhecido = !source.isSequential();
    const quint64 total =
        tamanhoConhecido ? static_cast<quint64>(std::max<qint64>(0, source.size() - source.pos()))
                         : 0;
    quint64 feito = 0;
    // The clock starts before the first read, so aguardaLimite paces the whole upload. Under a
    // limit of 20000 B/s each write is capped at 4096 bytes, because a tenth would be only 2000;
    // at 1000000 B/s the cap is 100000.
    QElapsedTimer desdeOInicio;
    desdeOInicio.start();
    // Under a limit, each write hands libssh2 about a tenth of a second's worth, so the
    // pace holds from the first block on.
    const std::size_t pedacoMaximo =
        limiteEnvio_ > 0 ? static_cast<std::size_t>(std::max<qint64>(limiteEnvio_ / 10, 4096))
                         : std::numeric_limits<std::size_t>::max();
    try {
        // The block holds [inicio, fim): bytes not yet acknowledged by the server, from
        // the first one on. libssh2 keeps what it has already sent in flight, so the
        // block is topped up from the stream as soon as half of it is acknowledged;
        // the requests in flight never drain between blocks.
        // A file smaller than the block gets a block of its own size, left unfilled
        // until read into: no large zeroed allocation for every small file.
        const std::size_t tamanhoBloco =
            tamanhoConhecido ? static_cast<std::size_t>(std::clamp<quint64>(
                                   total + 1, 1, std::max<quint32>(FWriteBufLen, 1)))
                             : std::max<quint32>(FWriteBufLen, 1);
        // With FWriteBufLen at 1 MiB, a 10-byte file gets an 11-byte block. The spare byte lets
        // the fill loop get its 0-byte read, and so see the end of the source, in the same pass.
        // An empty file gets a 1-byte block.
        const std::unique_ptr<char[]> memoria(new char[tamanhoBloco]);
        const std::span<char> bloco(memoria.get(), tamanhoBloco);
        std::size_t inicio = 0;
        std::size_t fim = 0;
        bool fimOrigem = false;
        for (;;) {
            // The block refills once at most half of it is still unacknowledged. For a
            // 1000000-byte block, once 500000 bytes are acknowledged, the remainder moves to the
            // front and the rest is read from the source.
            if (!fimOrigem && fim - inicio <= bloco.size() / 2) {
                if (inicio > 0) {
                    std::memmove(bloco.data(), bloco.data() + inicio, fim - inicio);
                    fim -= inicio;
                    inicio = 0;
                }
                while (fim < bloco.size()) {
                    const qint64 lidos =
                        source.read(bloco.data() + fim, static_cast<qint64>(bloco.size() - fim));
                    // A device read error raises with the device's own error text.
                    if (lidos < 0) {
                        FalhaTransferencia(QStringLiteral("Envio de %1 interrompido: %2")
                                               .arg(destFileName, source.errorString()));
                    }
                    if (lidos == 0) {
                        fimOrigem = true;
                        break;
                    }
                    fim += static_cast<std::size_t>(lidos);
                }
            }
            // The refill runs whenever half the block is free, so `inicio == fim` here only when
            // the source is exhausted and every byte has been written.
            if (inicio == fim || Canceled()) {
                break;
            }
            ClearLastError();
            // The write may accept fewer bytes than it was given, so the window moves only by the
            // count it returns.
            const ssize_t escritos = libssh2_sftp_write(arquivo, bloco.data() + inicio,
                                                        std::min(fim - inicio, pedacoMaximo));
            // A write that fails after a cancel counts as the cancel, which the leftover check
            // after the loop then reports.
            if (escritos < 0) {
                if (Canceled()) {
                    break;
                }
                RaiseSSH2Error({});
            }
            inicio += static_cast<std::size_t>(escritos);
            feito += static_cast<quint64>(escritos);
            if (OnTransferProgress) {
                OnTransferProgress(*this, destFileName, feito, total);
            }
            if (limiteEnvio_ > 0) {
                aguardaLimite(feito, desdeOInicio);
            }
        }
        // Bytes left in the window mean the loop stopped on a cancel.
        if (inicio != fim) {
            FalhaTransferencia(QStringLiteral("Envio de %1 cancelado.").arg(destFileName));
        }
        // The source gave fewer bytes than its size promised when the upload began, for example a
        // file that shrank while being read.
        if (tamanhoConhecido && feito < total) {
            FalhaTransferencia(QStringLiteral("Envio de %1 interrompido: o arquivo de origem "
                                              "terminou antes do esperado.")
                                   .arg(destFileName));
        }
    } catch (...) {
        FechaArquivo(arquivo);
        throw;
    }
    // The server's answer to the close is part of the upload: a file it could not finish
    // is not a success.
    ClearLastError();
    if (libssh2_sftp_close_handle(arquivo) != 0) {
        RaiseSSH2Error({});
    }
}

void TSFTPClient::Get(const QString& sourceFileName, QIODevice& dest, bool resume) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    const QByteArray p = EncodeText(sourceFileName);
    LIBSSH2_SFTP_ATTRIBUTES atributos{};
    ClearLastError();
    if (libssh2_sftp_stat_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                             LIBSSH2_SFTP_STAT, &atributos) != 0) {
        RaiseSSH2Error({});
    }
    if ((atributos.flags & LIBSSH2_SFTP_ATTR_SIZE) == 0) {
        qDebug().noquote() << SemTamanho() << sourceFileName;
    }
    const quint64 tamanho =
        (atributos.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? atributos.filesize : 0;
    LIBSSH2_SFTP_HANDLE* arquivo =
        libssh2_sftp_open_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                             LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (arquivo == nullptr) {
        RaiseSSH2Error({});
    }
    // With resume, reading starts at dest's current position. For a 1000-byte remote file and dest
    // at 400, the read seeks to 400 and progress reports a total of 600. A position past the
    // remote size gives a total of 0.
    try {
        quint64 total = tamanho;
        if (resume) {
            const auto posicao = static_cast<quint64>(std::max<qint64>(0, dest.pos()));
            total = tamanho > posicao ? tamanho - posicao : 0;
            libssh2_sftp_seek64(arquivo, posicao);
        }
        std::vector<char> bloco(std::max<quint32>(FReadBufLen, 1));
        quint64 feito = 0;
        // A cancel ends the loop quietly, with no exception, leaving a partial copy in dest.
        while (!Canceled()) {
            ClearLastError();
            const ssize_t lidos = libssh2_sftp_read(arquivo, bloco.data(), bloco.size());
            if (lidos < 0) {
                RaiseSSH2Error({});
            }
            if (lidos == 0) {
                break;
            }
            // A short write to dest raises with dest's error text.
            if (dest.write(bloco.data(), lidos) != lidos) {
                throw ESSH2Exception(QStringLiteral("Erro ao gravar %1: %2")
                                         .arg(sourceFileName, dest.errorString()));
            }
            feito += static_cast<quint64>(lidos);
            if (OnTransferProgress) {
                OnTransferProgress(*this, sourceFileName, feito, total);
            }
        }
    } catch (...) {
        FechaArquivo(arquivo);
        throw;
    }
    FechaArquivo(arquivo);
}

// Any stat failure, a lost connection included, gives false without raising. The file must then
// also open for reading, so a file that exists but cannot be read also gives false.
bool TSFTPClient::Exists(const QString& sourceFileName) {
    Operacao operacao(*this);
    ExigeCanal();
    const QByteArray p = EncodeText(sourceFileName);
    LIBSSH2_SFTP_ATTRIBUTES atributos{};
    ClearLastError();
    if (libssh2_sftp_stat_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                             LIBSSH2_SFTP_STAT, &atributos) != 0) {
        return false;
    }
    if ((atributos.flags & LIBSSH2_SFTP_ATTR_SIZE) == 0) {
        qDebug().noquote() << SemTamanho() << sourceFileName;
    }
    LIBSSH2_SFTP_HANDLE* arquivo =
        libssh2_sftp_open_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                             LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    FechaArquivo(arquivo);
    return arquivo != nullptr;
}

// Returns -1 when the server refuses the stat (such as a missing file) or sends no size. A failure
// of the connection itself raises instead.
qint64 TSFTPClient::Size(const QString& fileName) {
    Operacao operacao(*this);
    ExigeCanal();
    const QByteArray p = EncodeText(fileName);
    LIBSSH2_SFTP_ATTRIBUTES atributos{};
    ClearLastError();
    if (libssh2_sftp_stat_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                             LIBSSH2_SFTP_STAT, &atributos) != 0) {
        if (libssh2_session_last_errno(Session()) != LIBSSH2_ERROR_SFTP_PROTOCOL) {
            RaiseSSH2Error({});
        }
        return -1;
    }
    if ((atributos.flags & LIBSSH2_SFTP_ATTR_SIZE) == 0) {
        return -1;
    }
    return static_cast<qint64>(atributos.filesize);
}

void TSFTPClient::DeleteFile(const QString& fileName) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    const QByteArray p = EncodeText(fileName);
    ClearLastError();
    // A failed unlink drops the folder cache before raising.
    if (libssh2_sftp_unlink_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size())) != 0) {
        EsquecePastas();
        RaiseSSH2Error({});
    }
}

void TSFTPClient::DeleteDir(const QString& dirName) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    const QByteArray p = EncodeText(dirName);
    // The cache is dropped before the rmdir, whether it succeeds or not, because the removed
    // folder may be one of the cached entries.
    EsquecePastas();
    ClearLastError();
    if (libssh2_sftp_rmdir_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size())) != 0) {
        RaiseSSH2Error({});
    }
}

void TSFTPClient::Rename(const QString& oldName, const QString& newName) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    const QByteArray de = EncodeText(oldName);
    const QByteArray para = EncodeText(newName);
    ClearLastError();
    // Asks for overwrite, atomic and native renaming together.
    if (libssh2_sftp_rename_ex(FSFtp, de.constData(), static_cast<unsigned>(de.size()),
                               para.constData(), static_cast<unsigned>(para.size()),
                               LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                   LIBSSH2_SFTP_RENAME_NATIVE) != 0) {
        // A new name already there is refused without a word on the folders; any other
        // refusal may be of a folder gone meanwhile.
        const unsigned long status = UltimoStatus();
        if (status != LIBSSH2_FX_FAILURE && status != LIBSSH2_FX_FILE_ALREADY_EXISTS) {
            EsquecePastas();
        }
        RaiseSSH2Error({});
    }
}

// ---- Links and attributes -----------------------------------------------------------------

void TSFTPClient::MakeSymLink(const QString& origin, const QString& dest) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    // The code reads `dest` as the path the link points to and `origin` as the path where the link
    // is made: the check below reads the link at `origin` and compares it with `dest`.
    const QByteArray existente = EncodeText(dest);
    QByteArray link = EncodeText(origin);
    LIBSSH2_SFTP_ATTRIBUTES atributos{};
    // Uses lstat so that a link already at `origin` is seen as present, and the later check
    // accepts only a link that this call made.
    const bool havia =
        libssh2_sftp_stat_ex(FSFtp, link.constData(), static_cast<unsigned>(link.size()),
                             LIBSSH2_SFTP_LSTAT, &atributos) == 0;
    ClearLastError();
    if (libssh2_sftp_symlink_ex(FSFtp, existente.constData(),
                                static_cast<unsigned>(existente.size()), link.data(),
                                static_cast<unsigned>(link.size()), LIBSSH2_SFTP_SYMLINK) == 0) {
        return;
    }
    // A failure of the connection itself raises with the session's error.
    if (libssh2_session_last_errno(Session()) != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        RaiseSSH2Error({});
    }
    // libssh2 up to 1.11 reads the request number where the status of the server's answer
    // is (libssh2 pull request 1731), so every answer looks like a refusal. What the
    // server did is seen on the server: a link that was not there before and now points
    // to `dest` was made.
    char alvo[TamanhoNome];
    const int n =
        libssh2_sftp_symlink_ex(FSFtp, link.constData(), static_cast<unsigned>(link.size()), alvo,
                                sizeof alvo, LIBSSH2_SFTP_READLINK);
    if (!havia && n > 0 && QByteArray(alvo, n) == existente) {
        return;
    }
    // The server's real status cannot be read here, so a generic "Failure" is raised.
    RaiseSSH2Error(QStringLiteral("SFTP: ") + SFTPStatusText(LIBSSH2_FX_FAILURE));
}

// realPath asks the server for a full resolution, otherwise a single readlink step. The resolved
// path is then stat'ed into `attributes`, which follows further links. An empty or failed answer
// raises, and so does a stat of the result that fails.
QString TSFTPClient::ResolveSymLink(const QString& origin, LIBSSH2_SFTP_ATTRIBUTES& attributes,
                                    bool realPath) {
    Operacao operacao(*this);
    ExigeCanal();
    const QByteArray p = EncodeText(origin);
    char alvo[TamanhoNome];
    ClearLastError();
    const int n = libssh2_sftp_symlink_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                                          alvo, sizeof alvo,
                                          realPath ? LIBSSH2_SFTP_REALPATH : LIBSSH2_SFTP_READLINK);
    if (n <= 0) {
        RaiseSSH2Error({});
    }
    const QByteArray resolvido(alvo, n);
    ClearLastError();
    if (libssh2_sftp_stat_ex(FSFtp, resolvido.constData(), static_cast<unsigned>(resolvido.size()),
                             LIBSSH2_SFTP_STAT, &attributes) != 0) {
        RaiseSSH2Error({});
    }
    return DecodeText(resolvido);
}

// The attributes are copied because the call takes a non-const pointer. SETSTAT changes only the
// fields whose flags are set.
void TSFTPClient::SetAttributes(const QString& path, const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    Operacao operacao(*this);
    ClearCanceled();
    ExigeCanal();
    const QByteArray p = EncodeText(path);
    LIBSSH2_SFTP_ATTRIBUTES copia = attributes;
    ClearLastError();
    if (libssh2_sftp_stat_ex(FSFtp, p.constData(), static_cast<unsigned>(p.size()),
                             LIBSSH2_SFTP_SETSTAT, &copia) != 0) {
        RaiseSSH2Error({});
    }
}

// Only the permissions flag is set, so size, owner and times stay untouched.
void TSFTPClient::SetPermissions(const QString& path, quint32 permissions) {
    LIBSSH2_SFTP_ATTRIBUTES atributos{};
    atributos.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    atributos.permissions = permissions;
    SetAttributes(path, atributos);
}

// Parses the text as octal first: "0755" gives 493. Non-digits count as 0, as in setPermsOctal.
void TSFTPClient::SetPermissions(const QString& path, const QString& octalPermissions) {
    TSFTPStatData dados;
    dados.setPermsOctal(octalPermissions);
    SetPermissions(path, dados.Permissions);
}

} // namespace backupov
