/*
 * Sets up and drives a test-owned copy of one harness service. The constructor claims a block of
 * ports, copies the test settings with every port moved by the claimed offset, and gives the
 * instance a scratch root of its own. Each lifecycle call runs the harness's services script with
 * that root and settings in its environment. The destructor thaws a frozen server, stops it and
 * removes the port claims.
 */
#include "support/PrivateServer.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace backupov::test {

namespace {

// Maps a harness service name to its section in the settings file; any other name throws.
QString section(const QString& name) {
    if (name == QLatin1String("firebird")) {
        return QStringLiteral("Firebird");
    }
    if (name == QLatin1String("mariadb")) {
        return QStringLiteral("MariaDB");
    }
    if (name == QLatin1String("sshd")) {
        return QStringLiteral("Sftp");
    }
    if (name == QLatin1String("ftp")) {
        return QStringLiteral("Ftp");
    }
    throw std::invalid_argument("no such harness service: " + name.toStdString());
}

// The settings text with every port of the file moved by `offset`.
QString movePorts(QString text, int offset) {
    // Matches whole Porta=, PassivaInicio= or PassivaFim= lines holding a number; text between
    // matches is copied unchanged. Example: Porta=3050 with offset 140 becomes Porta=3190.
    static const QRegularExpression porta(
        QStringLiteral("^(Porta|PassivaInicio|PassivaFim)=(\\d+)\\s*$"),
        QRegularExpression::MultilineOption);
    QString out;
    qsizetype last = 0;
    auto it = porta.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += m.captured(1) + QLatin1Char('=') + QString::number(m.captured(2).toInt() + offset);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

// The ports a server of `name` listens on (FTP: also its passive range).
std::vector<int> portsOf(const QString& name) {
    // FTP's list also holds every port from PassivaInicio to PassivaFim inclusive, since those
    // move with the offset too.
    const QString s = section(name);
    std::vector<int> ports{intSetting(s, QStringLiteral("Porta"))};
    if (name == QLatin1String("ftp")) {
        for (int p = intSetting(s, QStringLiteral("PassivaInicio"));
             p <= intSetting(s, QStringLiteral("PassivaFim")); ++p) {
            ports.push_back(p);
        }
    }
    return ports;
}

} // namespace

// Tests run in parallel, each in a process of its own: a port is claimed by creating its
// file in the run's scratch root (O_EXCL), so two private servers never share one.
int PrivateServer::claimPorts(int preferred) {
    const QString dir = testRoot() + QStringLiteral("/private-ports");
    QDir().mkpath(dir);
    const std::vector<int> ports = portsOf(name_);
    // Tries up to 25 offsets, 40 apart: preferred 100 tries 100, 140, …, 1060. An offset counts
    // only when the file for every one of its ports is created; a partial set is removed before
    // the next try.
    for (int offset = preferred; offset < preferred + 40 * 25; offset += 40) {
        std::vector<QString> taken;
        bool all = true;
        for (const int p : ports) {
            const QString file = dir + QLatin1Char('/') + QString::number(p + offset);
            // O_EXCL makes creation fail when the file already exists, so only the first process
            // to create it owns the port; the file is closed at once, since its existence is the
            // claim.
            const int fd = ::open(QFile::encodeName(file).constData(),
                                  O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) {
                all = false;
                break;
            }
            ::close(fd);
            taken.push_back(file);
        }
        if (all) {
            claimed_ = std::move(taken);
            return offset;
        }
        for (const QString& file : taken) {
            QFile::remove(file);
        }
    }
    throw std::runtime_error("no free ports for a private " + name_.toStdString());
}

PrivateServer::PrivateServer(QString name, int portOffset, QString account)
    : name_(std::move(name)), account_(std::move(account)) {
    // Claiming comes first because it decides the offset that both port_ and the copied settings
    // use.
    portOffset = claimPorts(portOffset);
    port_ = intSetting(section(name_), QStringLiteral("Porta")) + portOffset;
    root_ = scratchDir(QStringLiteral("private-") + name_);
    settings_ = root_ + QStringLiteral("/test-settings.ini");
    writeFile(settings_, movePorts(readFile(QStringLiteral(BACKUPOV_TEST_SETTINGS)), portOffset));
}

PrivateServer::~PrivateServer() {
    try {
        if (frozen_) {
            thaw(); // a stopped process would sit out the TERM
        }
        stop();
    } catch (const std::exception&) {
    }
    // Claims are removed even when stopping the server threw.
    for (const QString& file : claimed_) {
        QFile::remove(file);
    }
}

// The script gets this instance's root and settings instead of the shared ones; the account and
// preload variables are set only when non-empty. Output is merged so a failure's message carries
// both streams; a run over 180 s, a crash or a non-zero exit throws.
void PrivateServer::run(const QString& command) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BACKUPOV_TEST_ROOT"), root_);
    env.insert(QStringLiteral("BACKUPOV_TEST_SETTINGS"), settings_);
    if (!account_.isEmpty()) {
        env.insert(QStringLiteral("BACKUPOV_FIREBIRD_ACCOUNT"), account_);
    }
    if (!preload_.isEmpty()) {
        env.insert(QStringLiteral("BACKUPOV_FIREBIRD_PRELOAD"), preload_);
    }
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(BACKUPOV_SOURCE_DIR "/tests/harness/services"), {command, name_});
    if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        throw std::runtime_error(QStringLiteral("services %1 %2 failed: %3")
                                     .arg(command, name_, QString::fromUtf8(p.readAll()))
                                     .toStdString());
    }
}

void PrivateServer::start() {
    run(QStringLiteral("start"));
}

void PrivateServer::stop() {
    run(QStringLiteral("stop"));
}

void PrivateServer::kill() {
    run(QStringLiteral("kill"));
}

// frozen_ changes only after the command succeeded, so the destructor thaws only a server that was
// frozen.
void PrivateServer::freeze() {
    run(QStringLiteral("freeze"));
    frozen_ = true;
}

void PrivateServer::thaw() {
    run(QStringLiteral("thaw"));
    frozen_ = false;
}

} // namespace backupov::test
