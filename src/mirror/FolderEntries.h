#pragma once

// Folder entries as the directory monitor's parts see them (the search, the hashing workers,
// the change notifier and the monitor): which names are hidden, what kind an entry is, a
// file's MarcaArquivo from its stat, a folder's path with its "/", and the title of the
// monitor's lines in the program log.

#include "mirror/MonitorState.h"

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

namespace backupov {

// The title of the monitor's lines in the program log.
inline const QString TituloLogMonitor = QStringLiteral("Monitor de arquivos");

inline QString comBarraFinal(const QString& pasta) {
    return pasta.endsWith(QLatin1Char('/')) ? pasta : pasta + QLatin1Char('/');
}

// Hidden entries (names that start with ".") are neither listed nor walked nor watched.
inline bool oculto(const char* nome) {
    return nome[0] == '.';
}

// What a folder entry is, for the listing and for the watches.
enum class TipoEntrada { Arquivo, Pasta, Outro };

// Regular files and links to regular files (or to nothing) are files; folders are folders
// (links to folders are not followed); everything else is a system entry.
inline TipoEntrada tipoEntrada(const QByteArray& caminho, unsigned char dtype) {
    struct stat st {};
    if (dtype == DT_UNKNOWN) {
        if (::lstat(caminho.constData(), &st) != 0) {
            return TipoEntrada::Outro;
        }
        dtype = S_ISREG(st.st_mode)   ? DT_REG
                : S_ISDIR(st.st_mode) ? DT_DIR
                : S_ISLNK(st.st_mode) ? DT_LNK
                                      : DT_UNKNOWN;
    }
    switch (dtype) {
    case DT_REG:
        return TipoEntrada::Arquivo;
    case DT_DIR:
        return TipoEntrada::Pasta;
    case DT_LNK:
        if (::stat(caminho.constData(), &st) != 0) {
            // dangling: an unreadable file
            return errno == ENOENT ? TipoEntrada::Arquivo : TipoEntrada::Outro;
        }
        return S_ISREG(st.st_mode) ? TipoEntrada::Arquivo : TipoEntrada::Outro;
    default:
        return TipoEntrada::Outro;
    }
}

inline qint64 nanossegundos(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline MarcaArquivo marcaDe(const struct stat& st) {
    MarcaArquivo m;
    m.tamanho = st.st_size;
    m.modificado = nanossegundos(st.st_mtim);
    m.alterado = nanossegundos(st.st_ctim);
    m.inode = st.st_ino;
    return m;
}

} // namespace backupov
