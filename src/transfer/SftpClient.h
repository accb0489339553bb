#pragma once

// TSFTPClient: the SFTP channel on a TSSH2Client session, with folder, file and transfer
// operations: entering and creating folders, putting and getting files through streams
// with progress and cancellation, renaming, deleting, testing for existence, listing a
// folder into TSFTPItems, symbolic links and attributes.
//
// Names and paths travel in the client's CodePage (UTF-8 by default). Every failing
// request raises ESSH2Exception with "SFTP: " and the status text of the server's answer
// (SFTPStatusText), or the session's text when the connection itself failed; the client
// stays connected after a refused request. Threads: as TSSH2Client.

#include "transfer/SshSession.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <libssh2_sftp.h>
#include <vector>

class QIODevice;

namespace backupov {

class TSFTPClient;

enum TSFTPItemType {
    sitUnknown,
    sitDirectory,
    sitFile,
    sitSymbolicLink,
    sitSymbolicLinkDir,
    sitBlockDev,
    sitCharDev,
    sitFIFO,
    sitSocket,
};

class TSFTPStatData {
public:
    quint64 FileSize = 0;
    quint32 UID = 0;
    quint32 GID = 0;
    // Type and mode bits.
    quint32 Permissions = 0;
    QDateTime LastAccessTime;
    QDateTime LastModificationTime;

    // The permission bits as octal digits, the last four of them ("0" for none).
    QString PermsOctal() const;
    // Takes the text digit by digit as octal (a character that is not a digit counts as 0).
    void setPermsOctal(const QString& octal);
};

class TSFTPItem : public TSFTPStatData {
public:
    QString FileName;
    // Target of a symbolic link.
    QString LinkPath;
    TSFTPItemType ItemType = sitUnknown;
    // Size of a link's target.
    quint64 LinkSize = 0;
    // The name starts with ".".
    bool Hidden = false;
    QString GIDStr;
    QString UIDStr;

    void Assign(const TSFTPItem& other) { *this = other; }
};

// The entries of one folder, as List read them.
class TSFTPItems {
public:
    explicit TSFTPItems(TSFTPClient* owner = nullptr) : FOwner(owner) {}

    TSFTPClient* Owner() const { return FOwner; }
    // The folder listed.
    const QString& Path() const { return FPath; }
    void setPath(const QString& path) { FPath = path; }

    int Count() const { return static_cast<int>(FItems.size()); }
    const TSFTPItem& operator[](int i) const { return FItems.at(static_cast<std::size_t>(i)); }
    TSFTPItem& operator[](int i) { return FItems.at(static_cast<std::size_t>(i)); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }
    TSFTPItem& Add();
    void Clear() { FItems.clear(); }
    // The index of the item with exactly this name, -1 when none.
    int IndexOf(const QString& fileName) const;

    // Adds the entry read from the server (name and long entry as the server sent them),
    // skipping "." and "..". A link is resolved through the owning client; without one,
    // or when that fails, it is a sitSymbolicLink with no LinkPath and LinkSize 0.
    void ParseEntryBuffers(const QByteArray& name, const QByteArray& longEntry,
                           const LIBSSH2_SFTP_ATTRIBUTES& attributes, quint16 codePage);
    // Folders and links to folders first, then all other items; each group by FileName
    // (ordinal comparison).
    void SortDefault();

private:
    TSFTPClient* FOwner;
    QString FPath;
    std::vector<TSFTPItem> FItems;
};

// The text of an SFTP status code ("Unknown error" for codes outside the protocol's).
QString SFTPStatusText(unsigned long status);

class TSFTPClient : public TSSH2Client {
public:
    TSFTPClient();
    ~TSFTPClient() override;

    // ---- Properties ---------------------------------------------------------------------

    // The folder the client works in: set by Connect and by entering folders. Writing it
    // enters the folder when the server can open it (LastDirChangedOK tells); otherwise
    // nothing changes and nothing is raised. A folder this session already opened or made
    // is entered without asking the server again, until a request on a file or folder is
    // refused (the folder may have gone meanwhile: the next walk asks again).
    const QString& CurrentDirectory() const { return FCurrentDir; }
    void setCurrentDirectory(const QString& path);
    // Whether the last folder probe succeeded.
    bool LastDirChangedOK() const { return FLastDirChangedOK; }
    // The result of the last List.
    const TSFTPItems& DirectoryItems() const { return FItems; }

    // Block sizes of Get and Put. libssh2 splits a block into write requests of about
    // 30 KB and keeps all of them in flight; Put tops its block up whenever half of it is
    // acknowledged, so the requests in flight never drain. Put's 1 MiB: in
    // bench/sftp_bench.sh (256 MiB over loopback, medians of 3) a 32767-byte block
    // reached 0.58 of OpenSSH sftp's throughput, 256 KiB 1.03 and 1 MiB 1.16, with a peak
    // RSS of 16 MiB; the larger block also keeps more in flight on links with longer
    // round trips. Get's 256 KiB: libssh2 reads ahead up to the block size by itself.
    quint32 ReadBufferLen() const { return FReadBufLen; }
    void setReadBufferLen(quint32 bytes) { FReadBufLen = bytes; }
    quint32 WriteBufferLen() const { return FWriteBufLen; }
    void setWriteBufferLen(quint32 bytes) { FWriteBufLen = bytes; }
    // The most an upload sends per second, in bytes (its writes are paced); 0: no limit.
    void setLimiteEnvio(qint64 bytesPorSegundo) { limiteEnvio_ = bytesPorSegundo; }

