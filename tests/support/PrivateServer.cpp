#include "support/PrivateServer.h"

#include "support/TestEnv.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <stdexcept>

namespace backupov::test {

namespace {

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

} // namespace

PrivateServer::PrivateServer(QString name, int portOffset, QString account)
    : name_(std::move(name)), account_(std::move(account)) {
    port_ = intSetting(section(name_), QStringLiteral("Porta")) + portOffset;
    root_ = scratchDir(QStringLiteral("private-") + name_);
    settings_ = root_ + QStringLiteral("/test-settings.ini");
    writeFile(settings_, movePorts(readFile(QStringLiteral(BACKUPOV_TEST_SETTINGS)), portOffset));
}

PrivateServer::~PrivateServer() {
    try {
        stop();
    } catch (const std::exception&) {
    }
}

void PrivateServer::run(const QString& command) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BACKUPOV_TEST_ROOT"), root_);
    env.insert(QStringLiteral("BACKUPOV_TEST_SETTINGS"), settings_);
    if (!account_.isEmpty()) {
        env.insert(QStringLiteral("BACKUPOV_FIREBIRD_ACCOUNT"), account_);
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

} // namespace backupov::test
