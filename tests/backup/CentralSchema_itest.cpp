// The central database's test double (tools/central-db/schema.sql) against the statements
// the agent runs on it: each statement text once, where the agent concatenates a value
// into the text the value is bound as a parameter instead.

#include "common/CodificaSenha.h"
#include "db/MySqlConnection.h"
#include "support/CentralDb.h"

#include <QDateTime>
#include <QSet>
#include <QStringList>
#include <gtest/gtest.h>
#include <vector>

using backupov::CodificaSenha;
using backupov::DecodificaSenha;
using backupov::db::MySqlConnection;
using backupov::db::SqlResult;
using backupov::test::CentralDb;

namespace {

class CentralDbTest : public ::testing::Test {
protected:
    void SetUp() override { central.connect(db); }

    CentralDb central;
    MySqlConnection db;
};

struct TableColumns {
    const char* table;
    QStringList columns;
};

TEST_F(CentralDbTest, TablesHoldTheColumnsTheAgentUses) {
    const TableColumns cases[] = {
        {"bkp_config",
         {"ID", "conexaopassiva", "servidorftp", "usuarioftp", "senhaftp", "porta_ftp", "caminho",
          "servidor_Sftp", "user_Sftp", "porta_Sftp", "chave_privada"}},
        {"envio_autom",
         {"id", "id_entidade", "id_sistema", "datahora_envio", "tamanho_banco",
          "hora_config_backup", "nome_arquivo", "corrompido", "versao_backup",
          "info_cliente_versao", "nome_pasta", "host", "ip_externo"}},
        {"app_bkp",
         {"bkp_id", "bkp_codsis", "bkp_entidade", "bkp_recebido", "bkp_hrrecebimento",
          "bkp_enviado", "bkp_cancelado"}},
        {"ent_temp", {"id", "ent_ant", "ent_nova"}},
        {"bkp_entidades", {"id", "entidade"}},
    };
    for (const TableColumns& c : cases) {
        const SqlResult r =
            db.query(QStringLiteral("SELECT column_name AS c FROM information_schema.columns "
                                    "WHERE table_schema = DATABASE() AND table_name = ? "
                                    "ORDER BY ordinal_position"),
                     {QString::fromLatin1(c.table)});
        QStringList actual;
        for (int i = 0; i < r.rowCount(); ++i) {
            actual << r.value(i, 0).toString();
        }
        EXPECT_EQ(actual, c.columns) << c.table;
    }
}

// GetConfigFTP: "select *" + line break + "from bkp_config", rows found by ID, the
// password and key stored encoded.
TEST_F(CentralDbTest, ConfigFtpSelectGivesBothGroups) {
    const QString key = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n"
                                       "-----END OPENSSH PRIVATE KEY-----\n");
    const QString insert = QStringLiteral(
        "INSERT INTO bkp_config (ID, conexaopassiva, servidorftp, usuarioftp, senhaftp, "
        "porta_ftp, caminho, servidor_Sftp, user_Sftp, porta_Sftp, chave_privada) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    db.execute(insert, {2, 0, "ftp.arquivos", "ua", CodificaSenha("s'a"), "2121", "/arq",
                        "sftp.arquivos", "sa", "2222", CodificaSenha(key)});
    db.execute(insert, {1, 1, "ftp.banco", "ub", CodificaSenha("sb"), "21", "/bkp", "sftp.banco",
                        "sb", "22", CodificaSenha(QString())});

    const SqlResult r = db.query(QStringLiteral("select *\nfrom bkp_config"));
    ASSERT_EQ(r.rowCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const bool arquivos = r.value(i, "ID").toInt() == 2;
        EXPECT_EQ(r.value(i, "conexaopassiva").toInt(), arquivos ? 0 : 1);
        EXPECT_EQ(r.value(i, "servidorftp").toString(), arquivos ? "ftp.arquivos" : "ftp.banco");
        EXPECT_EQ(r.value(i, "usuarioftp").toString(), arquivos ? "ua" : "ub");
        EXPECT_EQ(DecodificaSenha(r.value(i, "senhaftp").toString()), arquivos ? "s'a" : "sb");
        EXPECT_EQ(r.value(i, "porta_ftp").toString(), arquivos ? "2121" : "21");
        EXPECT_EQ(r.value(i, "caminho").toString(), arquivos ? "/arq" : "/bkp");
        EXPECT_EQ(r.value(i, "servidor_Sftp").toString(),
                  arquivos ? "sftp.arquivos" : "sftp.banco");
        EXPECT_EQ(r.value(i, "user_Sftp").toString(), arquivos ? "sa" : "sb");
        EXPECT_EQ(r.value(i, "porta_Sftp").toString(), arquivos ? "2222" : "22");
        EXPECT_EQ(DecodificaSenha(r.value(i, "chave_privada").toString()),
                  arquivos ? key : QString());
    }
}

