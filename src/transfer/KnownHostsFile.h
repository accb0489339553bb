#pragma once

// The store of the SFTP servers' host keys: a known_hosts file in OpenSSH's format,
// read and written with libssh2's known-host calls. Host and port are written as OpenSSH
// writes them ("host" for port 22, "[host]:port" otherwise). A server with recorded keys
// is asked for keys of the recorded kinds only, and a key it shows is compared with the
// recorded keys for exactly that name: a key of its kind that differs, or a key of a kind
// never recorded for a host that has keys, is a changed key. The file is rewritten whole
// (through a temporary file in the same folder) with mode 0600.

#include "transfer/SshSession.h"

#include <QString>

namespace backupov {

class KnownHostsFile : public IHashManager {
public:
    explicit KnownHostsFile(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }

    // A missing file holds nothing; an unreadable one raises.
    Comparison CheckHostKey(LIBSSH2_SESSION* session, const QString& host, quint16 port,
                            const QByteArray& key, int keyType) override;
    // Replaces the stored keys for host and port (of every kind) with `key`.
    void StoreHostKey(LIBSSH2_SESSION* session, const QString& host, quint16 port,
                      const QByteArray& key, int keyType) override;
    QByteArray RecordedHostKeyMethods(LIBSSH2_SESSION* session, const QString& host,
                                      quint16 port) override;

    // The name a key is filed under.
    static QString HostName(const QString& host, quint16 port);

private:
    QString path_;
};

} // namespace backupov
