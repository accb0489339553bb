// The database record of a backup run: how a location is split, which system takes the
// Firebird 3 path, the name tables and the backup file names.

#include "backup/DatabaseInfo.h"
#include "common/Settings.h"

#include <gtest/gtest.h>

using namespace backupov;

namespace {

AgentSettings settings() {
    AgentSettings s;
    s.portaPadrao = 3052;
    s.senhaBancos = QStringLiteral("senha-dos-bancos");
    s.senhaFB3 = QStringLiteral("senha-fb3");
    return s;
}

struct CasoLocal {
    const char* local;
    const char* server;
    const char* port;
    const char* path;
    const char* simplePath;
    const char* nameDataBase;
};

} // namespace

TEST(Tdatabaseinfo, SplitsTheLocation) {
    const CasoLocal casos[] = {
        // Server, port and a Windows path on it.
        {"srv/3050:D:\\DB\\X.FDB", "srv", "3050", "D:\\DB\\X.FDB", "D:\\DB\\", "X.FDB"},
        // A local Windows path keeps the local server.
        {"D:\\DB\\X.FDB", "127.0.0.1", "3052", "D:\\DB\\X.FDB", "D:\\DB\\", "X.FDB"},
        // Server and port with a path of this platform.
        {"10.0.0.5/3050:/dados/GESTAO.FDB", "10.0.0.5", "3050", "/dados/GESTAO.FDB", "/dados/",
         "GESTAO.FDB"},
        // A five-digit port is kept whole.
        {"srv/30500:/db/x.fdb", "srv", "30500", "/db/x.fdb", "/db/", "x.fdb"},
        // A server without a port: the local server's port.
        {"srv:/db/x.fdb", "srv", "3052", "/db/x.fdb", "/db/", "x.fdb"},
        // A plain path of this platform is on the local server.
        {"/var/db/Folha.fdb", "127.0.0.1", "3052", "/var/db/Folha.fdb", "/var/db/", "Folha.fdb"},
        // Not a location (a port that is no number): split as it stands; the connection
        // check reports it.
        {"srv/30x0:/db/x.fdb", "srv", "30x0", "/db/x.fdb", "/db/", "x.fdb"},
    };
    for (const CasoLocal& c : casos) {
        SCOPED_TRACE(c.local);
        const Tdatabaseinfo info(QString::fromUtf8(c.local), QStringLiteral("GESTAO"),
                                 QStringLiteral("X"), settings());
        EXPECT_EQ(info.fullPath, QString::fromUtf8(c.local));
        EXPECT_EQ(info.server, QString::fromUtf8(c.server));
        EXPECT_EQ(info.port, QString::fromUtf8(c.port));
        EXPECT_EQ(info.host,
                  QString::fromUtf8(c.server) + QLatin1Char('/') + QString::fromUtf8(c.port));
        EXPECT_EQ(info.path, QString::fromUtf8(c.path));
        EXPECT_EQ(info.simplePath, QString::fromUtf8(c.simplePath));
        EXPECT_EQ(info.nameDataBase, QString::fromUtf8(c.nameDataBase));
        EXPECT_EQ(info.conexao(), info.host + QLatin1Char(':') + info.path);
    }
}

TEST(Tdatabaseinfo, NamesAndGeneration) {
    const Tdatabaseinfo semNome(QStringLiteral("/db/x.fdb"), QString(), QStringLiteral("CONTAB"),
                                settings());
    EXPECT_EQ(semNome.nameSystem, QStringLiteral("CONTAB"));
    EXPECT_EQ(semNome.DescriptionDataBase, QStringLiteral("CONTAB"));
    EXPECT_EQ(semNome.user, QStringLiteral("SYSDBA"));
    EXPECT_EQ(semNome.password, QStringLiteral("senha-dos-bancos"));
    EXPECT_EQ(semNome.versaoFB, 2);
    EXPECT_EQ(semNome.VersaoDataBase, QStringLiteral("0"));

    const Tdatabaseinfo fb3(QStringLiteral("/db/x.fdb"), QStringLiteral("PELMO30"),
                            QStringLiteral("X"), settings());
    EXPECT_EQ(fb3.versaoFB, 3);
    EXPECT_EQ(fb3.password, QStringLiteral("senha-fb3"));

    // Only the exact name selects the Firebird 3 system.
    for (const char* nome : {"PELMO30 ", "pelmo30", "PELMO3"}) {
        const Tdatabaseinfo outro(QStringLiteral("/db/x.fdb"), QString::fromUtf8(nome),
                                  QStringLiteral("X"), settings());
        EXPECT_EQ(outro.versaoFB, 2) << nome;
        EXPECT_EQ(outro.password, QStringLiteral("senha-dos-bancos")) << nome;
    }
}

TEST(Tdatabaseinfo, NameTables) {
    const struct {
        const char* nome;
        const char* antes;
        const char* corrompido;
    } casos[] = {
        {"RIZUZADE", "Contabilidade", "Contabilidade"},
        {"  RIZUZADE ", "Contabilidade", "Contabilidade"},
        {"SISPELMO", "Pelmo", "SISPELMO"},
        {" SisPelmo", " SisPelmo", "Pelmo"},
        {"NURID v2.0", "Nurid", "NURID v2.0"},
        {"NURID v2.0 ", "NURID v2.0 ", "NURID v2.0 "},
        {"Gestão", "Gestão", "Gestão"},
        {"", "", ""},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(TabelaNomesSistema(QString::fromUtf8(c.nome)), QString::fromUtf8(c.antes))
            << c.nome;
        EXPECT_EQ(TabelaNomesSistemaCorrompido(QString::fromUtf8(c.nome)),
                  QString::fromUtf8(c.corrompido))
            << c.nome;
    }
}

TEST(Tdatabaseinfo, BackupFileNames) {
    const QDateTime quando(QDate(2020, 3, 5), QTime(9, 7, 3));
    EXPECT_EQ(NomeBaseBackup(QStringLiteral("CONTAB"), quando),
              QStringLiteral("CONTAB_5_3_2020__9_7_3"));
    EXPECT_EQ(NomeCopiaBanco(QStringLiteral("CONTAB.FDB"), quando),
              QStringLiteral("CONTAB.FDB_5_3_2020__9_7_3.FDB"));
    const QDateTime tarde(QDate(2021, 12, 31), QTime(23, 59, 59));
    EXPECT_EQ(NomeBaseBackup(QStringLiteral("X"), tarde), QStringLiteral("X_31_12_2021__23_59_59"));
    const QDateTime meiaNoite(QDate(2021, 1, 1), QTime(0, 0, 0));
    EXPECT_EQ(NomeBaseBackup(QStringLiteral("X"), meiaNoite), QStringLiteral("X_1_1_2021__0_0_0"));
}
