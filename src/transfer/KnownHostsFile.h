#pragma once

// The store of the SFTP servers' host keys: a known_hosts file in OpenSSH's format,
// read and written with libssh2's known-host calls. Host and port are written as OpenSSH
// writes them ("host" for port 22, "[host]:port" otherwise), and a key is compared only
// with the stored keys of its own kind for exactly that name. The file is rewritten
// whole (through a temporary file in the same folder) with mode 0600.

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
    // Replaces the stored keys of that kind for host and port with `key`.
    void StoreHostKey(LIBSSH2_SESSION* session, const QString& host, quint16 port,
                      const QByteArray& key, int keyType) override;

    // The name a key is filed under.
    static QString HostName(const QString& host, quint16 port);

private:
    QString path_;
};

} // namespace backupov
