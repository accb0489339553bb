#include "config/ConfigStore.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace backupov;

namespace t = backupov::test;

TEST(FamilyCode, FoldsTheTwoFamiliesAndKeepsOtherCodes) {
    for (int c : {8, 9, 10, 11, 12, 13, 18, 21, 22, 23}) {
        EXPECT_EQ(codigoFamilia(c), 8) << c;
    }
    EXPECT_EQ(codigoFamilia(1), 1);
    EXPECT_EQ(codigoFamilia(2), 1);
    for (int c : {0, 3, 4, 7, 14, 19, 20, 24, 36, 1001}) {
        EXPECT_EQ(codigoFamilia(c), c) << c;
    }
}

TEST(DadosIni, ReadsEntriesSkippingBlankLinesAndKeepsTheLocationUnchanged) {
    const auto entries = parseDadosIni(
        QStringLiteral("1001|srv/3050:D:\\DB\\X.FDB\r\n\r\n   \n 3 |/var/db/a|b.fdb\n"),
        QStringLiteral("dados.ini"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].codigo, 1001);
    EXPECT_EQ(entries[0].local, QStringLiteral("srv/3050:D:\\DB\\X.FDB"));
    EXPECT_EQ(entries[0].linha, 1);
    EXPECT_EQ(entries[1].codigo, 3);
    EXPECT_EQ(entries[1].local, QStringLiteral("/var/db/a|b.fdb"));
    EXPECT_EQ(entries[1].linha, 4);
}

TEST(DadosIni, ACodeThatIsNotAWholeNumberNamesTheFileAndLine) {
    const struct {
        const char* text;
        int line;
    } cases[] = {
        {"1|/a.fdb\nabc|/b.fdb\n", 2},
        {"\n\n12.5|/b.fdb", 3},
        {"/sem/barra.fdb", 1},
        {"|/b.fdb", 1},
    };
    for (const auto& c : cases) {
        try {
            parseDadosIni(QString::fromUtf8(c.text), QStringLiteral("/x/dados.ini"));
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("/x/dados.ini, linha %1").arg(c.line)))
                << e.what();
        }
    }
}

TEST(DadosIni, AMissingFileHasNoEntries) {
    EXPECT_TRUE(
        lerDadosIni(test::scratchDir(QStringLiteral("dados")) + QStringLiteral("/dados.ini"))
            .empty());
}

TEST(ClientIni, FindsTheLastMatchingLineAndDropsPipe3) {
    const QStringList lines = {
        QStringLiteral("[Bancos]"),         QStringLiteral(" 3 = srv/3050:C:\\A.FDB "),
        QStringLiteral("30=/nao/este.fdb"), QStringLiteral("4=srv/3050:D:\\B.FDB|3"),
        QStringLiteral("sem igual 4"),      QStringLiteral("3=srv/3050:C:\\ULTIMO.FDB"),
        QStringLiteral("36=a|3b|3"),
    };
    EXPECT_EQ(localNoIniCliente(lines, 3), QStringLiteral("srv/3050:C:\\ULTIMO.FDB"));
    EXPECT_EQ(localNoIniCliente(lines, 4), QStringLiteral("srv/3050:D:\\B.FDB"));
    EXPECT_EQ(localNoIniCliente(lines, 36), QStringLiteral("ab"));
    EXPECT_EQ(localNoIniCliente(lines, 5), QString());
}

TEST(ClientIni, ReadsWindowsAnsiFiles) {
    const QString dir = test::scratchDir(QStringLiteral("cliente-ini"));
    t::writeFile(dir + QStringLiteral("/OVSCliente.ini"), QByteArray("3=C:\\Gest\xe3o\\A.FDB\r\n"));
    EXPECT_EQ(localNoIniCliente(lerLinhas(dir + QStringLiteral("/OVSCliente.ini")), 3),
              QStringLiteral("C:\\Gestão\\A.FDB"));
    EXPECT_THROW(lerLinhas(dir + QStringLiteral("/falta.ini")), ConfigError);
}

TEST(PathIni, DefaultsComeFromConfigIni) {
    const struct {
        const char* configIni; // nullptr: no config.ini
        const char* ip;
    } cases[] = {
        {"[DADOS]\nSERVIDOR=servidorapl/3050\n", "servidorapl"},
        {"[dados]\nservidor=10.1.2.3\n", "10.1.2.3"},
        {"[DADOS]\nSERVIDOR=s/3050\n", "127.0.0.1"},
        {"[DADOS]\nOUTRO=x\n", "127.0.0.1"},
        {nullptr, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        const QString programa = test::scratchDir(QStringLiteral("programa"));
        const QString util =
            test::scratchDir(QStringLiteral("util")) + QStringLiteral("/Orvane/Utilitarios/");
        if (c.configIni) {
            t::writeFile(programa + QStringLiteral("/config.ini"), c.configIni);
        }
        SaveINIDefault(util, programa);
        const PathIni p = lerPathIni(util);
        EXPECT_EQ(p.ip, QString::fromUtf8(c.ip)) << (c.configIni ? c.configIni : "(none)");
        EXPECT_EQ(p.porta, 9082);
        EXPECT_EQ(p.tcp, 512);
    }
}

TEST(PathIni, MissingValuesReadAsEmptyAndZero) {
    const QString util = test::scratchDir(QStringLiteral("util"));
    t::writeFile(util + QStringLiteral("/path.ini"), "[SISTEMA]\nPORTA=abc\n");
    const PathIni p = lerPathIni(util);
    EXPECT_EQ(p.ip, QString());
    EXPECT_EQ(p.porta, 0);
    EXPECT_EQ(p.tcp, 0);
}

TEST(Places, UtilitiesFolderAndClientIniAreBelowProgramFiles) {
    EXPECT_EQ(PastaUtilitarios(QStringLiteral("/opt")), QStringLiteral("/opt/Orvane/Utilitarios/"));
    EXPECT_EQ(IniServidor(QStringLiteral("/opt/")),
              QStringLiteral("/opt/Orvane/ServidorApl/OVSCliente.ini"));
}

TEST(SystemIcons, PictureZeroIsTheFallback) {
    const ListaIconesSistema icons;
    ASSERT_FALSE(icons.picture(0).isEmpty());
    EXPECT_TRUE(icons.picture(0).startsWith("\x89PNG"));
    EXPECT_EQ(icons.pictureFor(8), 8);
    EXPECT_EQ(icons.pictureFor(777), 0);
}

TEST(SystemsList, FilterShowsOnlyRecordsWithBackupOne) {
    ListaSistemas lista;
    lista.append({3, QStringLiteral("A"), 3, QStringLiteral("/a"), 1, 1});
    lista.append({4, QStringLiteral("B"), 4, QStringLiteral("/b"), 1, 0});
    lista.append({1001, QStringLiteral("C"), std::nullopt, QStringLiteral("/c"), 0, std::nullopt});
    lista.setFiltered(true);
    ASSERT_EQ(lista.visible().size(), 1u);
    EXPECT_EQ(lista.visible()[0].CODIGO, 3);
    lista.setFiltered(false);
    EXPECT_EQ(lista.visible().size(), 3u);
}

TEST(DadosIni, ACodeWithHiddenCharactersIsRefused) {
    const QString text = QStringLiteral("1") + QChar(0) + QStringLiteral("|/a.fdb\n");
    EXPECT_THROW(parseDadosIni(text, QStringLiteral("dados.ini")), ConfigError);
}
