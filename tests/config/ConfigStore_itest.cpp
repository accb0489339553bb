#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("configdb"));
        location_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(location_, t::firebirdUser(), t::firebirdPassword());
        const db::FbConnectParams p = t::firebirdParams(location_);
        conexao_.setParams(p);
        conexao_.open();
    }

    QString dir_;
    QString location_;
    db::FbConnection conexao_;
};

} // namespace

TEST_F(ConfigStoreTest, NewDatabaseHasTheTablesAndOneDefaultRecord) {
    RegistroConfiguracao registro;
    std::vector<std::pair<QString, bool>> effects;
    registro.setEfeitos({[&](bool on) { effects.emplace_back(QStringLiteral("agendamento"), on); },
                         [&](bool on) { effects.emplace_back(QStringLiteral("solicitacoes"), on); },
                         [&](bool on) { effects.emplace_back(QStringLiteral("iniciar"), on); }});
    registro.open(conexao_);
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[0].first, QStringLiteral("agendamento"));
    EXPECT_EQ(effects[1].first, QStringLiteral("solicitacoes"));
    EXPECT_EQ(effects[2].first, QStringLiteral("iniciar"));
    EXPECT_EQ(conexao_.query(QStringLiteral("select count(*) n from CONFIGURACOES"))
                  .value(0, QStringLiteral("N"))
                  .toInt(),
              1);
    for (const char* column : {"HORABKP",
                               "BKPAUTOMATICO",
                               "BKPEMAIL",
                               "SEG",
                               "TER",
                               "QUA",
                               "QUI",
                               "SEX",
                               "SAB",
                               "DOM",
                               "INICIAWINDOWS",
                               "VERIFICA_ATUALIZACOES",
                               "BACKUP_LOCAL",
                               "CBIGNOCHEC",
                               "CBIGNOLIMB",
                               "CBRECOLIXO",
                               "CBTRAN",
                               "CBDETALHES",
                               "ENVIARVIAFTP",
                               "TIPO_ENVIO_FTP",
                               "ENTIDADEFTP",
                               "PROXYSERVER",
                               "PROXYPORT",
                               "SERVIDORFTP",
                               "USUARIOFTP",
                               "SENHAFTP",
                               "CONEXAOPASSIVA",
                               "VERSAO_BANCO",
                               "VERSAO_BANCO_CORRECAO"}) {
        EXPECT_TRUE(registro.hasField(QString::fromLatin1(column).toLower())) << column;
    }
    EXPECT_EQ(registro.text(QStringLiteral("horabkp")).left(5), QStringLiteral("22:00"));
    EXPECT_THROW(registro.field(QStringLiteral("NAO_EXISTE")), ConfigError);
    // The same file cannot be created twice.
    EXPECT_THROW(criaBancoConfiguracao(location_, t::firebirdUser(), t::firebirdPassword()),
                 db::DbError);
}

TEST_F(ConfigStoreTest, FlagsCountOnlyWhenTheyEqualOne) {
    conexao_.execute(QStringLiteral(
        "UPDATE CONFIGURACOES SET BKPAUTOMATICO = 2, BKPEMAIL = 1, INICIAWINDOWS = NULL"));
    RegistroConfiguracao registro;
    bool agendamento = true, solicitacoes = false, iniciar = true;
    registro.setEfeitos({[&](bool on) { agendamento = on; }, [&](bool on) { solicitacoes = on; },
                         [&](bool on) { iniciar = on; }});
    registro.open(conexao_);
    EXPECT_FALSE(agendamento);
    EXPECT_TRUE(solicitacoes);
    EXPECT_FALSE(iniciar);
    // Reopening reads the row again.
    conexao_.execute(QStringLiteral("UPDATE CONFIGURACOES SET BKPAUTOMATICO = 1"));
    registro.open(conexao_);
    EXPECT_TRUE(agendamento);
}

