#include "platform/FileModes.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace backupov::platform;
using backupov::test::readFile;
using backupov::test::scratchDir;
using backupov::test::writeFile;

namespace {

struct stat estado(const QString& caminho) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(caminho).constData(), &st), 0) << caminho.toStdString();
    return st;
}

mode_t modo(const QString& caminho) {
    return estado(caminho).st_mode & 07777;
}

// Runs `f` under the umask `mascara`, restoring the process's own afterwards.
template <class F> void comUmask(mode_t mascara, F&& f) {
    const mode_t antes = ::umask(mascara);
    f();
    ::umask(antes);
}

const mode_t Mascaras[] = {0, 022, 077, 0777};

} // namespace

TEST(FileModes, WhatIsCreatedGetsExactlyItsModeWhateverTheUmask) {
    for (const mode_t mascara : Mascaras) {
        SCOPED_TRACE(mascara);
        const QString dir = scratchDir(QStringLiteral("modos"));
        comUmask(mascara, [&] {
            const int fd =
                openWithMode(dir + QStringLiteral("/log.txt"), O_WRONLY | O_CREAT | O_APPEND, 0640);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_TRUE(saveFile(dir + QStringLiteral("/run.txt"), "conteudo", 0600));
            ASSERT_TRUE(createFolders(dir + QStringLiteral("/a/b/c"), 0700));
            ASSERT_TRUE(createFolders(dir + QStringLiteral("/g"), 02770));
        });
        EXPECT_EQ(modo(dir + QStringLiteral("/log.txt")), 0640u);
        EXPECT_EQ(modo(dir + QStringLiteral("/run.txt")), 0600u);
        EXPECT_EQ(readFile(dir + QStringLiteral("/run.txt")), QStringLiteral("conteudo"));
        for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
            EXPECT_EQ(modo(dir + QLatin1String(p)), 0700u) << p;
        }
        EXPECT_EQ(modo(dir + QStringLiteral("/g")), 02770u);
        // Only the file: no temporary file is left beside it.
        EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{QStringLiteral("log.txt"), QStringLiteral("run.txt")}));
    }
}

TEST(FileModes, WhatExistsKeepsItsModeAndASavedFileIsReplacedWhole) {
    const QString dir = scratchDir(QStringLiteral("modos-existentes"));
    const QString log = dir + QStringLiteral("/log.txt");
    writeFile(log, "linha 1\n");
    ::chmod(QFile::encodeName(log).constData(), 0644);
    comUmask(0, [&] {
        const int fd = openWithMode(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "linha 2\n", 8), 8);
        ::close(fd);
    });
    EXPECT_EQ(modo(log), 0644u);
    EXPECT_EQ(readFile(log), QStringLiteral("linha 1\nlinha 2\n"));

    // A saved file takes the new mode and the whole new content.
    ASSERT_TRUE(saveFile(log, "novo", 0600));
    EXPECT_EQ(modo(log), 0600u);
    EXPECT_EQ(readFile(log), QStringLiteral("novo"));

    // A folder that cannot be made says why.
    QString erro;
    EXPECT_FALSE(createFolders(log + QStringLiteral("/sub"), 0700, &erro));
    EXPECT_FALSE(erro.isEmpty());
    EXPECT_FALSE(saveFile(dir + QStringLiteral("/nao/existe.txt"), "x", 0600, &erro));
    EXPECT_TRUE(erro.contains(QStringLiteral("existe.txt"))) << erro.toStdString();
}

// The folder for a server takes the owner and group of the file the server works on, the
// setgid bit, and nothing for others; with no such file here, it is private.
TEST(FileModes, AFolderForTheServerIsTheReferenceFilesOwners) {
    const passwd* conta = ::getpwnam("firebird");
    ASSERT_NE(conta, nullptr);
    const QString dir = scratchDir(QStringLiteral("pasta-servidor"));
    const QString banco = dir + QStringLiteral("/BANCO.FDB");
    writeFile(banco, "x");
    ASSERT_EQ(::chown(QFile::encodeName(banco).constData(), conta->pw_uid, conta->pw_gid), 0);
    ::chmod(QFile::encodeName(banco).constData(), 0660);

    for (const mode_t mascara : Mascaras) {
        SCOPED_TRACE(mascara);
        const QString pasta = dir + QStringLiteral("/BKP%1").arg(mascara);
        const QString privada = dir + QStringLiteral("/PRIVADA%1").arg(mascara);
        comUmask(mascara, [&] {
            ASSERT_TRUE(createFolderFor(pasta, banco));
            ASSERT_TRUE(createFolderFor(privada, dir + QStringLiteral("/nao-existe.fdb")));
        });
        const struct stat st = estado(pasta);
        EXPECT_EQ(st.st_uid, conta->pw_uid);
        EXPECT_EQ(st.st_gid, conta->pw_gid);
        EXPECT_EQ(st.st_mode & 07777, 02770u);
        EXPECT_EQ(estado(privada).st_uid, ::geteuid());
        EXPECT_EQ(modo(privada), 0700u);
    }
    // One already there is left as it is.
    const QString existente = dir + QStringLiteral("/EXISTENTE");
    QDir().mkdir(existente);
    ::chmod(QFile::encodeName(existente).constData(), 0755);
    EXPECT_TRUE(createFolderFor(existente, banco));
    EXPECT_EQ(modo(existente), 0755u);
    EXPECT_EQ(estado(existente).st_uid, ::geteuid());
}

