#include "platform/Processes.h"

#include "platform/HostIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace backupov {

namespace {

// Both texts equal when ASCII letters are compared without case (other characters as
// they are).
bool iguaisSemCaixaAscii(const QString& a, const QString& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= u'a' && x <= u'z') {
            x = static_cast<char16_t>(x - u'a' + u'A');
        }
        if (y >= u'a' && y <= u'z') {
            y = static_cast<char16_t>(y - u'a' + u'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

bool MaquinaLocal(const QString& maquina) {
    return maquina.isEmpty() || iguaisSemCaixaAscii(maquina, ComputadorLocal()) ||
           iguaisSemCaixaAscii(maquina, platform::HostIdentity::computerName());
}

QString ComputadorLocal() {
    return platform::HostIdentity::limitComputerName(platform::HostIdentity::computerName());
}

bool EncerrarProcesso(const QString& nomeOuCaminho) {
    if (nomeOuCaminho.isEmpty()) {
        return false;
    }
    const bool porCaminho = nomeOuCaminho.contains(QLatin1Char('/'));
    const QString procurado = porCaminho ? QDir::cleanPath(nomeOuCaminho) : nomeOuCaminho;
    const QString proprio = QString::number(QCoreApplication::applicationPid());
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    bool encerrou = false;
    for (const QString& pid : pids) {
        bool numero = false;
        const long valor = pid.toLong(&numero);
        if (!numero || valor <= 0 || pid == proprio) {
            continue;
        }
        // The executable's path; unreadable for other users' processes without the right.
        QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        if (exe.isEmpty()) {
            continue;
        }
        if (exe.endsWith(QLatin1String(" (deleted)"))) {
            exe.chop(10);
        }
        const QString comparado = porCaminho ? exe : exe.mid(exe.lastIndexOf(QLatin1Char('/')) + 1);
        if (iguaisSemCaixaAscii(comparado, procurado) &&
            ::kill(static_cast<pid_t>(valor), SIGKILL) == 0) {
            encerrou = true;
        }
    }
    return encerrou;
}

} // namespace backupov
