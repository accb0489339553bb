#include "common/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using backupov::IniFile;

TEST(IniFile, ReadsSectionsAndKeysIgnoringCase) {
    const IniFile ini =
        IniFile::parse(QStringLiteral("[Sistema]\r\n IP = 10.0.0.1 \r\nporta=9082\n"));
    EXPECT_EQ(ini.value(QStringLiteral("SISTEMA"), QStringLiteral("ip")).value(),
              QStringLiteral("10.0.0.1"));
    EXPECT_EQ(ini.intValue(QStringLiteral("sistema"), QStringLiteral("PORTA"), 0), 9082);
    EXPECT_EQ(ini.lineOf(QStringLiteral("sistema"), QStringLiteral("porta")), 3);
}

TEST(IniFile, IntegersAreDecimalOrHexAndAnythingElseGivesTheFallback) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"12", 12},    {"-7", -7}, {"$1F", 31},         {"0x10", 16},
                 {"12abc", -1}, {"", -1},   {"99999999999", -1}, {"1.5", -1}};
    for (const auto& c : cases) {
        const IniFile ini = IniFile::parse(QStringLiteral("[S]\nK=") + QString::fromUtf8(c.value) +
                                           QLatin1Char('\n'));
        EXPECT_EQ(ini.intValue(QStringLiteral("S"), QStringLiteral("K"), -1), c.expected)
            << c.value;
    }
    const IniFile withNul =
        IniFile::parse(QStringLiteral("[S]\nK=12") + QChar(0) + QStringLiteral("abc\n"));
    EXPECT_EQ(withNul.intValue(QStringLiteral("S"), QStringLiteral("K"), -1), -1);
}

TEST(IniFile, SetValueKeepsCommentsAndOrderAndAddsMissingSections) {
    IniFile ini = IniFile::parse(QStringLiteral("; topo\n[A]\nx=1\n; meio\n[B]\ny=2\n"));
    ini.setValue(QStringLiteral("a"), QStringLiteral("X"), QStringLiteral("9"));
    ini.setValue(QStringLiteral("A"), QStringLiteral("z"), QStringLiteral("3"));
    ini.setValue(QStringLiteral("C"), QStringLiteral("w"), QStringLiteral("4"));
    EXPECT_EQ(ini.toText(),
              QStringLiteral("; topo\n[A]\nx=9\nz=3\n; meio\n[B]\ny=2\n\n[C]\nw=4\n"));
}

// An INI file may hold a secret: what save creates, the file and the folders it makes for
// it, is the owner's alone whatever the umask, and a file it replaces does not pass on a
// wider mode. A mode asked for is given exactly.
TEST(IniFile, WhatSaveCreatesIsClosedToOthersWhateverTheUmask) {
    const auto modo = [](const QString& caminho) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(caminho).constData(), &st), 0) << caminho.toStdString();
        return st.st_mode & 07777;
    };
    IniFile ini;
    ini.setValue(QStringLiteral("DADOS"), QStringLiteral("SENHA"), QStringLiteral("segredo"));
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString pasta = dir.path() + QStringLiteral("/a/b");
        const QString arquivo = pasta + QStringLiteral("/dados.ini");
        const QString antigo = dir.path() + QStringLiteral("/antigo.ini");
        QFile f(antigo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(antigo).constData(), 0644), 0);

        const mode_t antes = ::umask(mascara);
        ini.save(arquivo);
        ini.save(antigo);
        ini.save(dir.path() + QStringLiteral("/grupo.ini"), 0640);
        ::umask(antes);

        EXPECT_EQ(modo(dir.path() + QStringLiteral("/a")), 0700u);
        EXPECT_EQ(modo(pasta), 0700u);
        EXPECT_EQ(modo(arquivo), 0600u);
        EXPECT_EQ(modo(antigo), 0600u);
        EXPECT_EQ(modo(dir.path() + QStringLiteral("/grupo.ini")), 0640u);
        EXPECT_EQ(IniFile::load(antigo).value(QStringLiteral("dados"), QStringLiteral("senha")),
                  QStringLiteral("segredo"));
        EXPECT_EQ(QDir(pasta).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("dados.ini")});
    }
}
