#pragma once

// The remote folder routines: the levels of a remote path and the level-by-level walks of
// the FTP and the SFTP client (the folder calls of the transfer-server sessions,
// RemoteServer.h), and the local folder helper. They keep no state of their own. The walks
// block on the network: the main thread calls them through runPumping (common/Pump.h),
// like the clients' own calls.

#include <QString>
#include <QStringList>

namespace backupov {

class ClienteFtp;
class TSFTPClient;

// ---- Remote folder walks ------------------------------------------------------------------

// Whether a name taken from outside (an entity, a system, a file's name) can be one level
// of a remote path: not empty nor only blanks, not "." or "..", neither "/" nor "\" in it
// (a separator to one server or another) and no control character (a line feed, a tab).
// A path built from such levels stays below the folder it starts from.
bool NivelRemotoValido(const QString& nivel);
// The name as an operator can read it on one line of a message or log: each control
// character as \xHH ("E\n1" gives "E\x0A1").
QString NivelLegivel(const QString& nivel);

// The levels of a remote path, in order: every "\" becomes "/", "//" is collapsed until
// none remains, and empty levels (leading, trailing or doubled separators) are dropped.
// So a walk always starts from the current remote folder: "/a//b/" and "a\b" both give
// {"a", "b"}; "" and "/" give none.
QStringList NiveisPastaRemota(const QString& caminho);

// Walks `caminho` level by level from the client's current folder (CWD into each). A
// level the server refuses is created (MKD) and entered when `cria` is true; the walk
// stops with false when that fails too, or at once when `cria` is false, and the client
// stays in the last folder it entered. true when every level was entered (an empty path
// or "/" changes nothing and gives true). A failure that is not the server refusing (a
// cut connection, a time-out) raises ErroFtp.
bool MudaPastaFtp(ClienteFtp& ftp, const QString& caminho, bool cria);

// The same walk with the SFTP client: each level is the current folder + "/" + its name;
// one that cannot be entered is created (mode 0755) when `cria`, else the walk stops.
// Every failure, a lost connection included, ends the walk with false (nothing raises);
// the client stays in the last folder it entered.
bool MudaPastaSFTP(TSFTPClient& cliente, const QString& caminho, bool cria);

// ---- Local paths --------------------------------------------------------------------------

// The local folder path ending in the separator: "/" is appended unless the text
// already ends in it; an empty text gives "/". (Local paths are native: the separator
// is "/" on Linux, where "\" is an ordinary character of a name.)
QString IncluiBarra(const QString& caminho);

} // namespace backupov
