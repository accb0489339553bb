/*
 * Tests a per-folder named lock that one holder at a time may take. Helper children are forked to
 * try the lock, optionally as another account, and each reports what it saw as one byte through a
 * pipe. The parent compares that byte with its own attempts. The cases cover a holder killed with
 * SIGKILL, release against destruction, two objects in one process, and programs the holder
 * starts. Further cases cover how names map to files and an unopenable folder. The root-only cases
 * cover the lock file's owner and mode, and refusal of files the lock did not create.
 */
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

// The '#' characters are percent-encoded in the file name, as the name table below shows.
const QString LockName = QStringLiteral("#BackupIniciado#");

// What an attempt at the lock saw: 'H' held, 'E' existed, 'X' error.
char attempt(SingleInstanceLock& lock) {
    if (lock.acquire()) {
        return 'H';
    }
    // alreadyExisted is read only after a failed acquire, so 'E' means contention and 'X' any
    // other failure.
    return lock.alreadyExisted() ? 'E' : 'X';
}

// pid -1 with seen 0 means no child was made, which is what tryInChild returns when pipe fails;
// seen 0 alone means no report arrived.
struct Child {
    pid_t pid = -1;
    char seen = 0;
};

// Forks a process that tries the lock and reports what it saw; with stay, it then keeps
// whatever it got until it is killed. With `uid`, the process runs as that account.
Child tryInChild(const QString& folder, bool stay, uid_t uid = static_cast<uid_t>(-1)) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is set before the user because after setuid the process can no longer change
        // its group; the uid doubles as the gid.
        if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(1);
        }
        SingleInstanceLock lock(folder, LockName);
        const char seen = attempt(lock);
        // A single byte is written, and the parent reads exactly one.
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &seen, 1);
        // A staying child keeps whatever it got until a signal kills it; pause only returns after
        // a handled signal, so it loops.
        while (stay) {
            ::pause();
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    Child child{pid, 0};
    pollfd p{fds[0], POLLIN, 0};
    // A report that does not arrive within 10 s leaves seen at 0, and a failed read resets it to
    // 0.
    if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &child.seen, 1) != 1) {
        child.seen = 0;
    }
    ::close(fds[0]);
    // A non-staying child is reaped here, so it has exited before the caller's next attempt.
    if (!stay) {
        ::waitpid(pid, nullptr, 0);
    }
    return child;
}

// The child is reaped after SIGKILL, so it is gone before the lock is tried again.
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

    // Because SIGKILL gives the holder no chance to release, the acquire below only succeeds if
    // the holder's death alone frees the name.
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
        // Acquiring again while already held still returns true.
        EXPECT_TRUE(mine->acquire()) << c.how << ": acquiring again while held";
        EXPECT_EQ(tryInChild(folder, false).seen, 'E') << c.how;
        c.letGo(mine);
        EXPECT_EQ(tryInChild(folder, false).seen, 'H') << c.how;
    }
}

// Even inside one process, the name is held per object, not per process.
TEST(SingleInstanceLock, SecondObjectOfTheSameProcessSeesTheNameExisting) {
    const QString folder = backupov::test::scratchDir(QStringLiteral("lock"));
    SingleInstanceLock first(folder, LockName);
    SingleInstanceLock second(folder, LockName);
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(attempt(second), 'E');
    first.release();
    EXPECT_EQ(attempt(second), 'H');
}

// The sleep program starts while the lock is held and outlives the release; if it kept the lock,
// the child below would see 'E'.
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

// '%' is escaped too ("%23a" becomes "%2523a"), so it cannot collide with "#a"; ".." becomes an
// ordinary file name, and non-ASCII text is escaped byte by byte as UTF-8.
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
    // All locks stay held, so each acquire also shows that its file differs from the earlier ones.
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
    // The folder given is a regular file, so no lock file can be made inside it; this must report
    // an error rather than 'E'.
    SingleInstanceLock lock(folder + QStringLiteral("/plainfile"), LockName);
    EXPECT_FALSE(lock.acquire());
    EXPECT_FALSE(lock.alreadyExisted());
    EXPECT_FALSE(lock.errorString().isEmpty());
}

namespace {

constexpr uid_t Ninguem = 65534; // nobody
// A third account with no claim on the folder.
constexpr uid_t Terceira = 65533;

// A folder outside the run's scratch folder (which other accounts cannot enter), removed at
// the end of the test.
struct PastaForaDoTeste {
    // mkdtemp makes the folder 0700; 0711 lets the other accounts pass through to the subfolders
    // without listing them.
    PastaForaDoTeste() {
        QByteArray modelo = "/tmp/bkpov-trava-XXXXXX";
        caminho = QFile::decodeName(::mkdtemp(modelo.data()));
        ::chmod(modelo.constData(), 0711);
    }
    ~PastaForaDoTeste() { QDir(caminho).removeRecursively(); }
    // A folder inside, given to `uid` with `modo`.
    QString daConta(const QString& nome, uid_t uid, mode_t modo) const {
        const QString pasta = caminho + QLatin1Char('/') + nome;
        QDir().mkpath(pasta);
        // The folder's group is set to the same number as the account.
        EXPECT_EQ(::chown(QFile::encodeName(pasta).constData(), uid, uid), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(pasta).constData(), modo), 0);
        return pasta;
    }
    QString caminho;
};

