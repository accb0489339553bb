/*
 * Test helpers: settings come from the test ini, loaded once on first use, and scratch folders sit
 * under a run root that the environment can override. Firebird connection values are built from
 * those settings, and the file helpers write, read and wait for a file's size to settle. A missing
 * or malformed setting throws, which ends the calling test.
 */
#include "support/TestEnv.h"

#include "common/IniFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#ifndef BACKUPOV_TEST_SETTINGS
#error "BACKUPOV_TEST_SETTINGS must name tests/harness/test-settings.ini"
#endif
#ifndef BACKUPOV_TEST_ROOT_DEFAULT
#error "BACKUPOV_TEST_ROOT_DEFAULT must name the default scratch folder"
#endif

namespace backupov::test {

namespace {

// The function-local static loads the ini once, and every later setting lookup shares it.
const IniFile& settingsFile() {
    static const IniFile ini = IniFile::load(QStringLiteral(BACKUPOV_TEST_SETTINGS));
    return ini;
}

} // namespace

QString testRoot() {
    const QString env = qEnvironmentVariable("BACKUPOV_TEST_ROOT");
    return env.isEmpty() ? QStringLiteral(BACKUPOV_TEST_ROOT_DEFAULT) : env;
}

QString setting(const QString& section, const QString& key) {
    const auto v = settingsFile().value(section, key);
    if (!v) {
        throw std::runtime_error(
            QStringLiteral("test-settings.ini: falta [%1] %2").arg(section, key).toStdString());
    }
    return *v;
}

int intSetting(const QString& section, const QString& key) {
    bool ok = false;
    // This throws both when the key is missing (inside setting) and when the text is not an
    // integer, such as "30x".
    const int n = setting(section, key).toInt(&ok);
    if (!ok) {
        throw std::runtime_error(QStringLiteral("test-settings.ini: [%1] %2 não é número")
                                     .arg(section, key)
                                     .toStdString());
    }
    return n;
}

QString scratchDir(const QString& name) {
    // The folder name is name + '-' + the first 12 hex digits of a new UUID, for example
    // work/proxy-ftp-3f2a9c01b7de. mkpath also creates the root and work levels.
    const QString dir = testRoot() + QStringLiteral("/work/") + name + QLatin1Char('-') +
                        QUuid::createUuid().toString(QUuid::Id128).left(12);
    if (!QDir().mkpath(dir)) {
        throw std::runtime_error(("cannot create " + dir).toStdString());
    }
    return dir;
}

QString firebirdUser() {
    return setting(QStringLiteral("Firebird"), QStringLiteral("Usuario"));
}

QString firebirdPassword() {
    return setting(QStringLiteral("Firebird"), QStringLiteral("Senha"));
}

QString firebirdLocation(const QString& path) {
    return setting(QStringLiteral("Firebird"), QStringLiteral("Host")) + QLatin1Char('/') +
           setting(QStringLiteral("Firebird"), QStringLiteral("Porta")) + QLatin1Char(':') + path;
}

db::FbConnectParams firebirdParams(const QString& location) {
    db::FbConnectParams p;
    p.location = location;
    p.user = firebirdUser();
    p.password = firebirdPassword();
    return p;
}

void writeFile(const QString& path, const QByteArray& content) {
    // The result of mkpath is not checked, so a folder that could not be made shows up as the open
    // failure below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
        throw std::runtime_error(("cannot write " + path).toStdString());
    }
}

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

qint64 stableFileSize(const QString& path) {
    // The start value -2 can never match a poll, since a poll gives a size or -1, so the first
    // poll does not count as unchanged. Three equal polls 100 ms apart end the loop. After 10 s,
    // the last size seen is returned even if it was still changing.
    qint64 antes = -2;
    int iguais = 0;
    QElapsedTimer relogio;
    relogio.start();
    while (iguais < 3 && relogio.elapsed() < 10000) {
        QThread::msleep(100);
        const QFileInfo info(path);
        const qint64 agora = info.exists() ? info.size() : -1;
        iguais = agora == antes ? iguais + 1 : 0;
        antes = agora;
    }
    return antes;
}

QString shippedSetting(const QString& section, const QString& key) {
    static const IniFile ini =
        IniFile::load(QStringLiteral(BACKUPOV_SOURCE_DIR "/config/backup-ov.ini"));
    // Unlike setting, a missing key gives an empty string instead of throwing.
    return ini.value(section, key, QString());
}

quint16 portaFechada() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind take a free port chosen by the kernel, and getsockname reads it
    // back. The socket is closed without ever listening, so connections to that port are refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

} // namespace backupov::test