// Files an older version left readable in the program folder are closed: only the names
// asked for, only regular files of this user, never widened, never through a link, nothing
// outside the folder, and the folder's own mode kept.
TEST(FileModes, WhatAnOlderVersionLeftOpenIsClosedWithoutFollowingLinks) {
    const passwd* outro = ::getpwnam("nobody");
    ASSERT_NE(outro, nullptr);
    const QString dir = scratchDir(QStringLiteral("tighten"));
    const QString fora = dir + QStringLiteral("/fora");
    const QString pasta = dir + QStringLiteral("/programa");
    QDir().mkpath(fora);
    QDir().mkpath(pasta + QStringLiteral("/log_pasta.txt"));
    const struct {
        const char* nome;
        mode_t antes;
        mode_t depois; // 0: not a file of the folder's (a link)
    } casos[] = {
        {"dados.ini", 0644, 0600},   {"log_Folha.txt", 0755, 0600}, {"known_hosts", 0600, 0600},
        {"segredo.ini", 0444, 0400}, {"outro.txt", 0644, 0644},     {"logdir.bkp", 04664, 0600},
        {"envio.jsonl", 0640, 0640}, // not among the names
    };
    for (const auto& c : casos) {
        const QString f = pasta + QLatin1Char('/') + QString::fromLatin1(c.nome);
        writeFile(f, QStringLiteral("x"));
        ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), c.antes), 0);
    }
    // Another user's file, and links to files outside the folder.
    const QString alheio = pasta + QStringLiteral("/config_transferencia.json");
    writeFile(alheio, QStringLiteral("x"));
    ASSERT_EQ(::chown(QFile::encodeName(alheio).constData(), outro->pw_uid, outro->pw_gid), 0);
    ::chmod(QFile::encodeName(alheio).constData(), 0644);
    const QString alvo = fora + QStringLiteral("/alvo.txt");
    writeFile(alvo, QStringLiteral("x"));
    ::chmod(QFile::encodeName(alvo).constData(), 0644);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(alvo).constData(),
                  QFile::encodeName(pasta + QStringLiteral("/LOG_ViruvuRaz.txt")).constData()),
        0);
    ::chmod(QFile::encodeName(pasta).constData(), 0755);
    ::chmod(QFile::encodeName(fora).constData(), 0755);

    const QStringList nomes = {QStringLiteral("dados.ini"),
                               QStringLiteral("log_*.txt"),
                               QStringLiteral("known_hosts"),
                               QStringLiteral("segredo.ini"),
                               QStringLiteral("logdir.bkp"),
                               QStringLiteral("LOG_ViruvuRaz.txt"),
                               QStringLiteral("config_transferencia.json")};
    const QList<ModoFechado> fechados = tightenModes(pasta, nomes);

    for (const auto& c : casos) {
        EXPECT_EQ(modo(pasta + QLatin1Char('/') + QString::fromLatin1(c.nome)), c.depois) << c.nome;
    }
    EXPECT_EQ(modo(alheio), 0644u);
    EXPECT_EQ(modo(alvo), 0644u);
    EXPECT_EQ(modo(pasta + QStringLiteral("/log_pasta.txt")) & 0077, 0055u);
    // The folder may be one the site shares (the executable's): its mode stays.
    EXPECT_EQ(modo(pasta), 0755u);
    EXPECT_EQ(modo(fora), 0755u);
    QStringList mudados;
    for (const ModoFechado& m : fechados) {
        mudados << QStringLiteral("%1 %2>%3")
                       .arg(QFileInfo(m.caminho).fileName())
                       .arg(m.antes, 0, 8)
                       .arg(m.depois, 0, 8);
    }
    EXPECT_EQ(mudados, (QStringList{QStringLiteral("dados.ini 644>600"),
                                    QStringLiteral("log_Folha.txt 755>600"),
                                    QStringLiteral("logdir.bkp 4664>600"),
                                    QStringLiteral("segredo.ini 444>400")}));
    // Nothing left to close: a second pass changes nothing.
    EXPECT_TRUE(tightenModes(pasta, nomes).isEmpty());

    // Reached through a link, what is in the folder is closed all the same.
    const QString ligacao = dir + QStringLiteral("/ligacao");
    ::chmod(QFile::encodeName(pasta).constData(), 0755);
    ::chmod(QFile::encodeName(pasta + QStringLiteral("/dados.ini")).constData(), 0644);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(pasta).constData(), QFile::encodeName(ligacao).constData()), 0);
    EXPECT_EQ(tightenModes(ligacao, nomes).size(), 1);
    EXPECT_EQ(modo(pasta + QStringLiteral("/dados.ini")), 0600u);
    EXPECT_EQ(modo(pasta), 0755u);
}