// lstat describes a link itself rather than its target; if lstat fails, the struct stays zeroed.
struct stat estado(const QString& caminho) {
    struct stat st {};
    ::lstat(QFile::encodeName(caminho).constData(), &st);
    return st;
}

} // namespace

// The lock of a program folder is a file in that folder, so every process of that folder
// finds it whatever its environment. When root and the folder's own account (the service's)
// share the folder, the lock file is that account's, 0600 whatever the umask: both take it,
// in turn, and no other account can open it.
TEST(SingleInstanceLockFile, RootAndTheFoldersAccountShareItAndNoOtherAccountCan) {
    ASSERT_EQ(::geteuid(), 0U) << "needs root to act as other accounts";
    // A zero umask makes the 0600 check below show the mode the lock sets itself; the old umask is
    // put back at the end.
    const mode_t umaskAntes = ::umask(0);
    const PastaForaDoTeste base;
    // A 0700 folder owned by nobody can be entered only by that account and by root.
    const QString programa = base.daConta(QStringLiteral("programa"), Ninguem, 0700);

    {
        // The scope ends before the service child runs, so root's lock is let go by destruction.
        SingleInstanceLock raiz(programa, LockName);
        ASSERT_TRUE(raiz.acquire()) << raiz.errorString().toStdString();
        const struct stat st = estado(raiz.filePath());
        EXPECT_EQ(st.st_uid, Ninguem);
        EXPECT_EQ(st.st_mode & 07777, 0600U) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(tryInChild(programa, false, Ninguem).seen, 'E');
    }
    const Child servico = tryInChild(programa, true, Ninguem);
    // The holding child is killed before FAIL returns from the test, so no process is left holding
    // the lock.
    if (servico.seen != 'H') {
        killChild(servico);
        FAIL() << "the folder's account could not take the lock root let go";
    }
    SingleInstanceLock raiz(programa, LockName);
    EXPECT_EQ(attempt(raiz), 'E');
    // The third account gets an error, not a report of another instance.
    EXPECT_EQ(tryInChild(programa, false, Terceira).seen, 'X');
    killChild(servico);
    EXPECT_EQ(attempt(raiz), 'H');
    raiz.release();
    EXPECT_EQ(tryInChild(programa, false, Ninguem).seen, 'H');
    ::umask(umaskAntes);
}

// A lock file that is not one the agent made is never used nor written: a file another
// account planted in the folder, a link, a second name of another file.
TEST(SingleInstanceLockFile, AFileThatIsNotTheAgentsOwnIsNeverUsed) {
    ASSERT_EQ(::geteuid(), 0U) << "needs root to act as other accounts";
    const PastaForaDoTeste base;
    // This file belongs to nobody and lives outside the case folders; the link cases point at it.
    const QString alvo = base.caminho + QStringLiteral("/alvo.txt");
    backupov::test::writeFile(alvo, "de outro programa");
    ASSERT_EQ(::chown(QFile::encodeName(alvo).constData(), Ninguem, Ninguem), 0);
    // The lock's own file name inside each case folder, where each case plants something.
    const QString arquivo = SingleInstanceLock::safeFileName(LockName);

    const struct {
        const char* caso;
        std::function<void(const QString&)> planta;
    } casos[] = {
        {"planted by another account",
         [&](const QString& pasta) {
             const QString f = pasta + QLatin1Char('/') + arquivo;
             backupov::test::writeFile(f, "de outro programa");
             ::chown(QFile::encodeName(f).constData(), Terceira, Terceira);
             ::chmod(QFile::encodeName(f).constData(), 0666);
         }},
        {"a link",
         [&](const QString& pasta) { QFile::link(alvo, pasta + QLatin1Char('/') + arquivo); }},
        {"a second name of another file",
         [&](const QString& pasta) {
             ::link(QFile::encodeName(alvo).constData(),
                    QFile::encodeName(pasta + QLatin1Char('/') + arquivo).constData());
         }},
    };
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Each case gets a fresh folder (p1, p2, p3), owned by the folder's account with mode
        // 0700.
        const QString pasta = base.daConta(QStringLiteral("p%1").arg(++n), Ninguem, 0700);
        c.planta(pasta);
        // Both root and the folder's account must refuse the planted entry.
        for (const uid_t conta : {uid_t(0), Ninguem}) {
            if (conta == 0) {
                SingleInstanceLock raiz(pasta, LockName);
                EXPECT_EQ(attempt(raiz), 'X');
            } else {
                EXPECT_EQ(tryInChild(pasta, false, conta).seen, 'X');
            }
        }
        // Unchanged contents in both places show the lock neither truncated nor wrote through the
        // planted entry.
        EXPECT_EQ(backupov::test::readFile(alvo), QStringLiteral("de outro programa"));
        EXPECT_EQ(backupov::test::readFile(pasta + QLatin1Char('/') + arquivo),
                  QStringLiteral("de outro programa"));
    }
}