    QString Version() const override;

    // ---- Events -------------------------------------------------------------------------

    // After every block written or read.
    TTransferProgress OnTransferProgress;
    // Asked whether to go on when the start folder cannot be used.
    TContinueEvent OnCantChangeStartDir;

    // ---- Operations ---------------------------------------------------------------------

    // Session and login, then the SFTP channel and the start folder: "." keeps the folder
    // the server starts the session in, as an absolute path.
    void Connect() override { Connect(QStringLiteral(".")); }
    void Connect(const QString& remoteDir);
    void Disconnect() override;
    QString GetLastSSHError(int code = 0) const override;
    // The SFTP status of the server's answer to the last failed request; 0 when the last
    // failure was not a refusal by the server (the connection itself failed).
    unsigned long UltimoStatus() const;
    void Cancel(bool disconnect = true) override;

    // Creates a folder (mode 0755 when `mode` is 0), its missing parents first with
    // `recurse`. The name is sent as given: a relative name is relative to the server's
    // default folder, not to CurrentDirectory.
    void MakeDir(const QString& dirName, int mode = 0, bool recurse = false);
    // Uploads from the stream's position to its end. A cancelled, interrupted or short
    // upload raises; it may leave a partial remote file.
    void Put(QIODevice& source, const QString& destFileName, bool overwrite = true);
    // Uploads from the stream's position to its end into the remote file from `offset` on
    // (created when missing), keeping the bytes before it: a put that goes on where a cut
    // one stopped. Raises as Put.
    void PutAt(QIODevice& source, const QString& destFileName, quint64 offset);
    // Up to `length` bytes of the remote file from `offset` on (fewer when it ends before).
    QByteArray ReadRange(const QString& fileName, quint64 offset, quint32 length);
    // Downloads into the stream; with `resume` from the stream's position on. A cancelled
    // download returns normally with what it got.
    void Get(const QString& sourceFileName, QIODevice& dest, bool resume = false);
    // The file's attributes can be read and it can be opened for reading.
    bool Exists(const QString& sourceFileName);
    // The file's size as the server tells it; -1 when its attributes cannot be read or
    // hold no size. A lost connection raises.
    qint64 Size(const QString& fileName);
    void DeleteFile(const QString& fileName);
    void DeleteDir(const QString& dirName);
    void Rename(const QString& oldName, const QString& newName);
    // Lists CurrentDirectory (after entering startPath when given) into DirectoryItems.
    void List(const QString& startPath = {});
    // Makes `path` current, creating it (recursively, with `makeMode`) when missing and
    // `autoMake` is set; true when it is current afterwards.
    bool OpenDir(const QString& path, bool autoMake = false, int makeMode = 0);
    // Creates the link `origin` pointing to the existing path `dest`.
    void MakeSymLink(const QString& origin, const QString& dest);
    // The link's target (or with `realPath` the real path), and the target's attributes.
    QString ResolveSymLink(const QString& origin, LIBSSH2_SFTP_ATTRIBUTES& attributes,
                           bool realPath = false);
    void SetAttributes(const QString& path, const LIBSSH2_SFTP_ATTRIBUTES& attributes);
    void SetPermissions(const QString& path, quint32 permissions);
    void SetPermissions(const QString& path, const QString& octalPermissions);
    // The absolute path of the server's current folder.
    QString ExpandCurrentDirPath();

private:
    // Opens the folder and closes it again; sets FLastDirChangedOK. Raises nothing.
    bool ProbeDir(const QString& path);
    // The folders known to be there are no longer taken on trust.
    void EsquecePastas() { pastasConhecidas_.clear(); }
    void ExigeCanal() const;
    void FechaArquivo(LIBSSH2_SFTP_HANDLE* handle) const;
    // Opens a file (not a folder) with libssh2's flags; raises when the server refuses.
    LIBSSH2_SFTP_HANDLE* AbreArquivo(const QString& fileName, unsigned long flags, long mode);
    // Put's writes from the stream into the open file, and its close; the file is closed
    // whatever happens.
    void Escreve(LIBSSH2_SFTP_HANDLE* arquivo, QIODevice& source, const QString& destFileName);
    [[noreturn]] void FalhaTransferencia(const QString& texto) const;

    // Waits until `feito` bytes are no more than the limit allows since `inicio` (in
    // small steps, a cancel ending the wait).
    void aguardaLimite(quint64 feito, const QElapsedTimer& inicio) const;

    qint64 limiteEnvio_ = 0;
    QSet<QString> pastasConhecidas_; // opened or made in this session
    QString FCurrentDir = QStringLiteral(".");
    TSFTPItems FItems{this};
    LIBSSH2_SFTP* FSFtp = nullptr;
    bool FLastDirChangedOK = false;
    quint32 FReadBufLen = 256 * 1024;
    quint32 FWriteBufLen = 1024 * 1024;
};

} // namespace backupov