TEST_F(ConfigStoreTest, SessionAndQueueRowsGetTheirIdsFromTheDatabase) {
    for (int i = 0; i < 3; ++i) {
        conexao_.execute(QStringLiteral("INSERT INTO ACESSOS (ID, DATAINICIO,DATAPING) VALUES "
                                        "(NULL, CURRENT_TIMESTAMP,CURRENT_TIMESTAMP)"));
    }
    const db::SqlResult last = conexao_.query(QStringLiteral(
        "SELECT first 1 A.DATAINICIO, A.DATAFIM, A.DATAPING FROM ACESSOS A order by  A.ID desc "));
    ASSERT_EQ(last.rowCount(), 1);
    EXPECT_TRUE(last.value(0, QStringLiteral("DATAFIM")).isNull());
    EXPECT_EQ(conexao_.query(QStringLiteral("select max(ID) m, count(distinct ID) n from ACESSOS"))
                  .value(0, 1)
                  .toInt(),
              3);
    conexao_.execute(
        QStringLiteral("INSERT INTO ARQUIVOS (ID, ARQUIVOSPENDENTE, ACAO) VALUES (NULL, ?, 'I')"),
        {QStringLiteral("/repo/ARQUIVOS/a pasta/O'Brien ção.txt")});
    const db::SqlResult q =
        conexao_.query(QStringLiteral("select ID, ARQUIVOSPENDENTE, ACAO from ARQUIVOS"));
    ASSERT_EQ(q.rowCount(), 1);
    EXPECT_FALSE(q.value(0, QStringLiteral("ID")).isNull());
    EXPECT_EQ(q.value(0, QStringLiteral("ARQUIVOSPENDENTE")).toString(),
              QStringLiteral("/repo/ARQUIVOS/a pasta/O'Brien ção.txt"));
}

