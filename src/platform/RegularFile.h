#pragma once

// Files read from a name given from outside (an operator's argument, a file in the program
// folder another program may have replaced): opened only when the name leads to a regular
// file, without ever waiting on a FIFO or reading a device, and read with a cap.
//
// The checks are made on the open file (fstat of its descriptor), never on the name before
// opening it, so a name swapped between the check and the use cannot slip another file in.

#include <QByteArray>
#include <QString>
#include <optional>

namespace backupov::platform {

// Whether the last part of the name may be a symbolic link.
enum class Links { Segue, Recusa };

// A file open for reading, closed with the object.
class ArquivoLido {
public:
    ArquivoLido() = default;
    ~ArquivoLido();
    ArquivoLido(ArquivoLido&& outro) noexcept;
    ArquivoLido& operator=(ArquivoLido&& outro) noexcept;
    ArquivoLido(const ArquivoLido&) = delete;
    ArquivoLido& operator=(const ArquivoLido&) = delete;

    bool aberto() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Its size when it was opened.
    qint64 tamanho() const { return tamanho_; }
    // The errno of an open that failed (ENOENT: no such file); 0 when the file was opened
    // or refused for what it is.
    int erroAbertura() const { return erroAbertura_; }
    // A name that leads to this very file for code that opens files by name (a transfer
    // client): "/proc/self/fd/N", valid while the object lives, even when the name it was
    // opened by now leads elsewhere.
    QString caminhoDoDescritor() const;

private:
    friend ArquivoLido abreArquivoRegular(const QString& caminho, Links links, QString* erro);
    int fd_ = -1;
    qint64 tamanho_ = 0;
    int erroAbertura_ = 0;
};

// Opens `caminho` for reading when it is a regular file (with Links::Recusa, one whose own
// name is not a symbolic link; the folders above it may be). A FIFO, a device, a socket or a
// folder is refused without waiting or reading. An object that is not open on refusal,
// with the reason in `erro` (Portuguese, naming the file).
ArquivoLido abreArquivoRegular(const QString& caminho, Links links, QString* erro);

// The whole content of the regular file `caminho` (as abreArquivoRegular opens it) when it
// holds at most `maximo` bytes; a larger file is refused, its size named. Empty with the
// reason in `erro`; `semArquivo` (when given) tells a name that leads nowhere.
std::optional<QByteArray> leArquivoRegular(const QString& caminho, qint64 maximo, Links links,
                                           QString* erro, bool* semArquivo = nullptr);

} // namespace backupov::platform