TEST_F(CentralDbTest, IdIsTheKeyOfBkpConfig) {
    db.execute(QStringLiteral("INSERT INTO bkp_config (ID) VALUES (1)"));
    EXPECT_THROW(db.execute(QStringLiteral("INSERT INTO bkp_config (ID) VALUES (1)")),
                 backupov::db::MySqlError);
}

// Reference date: "select now()", read by the column name "now()".
TEST_F(CentralDbTest, NowSelectGivesTheServerClockInColumnNow) {
    const SqlResult r = db.query(QStringLiteral("select now()"));
    ASSERT_EQ(r.rowCount(), 1);
    const QDateTime now = r.value(0, "now()").toDateTime();
    EXPECT_TRUE(now.isValid());
    EXPECT_LT(qAbs(now.secsTo(QDateTime::currentDateTime())), 24 * 3600);
}

// Entity rename: the select names the database "backup"; here the copy's own name.
TEST_F(CentralDbTest, EntityRenameStatementsFitTheTables) {
    db.execute(QStringLiteral("INSERT INTO ent_temp (ent_ant, ent_nova) VALUES (?, ?), (?, ?)"),
               {"VELHA", "NOVA", "OUTRA", "OUTRA"});
    db.execute(QStringLiteral("INSERT INTO bkp_entidades (entidade) VALUES (?), (?), (?)"),
               {"VELHA", "VELHA", "OUTRA"});

    QString select =
        QStringLiteral("select id, ent_ant,ent_nova from backup.ent_temp  group by id, "
                       "ent_ant,ent_nova");
    select.replace(QStringLiteral("backup."), central.name() + QLatin1Char('.'));
    const SqlResult r = db.query(select);
    ASSERT_EQ(r.rowCount(), 2);
    EXPECT_EQ(r.value(0, "ent_ant").toString(), "VELHA");
    EXPECT_EQ(r.value(0, "ent_nova").toString(), "NOVA");
    EXPECT_GT(r.value(0, "id").toInt(), 0);

    EXPECT_EQ(db.execute(QStringLiteral("update bkp_entidades set entidade = ? where entidade = ?"),
                         {"NOVA", "VELHA"}),
              2u);
    const SqlResult after =
        db.query(QStringLiteral("SELECT entidade FROM bkp_entidades ORDER BY id"));
    ASSERT_EQ(after.rowCount(), 3);
    EXPECT_EQ(after.value(0, 0).toString(), "NOVA");
    EXPECT_EQ(after.value(1, 0).toString(), "NOVA");
    EXPECT_EQ(after.value(2, 0).toString(), "OUTRA");
}

struct Request {
    int codsis;
    const char* entidade;
    int recebido;
    int cancelado;
    bool pending; // picked up by the poll of entity "E1"
};