TEST_F(ConfigStoreTest, SystemsListMergesFamiliesClientIniAndExtraEntries) {
    conexao_.execute(QStringLiteral("INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) SELECT 3, "
                                    "'Gestão', 1 FROM RDB$DATABASE UNION ALL "
                                    "SELECT 4, 'Folha', NULL FROM RDB$DATABASE UNION ALL SELECT 8, "
                                    "'Integra A', 1 FROM RDB$DATABASE UNION ALL "
                                    "SELECT 9, 'Integra B', 1 FROM RDB$DATABASE UNION ALL SELECT "
                                    "19, '  ', 1 FROM RDB$DATABASE UNION ALL "
                                    "SELECT 20, 'Ponto', 0 FROM RDB$DATABASE UNION ALL SELECT 53, "
                                    "'Sem local', 1 FROM RDB$DATABASE UNION ALL "
                                    "SELECT 2, 'Lalur', 1 FROM RDB$DATABASE UNION ALL SELECT 1500, "
                                    "'Manual', 1 FROM RDB$DATABASE"));
    const QString ini = dir_ + QStringLiteral("/OVSCliente.ini");
    t::writeFile(
        ini, QStringLiteral(
                 "[BANCOS]\n3=srv/3050:C:\\DB\\GESTAO.FDB\n4=srv/3050:C:\\DB\\FOLHA.FDB|3\n"
                 "8=srv/3050:C:\\DB\\INTEGRA.FDB\n19=srv/3050:C:\\DB\\RIZUZADE.FDB\n"
                 "20=srv/3050:C:\\DB\\PONTO.FDB\n1=srv/3050:C:\\DB\\CONTAB.FDB\n1500=/x.fdb\n"));
    const QString dados = dir_ + QStringLiteral("/dados.ini");
    t::writeFile(
        dados,
        QStringLiteral(
            "3|srv/3050:C:\\DB\\FILIAL.FDB\n\n1001|/var/db/extra.fdb\n9|/var/db/integra2.fdb\n"));

    const ListaIconesSistema icones;
    ListaSistemas lista;
    CarregaSistemas(conexao_, ini, dados, icones, lista);
    ASSERT_TRUE(lista.filtered());

    struct Expected {
        int codigo;
        const char* descricao;
        const char* path;
        int padrao;
        std::optional<int> backup;
    };
    // Family rows come in the order the server returns them; compare as a set for those.
    const std::vector<Expected> fromIni = {
        {1, "CONTABILIDADE", "srv/3050:C:\\DB\\CONTAB.FDB", 1, 1},
        {3, "GESTÃO", "srv/3050:C:\\DB\\GESTAO.FDB", 1, 1},
        {4, "FOLHA", "srv/3050:C:\\DB\\FOLHA.FDB", 1, 1},
        {8, "INTEGRACAO", "srv/3050:C:\\DB\\INTEGRA.FDB", 1, 1},
        {19, "RIZUZADE", "srv/3050:C:\\DB\\RIZUZADE.FDB", 1, 1},
        {20, "PONTO", "srv/3050:C:\\DB\\PONTO.FDB", 1, 0},
    };
    const std::vector<Expected> extras = {
        {3, "GESTÃO", "srv/3050:C:\\DB\\FILIAL.FDB", 0, 1},
        {1001, "EXTRA", "/var/db/extra.fdb", 0, std::nullopt},
        {9, "INTEGRACAO", "/var/db/integra2.fdb", 0, 1},
    };
    const auto& all = lista.all();
    ASSERT_EQ(all.size(), fromIni.size() + extras.size());
    for (const Expected& e : fromIni) {
        const auto it =
            std::find_if(all.begin(), all.begin() + static_cast<long>(fromIni.size()),
                         [&](const RegistroSistema& r) { return r.CODIGO == e.codigo; });
        ASSERT_NE(it, all.begin() + static_cast<long>(fromIni.size())) << e.codigo;
        EXPECT_EQ(it->DESCRICAO, QString::fromUtf8(e.descricao)) << e.codigo;
        EXPECT_EQ(it->PATH, QString::fromUtf8(e.path)) << e.codigo;
        EXPECT_EQ(it->padrao, e.padrao);
        EXPECT_EQ(it->backup, e.backup) << e.codigo;
        ASSERT_TRUE(it->ICONE.has_value());
        EXPECT_EQ(*it->ICONE, icones.pictureFor(e.codigo));
    }
    for (size_t i = 0; i < extras.size(); ++i) {
        const RegistroSistema& r = all[fromIni.size() + i];
        EXPECT_EQ(r.CODIGO, extras[i].codigo);
        EXPECT_EQ(r.DESCRICAO, QString::fromUtf8(extras[i].descricao));
        EXPECT_EQ(r.PATH, QString::fromUtf8(extras[i].path));
        EXPECT_EQ(r.padrao, 0);
        EXPECT_EQ(r.backup, extras[i].backup);
        EXPECT_EQ(r.ICONE.has_value(), extras[i].backup.has_value());
    }
    // Hidden: the family with backup 0 and the extra entry without a SISTEMAS row.
    const auto visible = lista.visible();
    EXPECT_EQ(visible.size(), all.size() - 2);
    for (const RegistroSistema& r : visible) {
        EXPECT_NE(r.CODIGO, 20);
        EXPECT_NE(r.CODIGO, 1001);
    }
}

TEST_F(ConfigStoreTest, LoadFailsClearlyOnAMissingClientIniOrABadExtraEntry) {
    ListaSistemas lista;
    const ListaIconesSistema icones;
    try {
        CarregaSistemas(conexao_, dir_ + QStringLiteral("/falta.ini"),
                        dir_ + QStringLiteral("/dados.ini"), icones, lista);
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_TRUE(e.message().contains(dir_ + QStringLiteral("/falta.ini")));
    }
    t::writeFile(dir_ + QStringLiteral("/OVSCliente.ini"), QStringLiteral("3=/a.fdb\n"));
    t::writeFile(dir_ + QStringLiteral("/dados.ini"), QStringLiteral("3|/b.fdb\nx3|/c.fdb\n"));
    try {
        CarregaSistemas(conexao_, dir_ + QStringLiteral("/OVSCliente.ini"),
                        dir_ + QStringLiteral("/dados.ini"), icones, lista);
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_TRUE(e.message().contains(dir_ + QStringLiteral("/dados.ini, linha 2"))) << e.what();
    }
}
