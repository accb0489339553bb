#include "platform/SingleInstanceLock.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using backupov::platform::SingleInstanceLock;

namespace {

const QString LockName = QStringLiteral("#BackupIniciado#");

// What an attempt at the lock saw: 'H' held, 'E' existed, 'X' error.
char attempt(SingleInstanceLock& lock) {
    if (lock.acquire()) {
        return 'H';
    }
    return lock.alreadyExisted() ? 'E' : 'X';
}

struct Child {
    pid_t pid = -1;
    char seen = 0;
};

// Forks a process that tries the lock and reports what it saw; with stay, it then keeps
// whatever it got until it is killed.
Child tryInChild(const QString& folder, bool stay) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        SingleInstanceLock lock(folder, LockName);
        const char seen = attempt(lock);
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &seen, 1);
        while (stay) {
            ::pause();
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    Child child{pid, 0};
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &child.seen, 1) != 1) {
        child.seen = 0;
    }
    ::close(fds[0]);
    if (!stay) {
        ::waitpid(pid, nullptr, 0);
    }
    return child;
}

void killChild(const Child& child) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
}

} // namespace

TEST(SingleInstanceLock, HeldByAnotherProcessUntilThatProcessIsKilled) {
    const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
    const Child holder = tryInChild(folder, true);
    ASSERT_EQ(holder.seen, 'H');

    SingleInstanceLock mine(folder, LockName);
    EXPECT_FALSE(mine.acquire());
    EXPECT_TRUE(mine.alreadyExisted());
    EXPECT_FALSE(mine.isHeld());

    killChild(holder); // kill -9: no chance to release
    EXPECT_TRUE(mine.acquire());
    EXPECT_FALSE(mine.alreadyExisted());
    EXPECT_TRUE(mine.isHeld());
    EXPECT_EQ(tryInChild(folder, false).seen, 'E');
}

TEST(SingleInstanceLock, ReleasingOrDestroyingTheHolderFreesTheName) {
    const struct {
        const char* how;
        std::function<void(std::unique_ptr<SingleInstanceLock>&)> letGo;
    } cases[] = {
        {"release", [](std::unique_ptr<SingleInstanceLock>& lock) { lock->release(); }},
        {"destroy", [](std::unique_ptr<SingleInstanceLock>& lock) { lock.reset(); }},
    };
    for (const auto& c : cases) {
        const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
        auto mine = std::make_unique<SingleInstanceLock>(folder, LockName);
        ASSERT_TRUE(mine->acquire()) << c.how;
        EXPECT_TRUE(mine->acquire()) << c.how << ": acquiring again while held";
        EXPECT_EQ(tryInChild(folder, false).seen, 'E') << c.how;
        c.letGo(mine);
        EXPECT_EQ(tryInChild(folder, false).seen, 'H') << c.how;
    }
}

TEST(SingleInstanceLock, SecondObjectOfTheSameProcessSeesTheNameExisting) {
    const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
    SingleInstanceLock first(folder, LockName);
    SingleInstanceLock second(folder, LockName);
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(attempt(second), 'E');
    first.release();
    EXPECT_EQ(attempt(second), 'H');
}

TEST(SingleInstanceLock, ProgramsStartedByTheHolderDoNotKeepTheLock) {
    const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
    SingleInstanceLock mine(folder, LockName);
    ASSERT_TRUE(mine.acquire());
    QProcess program;
    program.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(program.waitForStarted());
    mine.release();
    EXPECT_EQ(tryInChild(folder, false).seen, 'H');
    program.kill();
    program.waitForFinished();
}

