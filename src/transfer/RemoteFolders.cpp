/*
 * Splits remote paths into levels, checks and prints names meant to become a level, and walks a
 * path one level at a time over the FTP or SFTP client, creating missing levels on request. Both
 * walks use NiveisPastaRemota, so both start from the client's current folder and treat "\" as a
 * separator.
 */
#include "transfer/RemoteFolders.h"

#include "transfer/FtpClient.h"
#include "transfer/SftpClient.h"

namespace backupov {

bool NivelRemotoValido(const QString& nivel) {
    // trimmed only decides emptiness: "  " is rejected, but " a " is accepted with its blanks
    // kept.
    if (nivel.trimmed().isEmpty() || nivel == QLatin1String(".") || nivel == QLatin1String("..") ||
        nivel.contains(QLatin1Char('/')) || nivel.contains(QLatin1Char('\\'))) {
        return false;
    }
    // A control character (a line feed, a tab, DEL, C1) ends or splits a command line of
    // the FTP protocol, and no server shows it as part of a folder's name.
    for (const QChar c : nivel) {
        // Other_Control covers the C0 controls, DEL and the C1 controls.
        if (c.category() == QChar::Other_Control) {
            return false;
        }
    }
    return true;
}

QString NivelLegivel(const QString& nivel) {
    QString r;
    for (const QChar c : nivel) {
        if (c.category() == QChar::Other_Control) {
            // At least two hex digits: a line feed, 10, gives \x0A.
            r += QStringLiteral("\\x") +
                 QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        } else {
            r += c;
        }
    }
    return r;
}

QStringList NiveisPastaRemota(const QString& caminho) {
    QString normal = caminho;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Repeated because one pass over "///" leaves "//".
    while (normal.contains(QLatin1String("//"))) {
        normal.replace(QLatin1String("//"), QLatin1String("/"));
    }
    return normal.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool MudaPastaFtp(ClienteFtp& ftp, const QString& caminho, bool cria) {
    for (const QString& nivel : NiveisPastaRemota(caminho)) {
        if (ftp.ChangeDir(nivel)) {
            continue;
        }
        if (!cria) {
            return false;
        }
        try {
            ftp.MakeDir(nivel);
        } catch (const ErroFtp& e) {
            // A refused MKD ends the walk with false. A cut connection or time-out is rethrown to
            // the caller.
            if (!e.recusada()) {
                throw;
            }
            return false;
        }
        if (!ftp.ChangeDir(nivel)) {
            return false;
        }
    }
    return true;
}

bool MudaPastaSFTP(TSFTPClient& cliente, const QString& caminho, bool cria) {
    for (const QString& nivel : NiveisPastaRemota(caminho)) {
        // The target is the current folder plus the level. Success is read back from
        // LastDirChangedOK, not from a return value.
        const QString alvo = cliente.CurrentDirectory() + QLatin1Char('/') + nivel;
        cliente.setCurrentDirectory(alvo);
        if (cliente.LastDirChangedOK()) {
            continue;
        }
        if (!cria) {
            return false;
        }
        try {
            // Any ESSH2Exception from the create or the following change ends the walk with false.
            cliente.MakeDir(alvo, 0755);
            cliente.setCurrentDirectory(alvo);
        } catch (const ESSH2Exception&) {
            return false;
        }
        if (!cliente.LastDirChangedOK()) {
            return false;
        }
    }
    return true;
}

QString IncluiBarra(const QString& caminho) {
    if (caminho.endsWith(QLatin1Char('/'))) {
        return caminho;
    }
    return caminho + QLatin1Char('/');
}

} // namespace backupov
