#pragma once

// EnviosRetomaveis: the record of the puts that may go on where a cut left them, one small
// JSON file in the program folder ("envios_retomaveis.json", mode 0600, written whole
// through a temporary file and a rename). Each entry names the put (the server, the remote
// folder and the final name) and the local file as it was when the put began: its path,
// size, modification time and MD5. A session (ServidorRemoto::setRetomada) writes the
// entry before its first byte goes out and drops it once the file arrived; the next put of
// the same file to the same place finds it and, when the local file is still that one,
// goes on from the piece the server holds.
//
// Entries whose local file is gone are dropped whenever the file is written. A file that
// cannot be read (missing, damaged, not a regular file) counts as an empty record: a put
// then starts from the first byte, never from a guess. Thread-safe; every call reads the
// file again, so two sessions of one process may share it.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace backupov {

// One put that may be resumed.
struct EnvioRetomavel {
    QString servidor;     // kind, account, host and port ("sftp://user@host:22")
    QString pasta;        // the remote folder
    QString nome;         // the final remote name
    QString arquivoLocal; // absolute path of the local file
    qint64 tamanho = 0;
    qint64 modificadoEmMs = 0; // modification time, ms since the epoch
    QByteArray md5;            // hex, of the whole local file

    // The same local file, as far as size and time tell (the hash is compared apart).
    bool mesmoArquivo(qint64 outroTamanho, qint64 outroModificadoEmMs) const {
        return tamanho == outroTamanho && modificadoEmMs == outroModificadoEmMs;
    }
};

class EnviosRetomaveis {
public:
    explicit EnviosRetomaveis(QString arquivo);

    const QString& arquivo() const { return arquivo_; }

    // The entry of the put of `nome` in `pasta` of `servidor`, when there is one.
    std::optional<EnvioRetomavel> procura(const QString& servidor, const QString& pasta,
                                          const QString& nome) const;
    // Writes `envio`, replacing the entry of the same put. Raises std::runtime_error when
    // the file cannot be written.
    void grava(const EnvioRetomavel& envio);
    // Drops the entry of that put; nothing when there is none. Never raises (a file that
    // cannot be written keeps an entry the next put checks anyway).
    void remove(const QString& servidor, const QString& pasta, const QString& nome);
    // The final names of the entries in `pasta` of `servidor` whose local file still
    // exists: puts another attempt may go on with.
    QStringList pendentes(const QString& servidor, const QString& pasta) const;

private:
    QString arquivo_;
};

// MD5 of the whole file, hex; empty when it cannot be read.
QByteArray Md5DoArquivo(const QString& caminho);

} // namespace backupov