TEST(SingleInstanceLock, NamesBecomeDistinctFilesInTheFolder) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"#BackupIniciado#", "%23BackupIniciado%23.lock"},
        {"a/b", "a%2Fb.lock"},
        {"_a", "_a.lock"},
        {"%23a", "%2523a.lock"},
        {"..", "...lock"},
        {"Ação", "A%C3%A7%C3%A3o.lock"},
    };
    const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
    std::vector<std::unique_ptr<SingleInstanceLock>> held;
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(SingleInstanceLock::safeFileName(name), QString::fromUtf8(c.file)) << c.name;
        held.push_back(std::make_unique<SingleInstanceLock>(folder, name));
        EXPECT_TRUE(held.back()->acquire())
            << c.name << ": " << held.back()->errorString().toStdString();
        EXPECT_TRUE(QFileInfo(folder + QLatin1Char('/') + QString::fromUtf8(c.file)).isFile())
            << c.name;
    }
}

TEST(SingleInstanceLock, LockFileThatCannotBeOpenedIsAnErrorNotAnotherInstance) {
    const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
    backupov::test::writeFile(folder + QStringLiteral("/plainfile"), "x");
    SingleInstanceLock lock(folder + QStringLiteral("/plainfile"), LockName);
    EXPECT_FALSE(lock.acquire());
    EXPECT_FALSE(lock.alreadyExisted());
    EXPECT_FALSE(lock.errorString().isEmpty());
}

namespace {

// A folder given to another account (nobody), with the given mode.
QString pastaDeOutraConta(const QString& caminho, mode_t modo) {
    QDir().mkpath(caminho);
    const QByteArray nome = QFile::encodeName(caminho);
    EXPECT_EQ(::chown(nome.constData(), 65534, 65534), 0);
    EXPECT_EQ(::chmod(nome.constData(), modo), 0);
    return caminho;
}

mode_t modo(const QString& caminho) {
    struct stat st {};
    ::lstat(QFile::encodeName(caminho).constData(), &st);
    return st.st_mode & 07777;
}

} // namespace

// The lock's folder is one no other account can write, so no other account can take the
// lock's name or block it with a file of its own.
TEST(SingleInstanceLockFolder, OnlyAFolderThisAccountAloneCanWriteIsUsed) {
    ASSERT_EQ(::geteuid(), 0U) << "needs root to give folders to another account";
    const mode_t umaskAntes = ::umask(0);
    const QString base = backupov::test::scratchDir(QStringLiteral("lock-folder"));
    const QString reserva = base + QStringLiteral("/programa");
    QDir().mkpath(reserva);
    const QString minha = base + QStringLiteral("/minha");
    QDir().mkpath(minha);
    ::chmod(QFile::encodeName(minha).constData(), 0700);
    const QString frouxa = base + QStringLiteral("/frouxa");
    QDir().mkpath(frouxa);
    ::chmod(QFile::encodeName(frouxa).constData(), 0777);
    const QString link = base + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(minha, link));

    const struct {
        const char* caso;
        QString xdg;
        QString privada;
        QString esperada;
        bool avisa;
    } casos[] = {
        {"the session's own run-time folder", minha, base + QStringLiteral("/nova1"), minha, false},
        {"a run-time folder of another account", pastaDeOutraConta(base + "/xdg-alheia", 0700),
         base + QStringLiteral("/nova2"), base + QStringLiteral("/nova2"), false},
        {"a missing folder, made 0700 under umask 0", QString(), base + QStringLiteral("/nova3"),
         base + QStringLiteral("/nova3"), false},
        {"our folder left open to others is closed", QString(), frouxa, frouxa, false},
        {"pre-created by another account", QString(),
         pastaDeOutraConta(base + QStringLiteral("/alheia"), 0777), reserva, true},
        {"a link", QString(), link, reserva, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        QString motivo;
        EXPECT_EQ(
            SingleInstanceLock::runtimeFolder(c.xdg, c.privada, reserva, &motivo).toStdString(),
            c.esperada.toStdString());
        EXPECT_EQ(!motivo.isEmpty(), c.avisa) << motivo.toStdString();
        if (c.esperada != reserva && c.esperada != c.xdg) {
            EXPECT_EQ(modo(c.esperada), 0700U);
        }
    }
    ::umask(umaskAntes);
}