// VerificaSolicitacao: select the entity's open requests, mark them picked up, then
// processed or cancelled.
TEST_F(CentralDbTest, RequestPollStatementsFitTheTable) {
    const Request requests[] = {
        {10, "E1", 0, 0, true},  {11, "E1", 1, 0, false}, {12, "E1", 0, 1, false},
        {13, "E2", 0, 0, false}, {10, "E1", 0, 0, true},
    };
    std::vector<qint64> expectedIds;
    for (const Request& q : requests) {
        db.execute(QStringLiteral("INSERT INTO app_bkp (bkp_codsis, bkp_entidade, bkp_recebido, "
                                  "bkp_cancelado) VALUES (?, ?, ?, ?)"),
                   {q.codsis, q.entidade, q.recebido, q.cancelado});
        if (q.pending) {
            expectedIds.push_back(static_cast<qint64>(db.lastInsertId()));
        }
    }

    const SqlResult r = db.query(QStringLiteral("select bkp_id, bkp_codsis from app_bkp where "
                                                "bkp_entidade = ? and bkp_recebido = 0 and "
                                                "bkp_cancelado = 0 order by bkp_id"),
                                 {"E1"});
    ASSERT_EQ(r.rowCount(), 2);
    for (int i = 0; i < r.rowCount(); ++i) {
        EXPECT_EQ(r.value(i, "bkp_id").toLongLong(), expectedIds[static_cast<size_t>(i)]);
        EXPECT_EQ(r.value(i, "bkp_codsis").toInt(), 10);
    }

    for (const qint64 id : expectedIds) {
        EXPECT_EQ(db.execute(QStringLiteral("update app_bkp set bkp_recebido = 1, "
                                            "bkp_hrrecebimento = now() where bkp_id = ?"),
                             {id}),
                  1u);
    }
    EXPECT_EQ(
        db.execute(QStringLiteral("update app_bkp set bkp_enviado = 1, bkp_cancelado = 0 where "
                                  "bkp_id = ?"),
                   {expectedIds[0]}),
        1u);
    EXPECT_EQ(db.execute(QStringLiteral("update app_bkp set bkp_cancelado = 1 where bkp_id = ?"),
                         {expectedIds[1]}),
              1u);

    const SqlResult after = db.query(
        QStringLiteral("SELECT bkp_recebido, bkp_hrrecebimento, bkp_enviado, bkp_cancelado "
                       "FROM app_bkp WHERE bkp_id = ? OR bkp_id = ? ORDER BY bkp_id"),
        {expectedIds[0], expectedIds[1]});
    ASSERT_EQ(after.rowCount(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(after.value(i, "bkp_recebido").toInt(), 1);
        EXPECT_FALSE(after.value(i, "bkp_hrrecebimento").isNull());
    }
    EXPECT_EQ(after.value(0, "bkp_enviado").toInt(), 1);
    EXPECT_EQ(after.value(0, "bkp_cancelado").toInt(), 0);
    EXPECT_EQ(after.value(1, "bkp_enviado").toInt(), 0);
    EXPECT_EQ(after.value(1, "bkp_cancelado").toInt(), 1);

    // Nothing left open for E1.
    EXPECT_TRUE(db.query(QStringLiteral("select bkp_id, bkp_codsis from app_bkp where "
                                        "bkp_entidade = ? and bkp_recebido = 0 and "
                                        "bkp_cancelado = 0"),
                         {"E1"})
                    .isEmpty());
}

// The upload report row, with the twelve values in the agent's column order and in the
// forms it writes them (numbers, and texts such as "2020-03-01 22:05:09").
TEST_F(CentralDbTest, ReportInsertFitsTheTable) {
    const QString insert = QStringLiteral(
        "insert into envio_autom (id_entidade, id_sistema, datahora_envio, tamanho_banco, "
        "hora_config_backup, nome_arquivo, corrompido, versao_backup, info_cliente_versao, "
        "nome_pasta, host, ip_externo)  values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    EXPECT_EQ(db.execute(insert, {123, 7, "2020-03-01 22:05:09", qint64(5'000'000'000), "22:00",
                                  "Contab_FBK.zip", 2, "1.2.3", "4.5",
                                  "/bkp/2020/03/Contabilidade/E123/", "localhost", "203.0.113.9"}),
              1u);
    EXPECT_EQ(db.execute(insert, {0, 7, "2020-03-01 22:06:00", 0, "22:00", "x_FDB.zip", 0, "1.2.3",
                                  "", "/bkp/", "h", "d'Ávila"}),
              1u);

    const SqlResult r = db.query(QStringLiteral("SELECT * FROM envio_autom ORDER BY id"));
    ASSERT_EQ(r.rowCount(), 2);
    EXPECT_EQ(r.value(0, "id_entidade").toInt(), 123);
    EXPECT_EQ(r.value(0, "id_sistema").toInt(), 7);
    EXPECT_EQ(r.value(0, "datahora_envio").toDateTime(),
              QDateTime(QDate(2020, 3, 1), QTime(22, 5, 9)));
    EXPECT_EQ(r.value(0, "tamanho_banco").toLongLong(), 5'000'000'000LL);
    EXPECT_EQ(r.value(0, "hora_config_backup").toString(), "22:00");
    EXPECT_EQ(r.value(0, "nome_arquivo").toString(), "Contab_FBK.zip");
    EXPECT_EQ(r.value(0, "corrompido").toInt(), 2);
    EXPECT_EQ(r.value(0, "versao_backup").toString(), "1.2.3");
    EXPECT_EQ(r.value(0, "info_cliente_versao").toString(), "4.5");
    EXPECT_EQ(r.value(0, "nome_pasta").toString(), "/bkp/2020/03/Contabilidade/E123/");
    EXPECT_EQ(r.value(0, "host").toString(), "localhost");
    EXPECT_EQ(r.value(0, "ip_externo").toString(), "203.0.113.9");
    EXPECT_EQ(r.value(1, "ip_externo").toString(), QStringLiteral("d'\u00c1vila"));
}

// Each copy is a database of its own, gone when the copy is.
TEST(CentralDb, EachCopyIsItsOwnDatabaseDroppedAfterwards) {
    QString first;
    {
        CentralDb a;
        CentralDb b;
        EXPECT_NE(a.name(), b.name());
        EXPECT_TRUE(a.name().startsWith("backup_"));
        MySqlConnection ca;
        a.connect(ca);
        ca.execute(QStringLiteral("INSERT INTO bkp_entidades (entidade) VALUES ('X')"));
        MySqlConnection cb;
        b.connect(cb);
        EXPECT_TRUE(cb.query(QStringLiteral("SELECT * FROM bkp_entidades")).isEmpty());
        first = a.name();
    }
    MySqlConnection server;
    server.open(backupov::test::mariaDbParams());
    EXPECT_TRUE(server
                    .query(QStringLiteral("SELECT schema_name FROM information_schema.schemata "
                                          "WHERE schema_name = ?"),
                           {first})
                    .isEmpty());
}

} // namespace
