/*
 * Keeps SSH host keys in an OpenSSH-format known_hosts file through libssh2's known-host
 * collection. Each public call first takes a process-wide mutex. It then loads the file afresh
 * into a Lista, which owns the libssh2 collection and frees it when the call ends, and works on it
 * in memory. Only StoreHostKey writes, and it rewrites the whole collection through Grava.
 * TipoChave translates the session's key types into known-host bits, and MetodosDoTipo turns
 * recorded kinds back into host-key method names. Nothing is cached between calls, so every call
 * sees the file as it currently is on disk.
 */
#include "transfer/KnownHostsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace backupov {

namespace {

// One reader or writer of known-host files at a time in this process.
std::mutex arquivoLock;

// Maps the session's host-key type to the key bits used in the check and add masks. Any other type
// gives LIBSSH2_KNOWNHOST_KEY_UNKNOWN.
int TipoChave(int hostKeyType) {
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
        return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
        return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
        return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
        return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// Owns one libssh2 known-host collection for a single call. Copying is deleted, so the collection
// is freed exactly once.
class Lista {
public:
    Lista(LIBSSH2_SESSION* session, const QString& path) : h_(libssh2_knownhost_init(session)) {
        if (h_ == nullptr) {
            throw ESSH2Exception(
                QStringLiteral("Não foi possível ler o arquivo de chaves dos servidores %1.")
                    .arg(path));
        }
        // A file that does not exist yet loads as an empty list, so the first store creates it. An
        // existing file libssh2 cannot parse raises instead of being treated as empty and then
        // overwritten.
        if (QFileInfo::exists(path) &&
            libssh2_knownhost_readfile(h_, QFile::encodeName(path).constData(),
                                       LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
            throw ESSH2Exception(
                QStringLiteral("O arquivo de chaves dos servidores %1 não pôde ser lido.")
                    .arg(path));
        }
    }
    ~Lista() { libssh2_knownhost_free(h_); }
    Lista(const Lista&) = delete;
    Lista& operator=(const Lista&) = delete;

    LIBSSH2_KNOWNHOSTS* get() const { return h_; }

    int check(const QByteArray& nome, const QByteArray& chave, int tipo,
              libssh2_knownhost** achada) const {
        // The port argument is -1 because the name from HostName already carries any non-default
        // port. The mask declares a plain name, a raw key and the key's kind.
        return libssh2_knownhost_checkp(
            h_, nome.constData(), -1, chave.constData(), static_cast<std::size_t>(chave.size()),
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | TipoChave(tipo), achada);
    }

    // The recorded entries filed under exactly `nome`.
    std::vector<libssh2_knownhost*> doNome(const QByteArray& nome) const {
        std::vector<libssh2_knownhost*> achadas;
        libssh2_knownhost* anterior = nullptr;
        libssh2_knownhost* atual = nullptr;
        // libssh2_knownhost_get gives 0 while there is an entry after anterior. The walk starts
        // from nullptr and stops at the end or on an error.
        while (libssh2_knownhost_get(h_, &atual, anterior) == 0) {
            // Entries without a plain name are skipped. Comparison is byte-exact, so "srv" and
            // "[srv]:2222" are different names.
            if (atual->name != nullptr && nome == atual->name) {
                achadas.push_back(atual);
            }
            anterior = atual;
        }
        return achadas;
    }

    QByteArray texto() const {
        QByteArray saida;
        // Starts at 8192 bytes and grows only when libssh2 reports the buffer too small for a
        // line.
        std::vector<char> linha(8192);
        libssh2_knownhost* anterior = nullptr;
        libssh2_knownhost* atual = nullptr;
        while (libssh2_knownhost_get(h_, &atual, anterior) == 0) {
            std::size_t tamanho = 0;
            int rc = libssh2_knownhost_writeline(h_, atual, linha.data(), linha.size(), &tamanho,
                                                 LIBSSH2_KNOWNHOST_FILE_OPENSSH);
            if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
                // Grows to four times the current size, or to tamanho + 1 if that is larger, then
                // writes the line once more.
                linha.resize(std::max(linha.size() * 4, tamanho + 1));
                rc = libssh2_knownhost_writeline(h_, atual, linha.data(), linha.size(), &tamanho,
                                                 LIBSSH2_KNOWNHOST_FILE_OPENSSH);
            }
            // An entry whose line still cannot be written is left out of the text.
            if (rc == 0) {
                saida.append(linha.data(), static_cast<qsizetype>(tamanho));
            }
            anterior = atual;
        }
        return saida;
    }

private:
    LIBSSH2_KNOWNHOSTS* h_;
};

// The key-exchange names of the host-key methods for a recorded key kind.
const char* MetodosDoTipo(int typemask) {
    // Only the key-kind bits of the mask count. Any other kind gives nullptr, which
    // RecordedHostKeyMethods skips.
    switch (typemask & LIBSSH2_KNOWNHOST_KEY_MASK) {
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA:
        return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS:
        return "ssh-dss";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256:
        return "ecdsa-sha2-nistp256";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384:
        return "ecdsa-sha2-nistp384";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521:
        return "ecdsa-sha2-nistp521";
    case LIBSSH2_KNOWNHOST_KEY_ED25519:
        return "ssh-ed25519";
    default:
        return nullptr;
    }
}

// Writes the file through a temporary one beside it, readable by its owner only.
void Grava(const QString& path, const QByteArray& conteudo) {
    const QFileInfo info(path);
    // A folder that cannot be made shows up as the open failure below.
    QDir().mkpath(info.absolutePath());
    const QByteArray destino = QFile::encodeName(info.absoluteFilePath());
    // The pid in the temporary name keeps two processes writing the same file from sharing one
    // temporary; the mutex covers only this process.
    const QByteArray temporario = destino + ".tmp" + QByteArray::number(::getpid());
    // Removes the temporary file and raises with the system's error text, so code after a call to
    // it does not run.
    const auto falha = [&](int erro) {
        ::unlink(temporario.constData());
        throw ESSH2Exception(
            QStringLiteral("O arquivo de chaves dos servidores %1 não pôde ser gravado: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(erro))));
    };
    const int fd = ::open(temporario.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        falha(errno);
    }
    ::fchmod(fd, 0600);
    qsizetype escrito = 0;
    while (escrito < conteudo.size()) {
        const ssize_t n = ::write(fd, conteudo.constData() + escrito,
                                  static_cast<std::size_t>(conteudo.size() - escrito));
        if (n < 0) {
            // An interrupted write is retried from the same offset.
            if (errno == EINTR) {
                continue;
            }
            const int erro = errno;
            ::close(fd);
            falha(erro);
        }
        escrito += n;
    }
    // The data is flushed before the rename makes it visible under the real name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        falha(errno);
    }
    // rename replaces the old file in one step, so a reader sees either the whole old file or the
    // whole new one.
    if (::rename(temporario.constData(), destino.constData()) != 0) {
        falha(errno);
    }
}

} // namespace

QString KnownHostsFile::HostName(const QString& host, quint16 port) {
    // Port 22 gives the bare host. Any other port gives the bracketed form: "srv" on 2222 gives
    // "[srv]:2222".
    return port == 22 ? host : QStringLiteral("[%1]:%2").arg(host).arg(port);
}

IHashManager::Comparison KnownHostsFile::CheckHostKey(LIBSSH2_SESSION* session, const QString& host,
                                                      quint16 port, const QByteArray& key,
                                                      int keyType) {
    std::lock_guard<std::mutex> l(arquivoLock);
    // The file is reloaded on each check, so keys stored meanwhile by another call or process are
    // seen.
    const Lista lista(session, path_);
    const QByteArray nome = HostName(host, port).toUtf8();
    // nullptr: only the verdict is needed, not the matching entry.
    switch (lista.check(nome, key, keyType, nullptr)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
        return Comparison::Match;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        return Comparison::Mismatch;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        // A known server showing a kind of key never recorded for it is not a new server.
        return lista.doNome(nome).empty() ? Comparison::NotFound : Comparison::Mismatch;
    // LIBSSH2_KNOWNHOST_CHECK_FAILURE and any unexpected value raise, so no verdict is guessed.
    default:
        throw ESSH2Exception(QStringLiteral("Não foi possível verificar a chave do servidor %1.")
                                 .arg(HostName(host, port)));
    }
}

// Builds a comma-separated list of method names for the kinds recorded under this host and port,
// in file order and without repeats. A host with nothing recorded gives an empty array. For
// example, an RSA entry plus an ed25519 entry give
// "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519".
QByteArray KnownHostsFile::RecordedHostKeyMethods(LIBSSH2_SESSION* session, const QString& host,
                                                  quint16 port) {
    std::lock_guard<std::mutex> l(arquivoLock);
    const Lista lista(session, path_);
    QByteArrayList metodos;
    for (const libssh2_knownhost* k : lista.doNome(HostName(host, port).toUtf8())) {
        const char* m = MetodosDoTipo(k->typemask);
        // Two entries of one kind would add the same string twice; contains keeps it once.
        if (m != nullptr && !metodos.contains(m)) {
            metodos.append(m);
        }
    }
    return metodos.join(',');
}

void KnownHostsFile::StoreHostKey(LIBSSH2_SESSION* session, const QString& host, quint16 port,
                                  const QByteArray& key, int keyType) {
    std::lock_guard<std::mutex> l(arquivoLock);
    const Lista lista(session, path_);
    const QByteArray nome = HostName(host, port).toUtf8();
    // The entries were collected before any deletion. Removing all of them, whatever their kind,
    // leaves the new key as the host's only entry.
    for (libssh2_knownhost* antiga : lista.doNome(nome)) {
        libssh2_knownhost_del(lista.get(), antiga);
    }
    // The key is stored raw with no comment, under the plain, unhashed name.
    if (libssh2_knownhost_addc(lista.get(), nome.constData(), nullptr, key.constData(),
                               static_cast<std::size_t>(key.size()), nullptr, 0,
                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                   TipoChave(keyType),
                               nullptr) != 0) {
        throw ESSH2Exception(QStringLiteral("A chave do servidor %1 não pôde ser guardada.")
                                 .arg(HostName(host, port)));
    }
    // Reached only after a successful add. The file is rewritten from the whole collection, so
    // other hosts' entries are kept.
    Grava(path_, lista.texto());
}

} // namespace backupov
