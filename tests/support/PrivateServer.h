#pragma once

// A server of the harness's kinds (firebird, mariadb, sshd, ftp) that one test owns: its
// own scratch root and a copy of the test settings with its own ports, so the test may
// stop it, crash it (SIGKILL) and start it again without touching the servers every other
// test shares. Needs root, like the harness. The instance is stopped when the object goes.

#include <QString>
#include <vector>

namespace backupov::test {

class PrivateServer {
public:
    // `name`: the harness's service name. The ports are the shared server's plus an
    // offset: `portOffset`, or the next one up (in steps of 40) whose ports no other
    // private server of this run holds (the FTP passive range moves along). `account`: for
    // firebird, the account the server runs as (a site's server runs as "firebird"); empty: root,
    // like the harness.
    explicit PrivateServer(QString name, int portOffset = 100, QString account = {});
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // For firebird: a library the server is started with (LD_PRELOAD), from the next start.
    void setPreload(const QString& library) { preload_ = library; }

    // Each returns once the harness's command succeeded; throws with its output when not.
    // start() comes back when a real login works; the data of earlier runs stays.
    void start();
    void stop();
    void kill();
    // SIGSTOP / SIGCONT to every process of the server: a server that hangs, whose port
    // still takes connections that nothing answers.
    void freeze();
    void thaw();

    int port() const { return port_; }
    // The root and settings file, for `services env` style lookups.
    const QString& root() const { return root_; }
    const QString& settings() const { return settings_; }

private:
    void run(const QString& command);
    int claimPorts(int preferred);

    QString name_;
    QString root_;
    QString settings_;
    QString account_;
    QString preload_;
    int port_ = 0;
    bool frozen_ = false;
    std::vector<QString> claimed_;
};

} // namespace backupov::test
