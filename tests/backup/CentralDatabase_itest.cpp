// The central database as the agent uses it: the transfer settings, the reference
// date with the entity rename, and the remote backup requests, against the MariaDB test
// server (a fresh central database per test, tests/support/CentralDb.h) and, for the
// rename, a fresh local configuration database on the Firebird test server.

#include "backup/CentralDatabase.h"
#include "common/Clock.h"
#include "common/CodificaSenha.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/CentralDb.h"
#include "support/LoopbackPort.h"
#include "support/TcpRelay.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace backupov;
namespace t = backupov::test;
using backupov::db::MySqlConnection;
using backupov::db::SqlResult;

namespace {

// Connection settings of a server that does not answer (nothing listens on port 1).
db::MySqlParams servidorFora(db::MySqlParams p) {
    p.port = 1;
    p.connectTimeoutSeconds = 5;
    return p;
}

// Every file below a folder, relative to it.
QStringList arquivosEm(const QString& pasta) {
    QStringList lista;
    QDirIterator it(pasta, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        lista << QDir(pasta).relativeFilePath(it.next());
    }
    return lista;
}

QStringList entidadesCentrais(MySqlConnection& db) {
    const SqlResult r = db.query(QStringLiteral("SELECT entidade FROM bkp_entidades ORDER BY id"));
    QStringList lista;
    for (int i = 0; i < r.rowCount(); ++i) {
        lista << r.value(i, 0).toString();
    }
    return lista;
}

// ---- ParametrosCentral --------------------------------------------------------------------

TEST(ParametrosCentral, ComeFromTheCentralSectionWithAOneMinuteTimeOut) {
    AgentSettings s;
    s.centralServidor = QStringLiteral("central.example");
    s.centralPorta = 3307;
    s.centralBanco = QStringLiteral("backup");
    s.centralUsuario = QStringLiteral("agente");
    s.centralSenha = QStringLiteral("s'e\\nha");
    const db::MySqlParams p = ParametrosCentral(s);
    EXPECT_EQ(p.host, s.centralServidor);
    EXPECT_EQ(p.port, 3307);
    EXPECT_EQ(p.database, s.centralBanco);
    EXPECT_EQ(p.user, s.centralUsuario);
    EXPECT_EQ(p.password, s.centralSenha);
    EXPECT_EQ(p.connectTimeoutSeconds, 60);
}

// ---- GetConfigFTP -------------------------------------------------------------------------

// One bkp_config row; a null QVariant is stored as NULL.
struct LinhaConfig {
    int id = 0;
    int passiva = 1;
    QVariant servidor, usuario, senha, porta, caminho, servidorSftp, userSftp, portaSftp, chave;
};

// A row with only ID, passive flag and key set (NULL elsewhere).
LinhaConfig linha(int id, int passiva = 1, QVariant chave = {}) {
    LinhaConfig l;
    l.id = id;
    l.passiva = passiva;
    l.chave = std::move(chave);
    return l;
}

void insereConfig(MySqlConnection& db, const LinhaConfig& l) {
    db.execute(QStringLiteral("INSERT INTO bkp_config (ID, conexaopassiva, servidorftp, "
                              "usuarioftp, senhaftp, porta_ftp, caminho, servidor_Sftp, "
                              "user_Sftp, porta_Sftp, chave_privada) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
               {l.id, l.passiva, l.servidor, l.usuario, l.senha, l.porta, l.caminho, l.servidorSftp,
                l.userSftp, l.portaSftp, l.chave});
}

class GetConfigFTPTest : public ::testing::Test {
protected:
    void SetUp() override { central_.connect(db_); }

    t::CentralDb central_;
    MySqlConnection db_;      // the test's own connection
    MySqlConnection conexao_; // ConexaoMySqlFtp
};

TEST_F(GetConfigFTPTest, FillsGroupArquivosFromId2AndBancoFromId1) {
    const QString chave = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                         "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ==\n"
                                         "-----END OPENSSH PRIVATE KEY-----\n");
    insereConfig(db_, {2, 0, "ftp.arquivos", "ua", CodificaSenha(QStringLiteral("s'a\\b")), "2121",
                       "/arq", "sftp.arquivos", "sa", "2222", CodificaSenha(chave)});
    insereConfig(db_, {1, 1, "ftp.banco", "ub", CodificaSenha(QStringLiteral("sb")), "21", "/bkp",
                       "sftp.banco", "sb", "22", CodificaSenha(QStringLiteral("k"))});

    // Settings as the agent has them: [Central] of the settings file.
    AgentSettings s;
    s.centralServidor = central_.params().host;
    s.centralPorta = central_.params().port;
    s.centralBanco = central_.params().database;
    s.centralUsuario = central_.params().user;
    s.centralSenha = central_.params().password;
    conexao_.open(central_.params()); // an open connection is closed and reopened
    const ConfigFtp c = GetConfigFTP(conexao_, ParametrosCentral(s));
    EXPECT_FALSE(conexao_.isOpen());

    EXPECT_FALSE(c.arquivos.conexaoPassiva);
    EXPECT_EQ(c.arquivos.host, QStringLiteral("ftp.arquivos"));
    EXPECT_EQ(c.arquivos.usuario, QStringLiteral("ua"));
    EXPECT_EQ(c.arquivos.senha, QStringLiteral("s'a\\b"));
    EXPECT_EQ(c.arquivos.porta, QStringLiteral("2121"));
    EXPECT_EQ(c.arquivos.caminho, QStringLiteral("/arq"));
    EXPECT_EQ(c.arquivos.hostSsh, QStringLiteral("sftp.arquivos"));
    EXPECT_EQ(c.arquivos.usuarioSsh, QStringLiteral("sa"));
    EXPECT_EQ(c.arquivos.portaSsh, QStringLiteral("2222"));
    EXPECT_EQ(c.arquivos.chavePrivada, chave.toLatin1());

    EXPECT_TRUE(c.banco.conexaoPassiva);
    EXPECT_EQ(c.banco.host, QStringLiteral("ftp.banco"));
    EXPECT_EQ(c.banco.usuario, QStringLiteral("ub"));
    EXPECT_EQ(c.banco.senha, QStringLiteral("sb"));
    EXPECT_EQ(c.banco.porta, QStringLiteral("21"));
    EXPECT_EQ(c.banco.caminho, QStringLiteral("/bkp"));
    EXPECT_EQ(c.banco.hostSsh, QStringLiteral("sftp.banco"));
    EXPECT_EQ(c.banco.usuarioSsh, QStringLiteral("sb"));
    EXPECT_EQ(c.banco.portaSsh, QStringLiteral("22"));
    EXPECT_EQ(c.banco.chavePrivada, QByteArray("k"));
}

TEST_F(GetConfigFTPTest, PassiveOnlyWhenTheFlagIsOne) {
    const std::pair<int, bool> casos[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
    for (const auto& [valor, passiva] : casos) {
        SCOPED_TRACE(valor);
        db_.execute(QStringLiteral("DELETE FROM bkp_config"));
        insereConfig(db_, linha(1, valor));
        insereConfig(db_, linha(2, valor));
        const ConfigFtp c = GetConfigFTP(conexao_, central_.params());
        EXPECT_EQ(c.banco.conexaoPassiva, passiva);
        EXPECT_EQ(c.arquivos.conexaoPassiva, passiva);
    }
}

TEST_F(GetConfigFTPTest, NullColumnsGiveEmptyTexts) {
    insereConfig(db_, linha(1));
    insereConfig(db_, linha(2));
    const ConfigFtp c = GetConfigFTP(conexao_, central_.params());
    for (const GrupoFtp* g : {&c.banco, &c.arquivos}) {
        EXPECT_TRUE(g->host.isEmpty());
        EXPECT_TRUE(g->usuario.isEmpty());
        EXPECT_TRUE(g->senha.isEmpty());
        EXPECT_TRUE(g->porta.isEmpty());
        EXPECT_TRUE(g->caminho.isEmpty());
        EXPECT_TRUE(g->hostSsh.isEmpty());
        EXPECT_TRUE(g->usuarioSsh.isEmpty());
        EXPECT_TRUE(g->portaSsh.isEmpty());
        EXPECT_TRUE(g->chavePrivada.isEmpty());
    }
}

// A multi-line key (LF and CRLF lines, a blank line, every byte value 0..255) comes back
// byte for byte, and nothing lands on disk: not in the program folder (the working
// folder and the program log's folder), no Temp/data.pk.
TEST_F(GetConfigFTPTest, PrivateKeyRoundTripsByteForByteAndStaysInMemory) {
    QByteArray chave("-----BEGIN RSA PRIVATE KEY-----\n"
                     "Proc-Type: 4,ENCRYPTED\r\n"
                     "\n"
                     "MIIEowIBAAKCAQEAq+/=\n");
    for (int b = 0; b < 256; ++b) {
        chave.append(static_cast<char>(b));
    }
    chave.append("\n-----END RSA PRIVATE KEY-----\n");
    insereConfig(db_, linha(1));
    insereConfig(db_, linha(2, 1, CodificaSenha(QString::fromLatin1(chave))));

    const QString programa = t::scratchDir(QStringLiteral("ucentral-programa"));
    const QString antes = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(programa));
    ProgramLog::setFolder(programa);
    std::optional<ConfigFtp> c;
    try {
        c = GetConfigFTP(conexao_, central_.params());
    } catch (...) {
        QDir::setCurrent(antes);
        ProgramLog::setFolder(QString());
        throw;
    }
    QDir::setCurrent(antes);
    ProgramLog::setFolder(QString());

    EXPECT_EQ(c->arquivos.chavePrivada, chave);
    EXPECT_EQ(c->arquivos.chavePrivada.size(), chave.size());
    EXPECT_TRUE(c->banco.chavePrivada.isEmpty());
    EXPECT_EQ(arquivosEm(programa), QStringList());
    EXPECT_FALSE(QFile::exists(programa + QStringLiteral("/Temp/data.pk")));
}

TEST_F(GetConfigFTPTest, AMissingRowIsAConfigErrorNamingItsId) {
    struct Caso {
        std::vector<int> linhas;
        const char* mensagem;
    };
    const Caso casos[] = {
        {{2}, "bkp_config: falta a linha ID 1"},
        {{1}, "bkp_config: falta a linha ID 2"},
        {{}, "bkp_config: falta a linha ID 2"},
        {{2, 3}, "bkp_config: falta a linha ID 1"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.mensagem);
        db_.execute(QStringLiteral("DELETE FROM bkp_config"));
        for (const int id : caso.linhas) {
            insereConfig(db_, linha(id));
        }
        try {
            GetConfigFTP(conexao_, central_.params());
            ADD_FAILURE() << "no ConfigError";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(caso.mensagem));
        }
        EXPECT_FALSE(conexao_.isOpen());
    }
}

TEST_F(GetConfigFTPTest, AServerThatDoesNotAnswerIsADatabaseErrorForTheCaller) {
    insereConfig(db_, linha(1));
    insereConfig(db_, linha(2));
    EXPECT_THROW(GetConfigFTP(conexao_, servidorFora(central_.params())), db::DbError);
    EXPECT_FALSE(conexao_.isOpen());
    // A missing table is one as well.
    db_.execute(QStringLiteral("DROP TABLE bkp_config"));
    EXPECT_THROW(GetConfigFTP(conexao_, central_.params()), db::DbError);
    EXPECT_FALSE(conexao_.isOpen());
}

// The central database away: the settings last read are used, from a file only the
// agent's account can read, with the secrets not in the clear.
TEST_F(GetConfigFTPTest, TheLastSettingsReadServeWhileTheCentralDatabaseIsAway) {
    const QString chave = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"
                                         "-----END OPENSSH PRIVATE KEY-----\n");
    insereConfig(db_, {2, 0, "ftp.arquivos", "ua", CodificaSenha(QStringLiteral("segredo-a")),
                       "2121", "/arq", "sftp.arquivos", "sa", "2222", CodificaSenha(chave)});
    insereConfig(db_, {1, 1, "ftp.banco", "ub", CodificaSenha(QStringLiteral("segredo-b")), "21",
                       "/bkp", "sftp.banco", "sb", "22", QVariant()});
    const QString arquivo = t::scratchDir(QStringLiteral("config-guardada")) +
                            QStringLiteral("/config_transferencia.json");
    QStringList avisos;
    const auto aviso = [&avisos](const QString& a) { avisos << a; };
    const db::MySqlParams fora = servidorFora(central_.params());

    // Away before anything was ever read: the error, as before.
    EXPECT_THROW(GetConfigFTPGuardada(conexao_, fora, arquivo, aviso), db::DbError);
    EXPECT_FALSE(QFile::exists(arquivo));

    const mode_t umaskAntes = ::umask(0);
    const ConfigFtp lida = GetConfigFTPGuardada(conexao_, central_.params(), arquivo, aviso);
    ::umask(umaskAntes);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(arquivo).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U); // under umask 0
    const QString texto = t::readFile(arquivo);
    for (const char* segredo : {"segredo-a", "segredo-b", "AAAA"}) {
        EXPECT_FALSE(texto.contains(QString::fromLatin1(segredo))) << segredo;
    }
    EXPECT_TRUE(avisos.isEmpty()) << avisos.join('\n').toStdString();

    const ConfigFtp guardada = GetConfigFTPGuardada(conexao_, fora, arquivo, aviso);
    EXPECT_EQ(guardada.banco.host, lida.banco.host);
    EXPECT_EQ(guardada.banco.senha, QStringLiteral("segredo-b"));
    EXPECT_EQ(guardada.banco.caminho, QStringLiteral("/bkp"));
    EXPECT_TRUE(guardada.banco.conexaoPassiva);
    EXPECT_EQ(guardada.arquivos.hostSsh, QStringLiteral("sftp.arquivos"));
    EXPECT_EQ(guardada.arquivos.portaSsh, QStringLiteral("2222"));
    EXPECT_EQ(guardada.arquivos.chavePrivada, chave.toLatin1());
    ASSERT_EQ(avisos.size(), 1);
    EXPECT_TRUE(avisos[0].startsWith(QStringLiteral("Banco central inacessível")))
        << avisos[0].toStdString();

    // Any other error is not hidden: a missing row.
    db_.execute(QStringLiteral("DELETE FROM bkp_config WHERE ID = 1"));
    EXPECT_THROW(GetConfigFTPGuardada(conexao_, central_.params(), arquivo, aviso), ConfigError);
}

// ---- AtualizaEntidade ---------------------------------------------------------------------

class AtualizaEntidadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        central_.connect(db_);
        const QString dir = t::scratchDir(QStringLiteral("ucentral-entidade"));
        const QString location = t::firebirdLocation(dir + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(location, t::firebirdUser(), t::firebirdPassword());
        const db::FbConnectParams p = t::firebirdParams(location);
        local_.setParams(p);
        local_.open();
        registro_.setEfeitos({[this](bool) { ++aberturas_; }, {}, {}});
    }

    // The local entity, with the record opened on it.
    void entidadeLocal(const QString& entidade) {
        local_.execute(QStringLiteral("UPDATE CONFIGURACOES SET ENTIDADEFTP = ?"), {entidade});
        registro_.open(local_);
        aberturas_ = 0;
    }

    // ENTIDADEFTP as stored (through a connection of its own).
    QString entidadeGravada() {
        db::FbConnection outra;
        outra.setParams(local_.params());
        outra.open();
        return outra.query(QStringLiteral("SELECT ENTIDADEFTP FROM CONFIGURACOES"))
            .value(0, 0)
            .toString();
    }

    // The step as a backup run makes it, on the run's use of ConexaoMySql; notes whether
    // it left the connection open.
    QDateTime executa(const db::MySqlParams& params) {
        ConexaoCentral conexao(params);
        UsoCentral uso(conexao);
        const QDateTime data = executa(uso);
        aberta_ = uso.conexao().isOpen();
        return data;
    }
    QDateTime executa(UsoCentral& uso) {
        ContextoEntidade contexto{.central = uso,
                                  .local = local_,
                                  .registro = registro_,
                                  .log = [this](const QString& linha) { log_ << linha; }};
        return AtualizaEntidade(contexto);
    }
    QDateTime executa() { return executa(central_.params()); }

    QDateTime relogioCentral() {
        return db_.query(QStringLiteral("select now()")).value(0, 0).toDateTime();
    }

    // The local clock of the tests; its date at 00:00 is the fallback reference date.
    const RelogioFixo relogio_{QDateTime(QDate(2001, 2, 3), QTime(14, 15, 16))};
    const QDateTime dataLocal_{QDate(2001, 2, 3), QTime(0, 0)};

    t::CentralDb central_;
    MySqlConnection db_;     // the test's own connection
    bool aberta_ = true;     // ConexaoMySql open after the step
    db::FbConnection local_; // Conexao
    RegistroConfiguracao registro_;
    int aberturas_ = 0; // reopenings of the record
    QStringList log_;   // the run log
};

TEST_F(AtualizaEntidadeTest, TheCentralClockIsTheReferenceDate) {
    entidadeLocal(QStringLiteral("E1"));
    const QDateTime antes = relogioCentral();
    const QDateTime data = executa();
    const QDateTime depois = relogioCentral();
    EXPECT_LE(antes, data);
    EXPECT_LE(data, depois);
    EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(aberta_);
    // No renames: the record was not touched.
    EXPECT_TRUE(registro_.isOpen());
    EXPECT_EQ(aberturas_, 0);
}

struct CasoRenomeacao {
    const char* nome;
    QString local;                                        // ENTIDADEFTP before
    std::vector<std::pair<QString, QString>> renomeacoes; // ent_temp rows (ent_ant, ent_nova)
    QStringList entidades;                                // bkp_entidades before
    QString localDepois;
    QStringList entidadesDepois;
    bool localFechada = false; // the local connection is closed when the step starts
};

// Every case leaves the record open; it is reopened whenever ent_temp has rows.
TEST_F(AtualizaEntidadeTest, RenamesTheEntityLocallyAndCentrallyWhenEntAntMatches) {
    const QString aspas = QStringLiteral("D'\u00c1vila \"Cia\" \\ n\u00ba 1");
    const QString barra = QStringLiteral("O'Brien\\' or '1'='1 \\\\ \u65e5\u672c \U0001F600");
    const CasoRenomeacao casos[] = {
        {"simple rename",
         QStringLiteral("VELHA"),
         {{QStringLiteral("OUTRA"), QStringLiteral("X")},
          {QStringLiteral("VELHA"), QStringLiteral("NOVA")}},
         {QStringLiteral("VELHA"), QStringLiteral("OUTRA"), QStringLiteral("VELHA")},
         QStringLiteral("NOVA"),
         {QStringLiteral("NOVA"), QStringLiteral("OUTRA"), QStringLiteral("NOVA")},
         false},
        {"quotes, backslashes and unicode to another such name",
         aspas,
         {{aspas, barra}},
         {aspas, QStringLiteral("D'\u00c1vila"), barra},
         barra,
         {barra, QStringLiteral("D'\u00c1vila"), barra},
         false},
        {"and back", barra, {{barra, aspas}}, {barra}, aspas, {aspas}, false},
        {"the first matching row wins",
         QStringLiteral("VELHA"),
         {{QStringLiteral("VELHA"), QStringLiteral("PRIMEIRA")},
          {QStringLiteral("VELHA"), QStringLiteral("SEGUNDA")}},
         {QStringLiteral("VELHA")},
         QStringLiteral("PRIMEIRA"),
         {QStringLiteral("PRIMEIRA")},
         false},
        {"local connection closed: it is opened",
         QStringLiteral("VELHA"),
         {{QStringLiteral("VELHA"), QStringLiteral("NOVA")}},
         {QStringLiteral("VELHA")},
         QStringLiteral("NOVA"),
         {QStringLiteral("NOVA")},
         true},
        {"same ent_nova: nothing changes",
         QStringLiteral("IGUAL"),
         {{QStringLiteral("IGUAL"), QStringLiteral("IGUAL")}},
         {QStringLiteral("IGUAL")},
         QStringLiteral("IGUAL"),
         {QStringLiteral("IGUAL")},
         false},
        {"no row matches exactly: nothing changes",
         QStringLiteral("VELHA"),
         {{QStringLiteral("velha"), QStringLiteral("A")},
          {QStringLiteral("VELHA "), QStringLiteral("B")},
          {QStringLiteral(" VELHA"), QStringLiteral("C")},
          {QStringLiteral("VELHA'"), QStringLiteral("D")}},
         {QStringLiteral("VELHA"), QStringLiteral("velha")},
         QStringLiteral("VELHA"),
         {QStringLiteral("VELHA"), QStringLiteral("velha")},
         false},
    };
    for (const CasoRenomeacao& caso : casos) {
        SCOPED_TRACE(caso.nome);
        t::CentralDb central;
        MySqlConnection db;
        central.connect(db);
        for (const auto& [ant, nova] : caso.renomeacoes) {
            db.execute(QStringLiteral("INSERT INTO ent_temp (ent_ant, ent_nova) VALUES (?, ?)"),
                       {ant, nova});
        }
        for (const QString& e : caso.entidades) {
            db.execute(QStringLiteral("INSERT INTO bkp_entidades (entidade) VALUES (?)"), {e});
        }
        entidadeLocal(caso.local);
        log_.clear();
        if (caso.localFechada) {
            local_.close();
        }

        const QDateTime antes = db.query(QStringLiteral("select now()")).value(0, 0).toDateTime();
        const QDateTime data = executa(central.params());

        EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
        EXPECT_GE(data, antes);
        EXPECT_NE(data, dataLocal_);
        EXPECT_EQ(entidadeGravada(), caso.localDepois);
        ASSERT_TRUE(registro_.isOpen());
        EXPECT_EQ(registro_.text(QStringLiteral("ENTIDADEFTP")), caso.localDepois);
        EXPECT_EQ(aberturas_, 1);
        EXPECT_EQ(entidadesCentrais(db), caso.entidadesDepois);
        EXPECT_FALSE(aberta_);
        // ent_temp stays as it was.
        EXPECT_EQ(db.query(QStringLiteral("SELECT count(*) FROM ent_temp")).value(0, 0).toInt(),
                  static_cast<int>(caso.renomeacoes.size()));
    }
}

TEST_F(AtualizaEntidadeTest, AnUnreachableServerGivesTheLocalDateAndALogLine) {
    entidadeLocal(QStringLiteral("VELHA"));
    db_.execute(QStringLiteral("INSERT INTO ent_temp (ent_ant, ent_nova) VALUES (?, ?)"),
                {QStringLiteral("VELHA"), QStringLiteral("NOVA")});

    EXPECT_EQ(executa(servidorFora(central_.params())), dataLocal_);
    ASSERT_EQ(log_.size(), 1);
    EXPECT_TRUE(log_[0].contains(QStringLiteral(":1"))) << log_[0].toStdString();
    EXPECT_TRUE(registro_.isOpen());
    EXPECT_EQ(aberturas_, 0);
    EXPECT_EQ(entidadeGravada(), QStringLiteral("VELHA"));
    EXPECT_FALSE(aberta_);
}

// A run that began inside the wait of another use of ConexaoMySql has no use of its own:
// the step leaves the connection alone and gives the local date, as when it is unreachable.
TEST_F(AtualizaEntidadeTest, WithoutTheConnectionTheStepGivesTheLocalDate) {
    entidadeLocal(QStringLiteral("VELHA"));
    db_.execute(QStringLiteral("INSERT INTO ent_temp (ent_ant, ent_nova) VALUES (?, ?)"),
                {QStringLiteral("VELHA"), QStringLiteral("NOVA")});
    ConexaoCentral conexao(central_.params());
    UsoCentral outra(conexao);
    UsoCentral daExecucao(conexao);
    ASSERT_FALSE(daExecucao);

    EXPECT_EQ(executa(daExecucao), dataLocal_);
    ASSERT_EQ(log_.size(), 1);
    EXPECT_TRUE(log_[0].contains(QStringLiteral("em uso"))) << log_[0].toStdString();
    EXPECT_EQ(entidadeGravada(), QStringLiteral("VELHA"));
    EXPECT_TRUE(registro_.isOpen());
    EXPECT_EQ(aberturas_, 0);
    EXPECT_FALSE(outra.conexao().isOpen());
}

// The errors after the connection opened: each gives the local date and one log line,
// and the record is open afterwards.
TEST_F(AtualizaEntidadeTest, ErrorsGiveTheLocalDateAndLeaveTheRecordOpen) {
    struct Caso {
        const char* nome;
        const char* tabelaRemovida; // of the central database
        QString localDepois;        // the local update runs before the central one
        int aberturas;
        const char* erro; // part of the log line
    };
    const Caso casos[] = {
        {"no ent_temp", "ent_temp", QStringLiteral("VELHA"), 0, "ent_temp"},
        {"no bkp_entidades", "bkp_entidades", QStringLiteral("NOVA"), 1, "bkp_entidades"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        t::CentralDb central;
        MySqlConnection db;
        central.connect(db);
        db.execute(QStringLiteral("INSERT INTO ent_temp (ent_ant, ent_nova) VALUES (?, ?)"),
                   {QStringLiteral("VELHA"), QStringLiteral("NOVA")});
        db.execute(QStringLiteral("DROP TABLE ") + QString::fromLatin1(caso.tabelaRemovida));
        entidadeLocal(QStringLiteral("VELHA"));
        log_.clear();

        EXPECT_EQ(executa(central.params()), dataLocal_);
        ASSERT_EQ(log_.size(), 1);
        EXPECT_TRUE(log_[0].contains(QString::fromLatin1(caso.erro))) << log_[0].toStdString();
        ASSERT_TRUE(registro_.isOpen());
        EXPECT_EQ(registro_.text(QStringLiteral("ENTIDADEFTP")), caso.localDepois);
        EXPECT_EQ(aberturas_, caso.aberturas);
        EXPECT_EQ(entidadeGravada(), caso.localDepois);
        EXPECT_FALSE(aberta_);
    }
}

// The select names the central database as params.database, quoted as an identifier.
TEST_F(AtualizaEntidadeTest, TheDatabaseNameIsQuotedAsAnIdentifier) {
    const QString nome = QStringLiteral("bkp`ov ") + central_.name().mid(7);
    MySqlConnection servidor;
    servidor.open(t::mariaDbParams());
    const QString quoted = QStringLiteral("`bkp``ov ") + central_.name().mid(7) + QLatin1Char('`');
    servidor.execute(QStringLiteral("CREATE DATABASE ") + quoted);
    struct Remove {
        MySqlConnection& s;
        QString q;
        ~Remove() {
            try {
                s.execute(QStringLiteral("DROP DATABASE IF EXISTS ") + q);
            } catch (...) {
            }
        }
    } remove{servidor, quoted};
    servidor.execute(QStringLiteral("CREATE TABLE ") + quoted +
                     QStringLiteral(".ent_temp (id INT NOT NULL AUTO_INCREMENT, ent_ant "
                                    "VARCHAR(100) NOT NULL, ent_nova VARCHAR(100) NOT NULL, "
                                    "PRIMARY KEY (id)) DEFAULT CHARSET = utf8mb4"));
    servidor.execute(QStringLiteral("CREATE TABLE ") + quoted +
                     QStringLiteral(".bkp_entidades (id INT NOT NULL AUTO_INCREMENT, entidade "
                                    "VARCHAR(100) NOT NULL, PRIMARY KEY (id)) "
                                    "DEFAULT CHARSET = utf8mb4"));
    servidor.execute(QStringLiteral("INSERT INTO ") + quoted +
                         QStringLiteral(".ent_temp (ent_ant, ent_nova) VALUES (?, ?)"),
                     {QStringLiteral("VELHA"), QStringLiteral("NOVA")});
    entidadeLocal(QStringLiteral("VELHA"));

    db::MySqlParams params = central_.params();
    params.database = nome;
    EXPECT_NE(executa(params), dataLocal_);
    EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(entidadeGravada(), QStringLiteral("NOVA"));
}

// ---- DataReferenciaReenvio ----------------------------------------------------------------

namespace {

// The resend's reference date on its own use of ConexaoMySql, with a timer ticking on this
// thread all along: the ticks tell whether events ran while the central server was waited
// for.
class DataReferenciaReenvioTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("referencia-reenvio"));
        ProgramLog::setFolder(dir_);
        QObject::connect(&relogio_, &QTimer::timeout, [this] { ++tiques_; });
        relogio_.start(20);
    }
    void TearDown() override { ProgramLog::setFolder(QString()); }

    // The lookup as the resend makes it; notes whether it left the connection open.
    QDateTime referencia(const db::MySqlParams& params) {
        ConexaoCentral conexao(params);
        UsoCentral uso(conexao);
        try {
            const QDateTime data = DataReferenciaReenvio(uso);
            aberta_ = uso.conexao().isOpen();
            return data;
        } catch (...) {
            aberta_ = uso.conexao().isOpen();
            throw;
        }
    }

    QString log() const {
        return t::readFile(dir_ + QLatin1Char('/') + QLatin1String(ProgramLog::FileName));
    }

    static QDateTime hoje() { return QDateTime(QDate::currentDate(), QTime(0, 0)); }

    t::CentralDb central_;
    QString dir_;
    QTimer relogio_;
    int tiques_ = 0;
    bool aberta_ = true; // ConexaoMySql open after the lookup
};

} // namespace

TEST_F(DataReferenciaReenvioTest, IsTheCentralClock) {
    MySqlConnection db;
    central_.connect(db);
    const auto relogio = [&db] {
        return db.query(QStringLiteral("select now()")).value(0, 0).toDateTime();
    };
    const QDateTime antes = relogio();
    const QDateTime data = referencia(central_.params());
    EXPECT_LE(antes, data);
    EXPECT_LE(data, relogio());
    EXPECT_FALSE(aberta_);
    EXPECT_FALSE(log().contains(QStringLiteral("Renviar Backup")));
}

// The server takes the login and then never answers the clock's query: the events go on
// during the wait, and when the connection is cut the date is today's at 00:00, the error
// in the program log.
TEST_F(DataReferenciaReenvioTest, AServerThatStopsAnsweringGivesTodayWithoutFreezingTheEvents) {
    const db::MySqlParams& p = central_.params();
    t::RelayTcp relay(p.host, p.port, std::chrono::milliseconds(1500));
    relay.segura(1); // the login passes; the query is held
    db::MySqlParams viaRelay = p;
    viaRelay.port = relay.porta();

    QElapsedTimer tempo;
    tempo.start();
    const QDateTime data = referencia(viaRelay);
    const qint64 espera = tempo.elapsed();
    EXPECT_EQ(data, hoje());
    EXPECT_GE(espera, 1400);
    EXPECT_GT(tiques_, espera / 20 / 4) << tiques_ << " ticks in " << espera << " ms";
    EXPECT_EQ(relay.cortadas(), 1);
    EXPECT_FALSE(aberta_);
    const QString texto = log();
    EXPECT_TRUE(texto.contains(QStringLiteral("Renviar Backup")) &&
                texto.contains(QStringLiteral("a data de referência é a local")))
        << texto.toStdString();
}

// A server that accepts the connection and never says a word: the connection is not made
// within its time-out, the error reaches the resend (it ends there), and the events went on
// during the wait.
TEST_F(DataReferenciaReenvioTest, AServerThatNeverAnswersRaisesWithoutFreezingTheEvents) {
    const t::PortaLocal muda(true);
    db::MySqlParams params = central_.params();
    params.host = QStringLiteral("127.0.0.1");
    params.port = muda.porta();
    params.connectTimeoutSeconds = 2;

    QElapsedTimer tempo;
    tempo.start();
    EXPECT_THROW(referencia(params), db::DbError);
    const qint64 espera = tempo.elapsed();
    EXPECT_GE(espera, 1900);
    EXPECT_LT(espera, 30000);
    EXPECT_GT(tiques_, espera / 20 / 4) << tiques_ << " ticks in " << espera << " ms";
    EXPECT_FALSE(aberta_);
}

// ---- VerificaSolicitacao ------------------------------------------------------------------

RegistroSistema sistema(int codigo, std::optional<int> backup) {
    RegistroSistema r;
    r.CODIGO = codigo;
    r.DESCRICAO = QStringLiteral("SISTEMA %1").arg(codigo);
    r.PATH = QStringLiteral("/bancos/S%1.FDB").arg(codigo);
    r.backup = backup;
    return r;
}

class VerificaSolicitacaoTest : public ::testing::Test {
protected:
    void SetUp() override {
        central_.connect(db_);
        conexao_.emplace(central_.params());
        pasta_ = t::scratchDir(QStringLiteral("ucentral-solicitacao"));
        ProgramLog::setFolder(pasta_);
        sistemas_.append(sistema(3, 1));
        sistemas_.append(sistema(5, 0)); // hidden by the filter
        sistemas_.append(sistema(7, 1));
        sistemas_.append(sistema(8, std::nullopt)); // hidden: no SISTEMAS row
        sistemas_.append(sistema(3, 1));            // a second record of code 3
        sistemas_.all().back().DESCRICAO = QStringLiteral("SEGUNDO 3");
        sistemas_.setFiltered(true);
    }
    void TearDown() override { ProgramLog::setFolder(QString()); }

    qint64 solicita(int codsis, const QString& entidade, int recebido = 0, int cancelado = 0) {
        db_.execute(QStringLiteral("INSERT INTO app_bkp (bkp_codsis, bkp_entidade, bkp_recebido, "
                                   "bkp_cancelado) VALUES (?, ?, ?, ?)"),
                    {codsis, entidade, recebido, cancelado});
        return static_cast<qint64>(db_.lastInsertId());
    }

    struct Estado {
        int recebido = 0;
        bool hora = false; // bkp_hrrecebimento set
        int enviado = 0;
        int cancelado = 0;
        bool operator==(const Estado&) const = default;
    };
    Estado estado(qint64 id) {
        const SqlResult r = db_.query(
            QStringLiteral("SELECT bkp_recebido, bkp_hrrecebimento, bkp_enviado, bkp_cancelado "
                           "FROM app_bkp WHERE bkp_id = ?"),
            {id});
        if (r.rowCount() != 1) {
            throw std::runtime_error("no such request");
        }
        return {r.value(0, 0).toInt(), !r.value(0, 1).isNull(), r.value(0, 2).toInt(),
                r.value(0, 3).toInt()};
    }

    // Runs the poll on conexao_; records each backup's record, and checks at that moment
    // that the poll let the connection go (closed, free for the run). True when it ran.
    bool verifica(const QString& entidade) {
        return VerificaSolicitacao(*conexao_, entidade, sistemas_,
                                   [this](const RegistroSistema& r) {
                                       EXPECT_FALSE(conexao_->emUso());
                                       EXPECT_FALSE(aberta(*conexao_));
                                       backups_.push_back(r);
                                       if (falhaNoBackup_ == static_cast<int>(backups_.size())) {
                                           throw std::runtime_error("backup falhou");
                                       }
                                   });
    }
    // Whether the connection is open, seen through a use of it.
    static bool aberta(ConexaoCentral& conexao) {
        UsoCentral uso(conexao);
        return uso.conexao().isOpen();
    }

    QString logPrograma() const { return t::readFile(ProgramLog::filePath()); }

    t::CentralDb central_;
    MySqlConnection db_;
    std::optional<ConexaoCentral> conexao_; // ConexaoMySql
    QString pasta_;
    ListaSistemas sistemas_;
    std::vector<RegistroSistema> backups_;
    int falhaNoBackup_ = 0; // the backup (1-based) that throws; 0: none
};

std::vector<int> codigos(const std::vector<RegistroSistema>& lista) {
    std::vector<int> c;
    for (const RegistroSistema& r : lista) {
        c.push_back(r.CODIGO);
    }
    return c;
}

TEST_F(VerificaSolicitacaoTest, RunsTheVisibleSystemsInRequestOrderAndMarksEveryRequest) {
    using E = Estado;
    const E processada{1, true, 1, 0};
    struct Caso {
        int codsis;
        const char* entidade;
        int recebido;
        int cancelado;
        Estado depois;
    };
    const Caso casos[] = {
        {3, "E1", 0, 0, processada},         // backup of the first record of code 3
        {5, "E1", 0, 0, processada},         // hidden (backup 0): no backup
        {99, "E1", 0, 0, processada},        // unknown code: no backup
        {7, "E1", 0, 0, processada},         // backup
        {8, "E1", 0, 0, processada},         // hidden (no SISTEMAS row): no backup
        {3, "E1", 0, 0, processada},         // the same system again: a second backup
        {3, "E2", 0, 0, E{0, false, 0, 0}},  // another entity
        {3, "E1 ", 0, 0, processada},        // trailing blanks compare equal in MySQL
        {3, " E1", 0, 0, E{0, false, 0, 0}}, // a leading blank does not
        {3, "E1", 1, 0, E{1, false, 0, 0}},  // already received
        {3, "E1", 0, 1, E{0, false, 0, 1}},  // cancelled
        {3, "E1x", 0, 0, E{0, false, 0, 0}},
    };
    std::vector<qint64> ids;
    for (const Caso& c : casos) {
        ids.push_back(solicita(c.codsis, QString::fromUtf8(c.entidade), c.recebido, c.cancelado));
    }

    verifica(QStringLiteral("  E1\t "));

    EXPECT_EQ(codigos(backups_), (std::vector<int>{3, 7, 3, 3}));
    for (const RegistroSistema& r : backups_) {
        EXPECT_NE(r.DESCRICAO, QStringLiteral("SEGUNDO 3"));
        EXPECT_EQ(r.PATH, QStringLiteral("/bancos/S%1.FDB").arg(r.CODIGO));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(estado(ids[i]) == casos[i].depois);
    }
    EXPECT_FALSE(aberta(*conexao_));
    EXPECT_FALSE(QFile::exists(ProgramLog::filePath()));

    // A second poll finds nothing left.
    backups_.clear();
    verifica(QStringLiteral("E1"));
    EXPECT_TRUE(backups_.empty());
    EXPECT_FALSE(QFile::exists(ProgramLog::filePath()));
}

TEST_F(VerificaSolicitacaoTest, TheFilterDecidesWhichSystemsAreVisible) {
    const qint64 id = solicita(5, QStringLiteral("E1"));
    sistemas_.setFiltered(false);
    verifica(QStringLiteral("E1"));
    EXPECT_EQ(codigos(backups_), std::vector<int>{5});
    EXPECT_TRUE(estado(id) == (Estado{1, true, 1, 0}));
}

// Entities with quotes and backslashes are bound, never pasted: each poll matches only
// its own entity's rows.
TEST_F(VerificaSolicitacaoTest, AnEntityWithQuotesOrBackslashesMatchesOnlyItsOwnRows) {
    const QString entidades[] = {
        QStringLiteral("O'Brien"),
        QStringLiteral("O\\'Brien"),
        QStringLiteral("O''Brien"),
        QStringLiteral("O\\\\'Brien"),
        QStringLiteral("x' or '1'='1"),
        QStringLiteral("\\"),
        QStringLiteral("%"),
        QStringLiteral("D'\u00c1vila \u65e5\u672c"),
    };
    std::vector<qint64> ids;
    for (const QString& e : entidades) {
        ids.push_back(solicita(3, e));
    }
    for (size_t vez = 0; vez < std::size(entidades); ++vez) {
        SCOPED_TRACE(entidades[vez].toStdString());
        backups_.clear();
        verifica(entidades[vez]);
        EXPECT_EQ(backups_.size(), 1u);
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(estado(ids[i]).enviado, i <= vez ? 1 : 0) << i;
        }
    }
    EXPECT_FALSE(QFile::exists(ProgramLog::filePath()));
}

TEST_F(VerificaSolicitacaoTest, AServerThatDoesNotAnswerWritesTheProgramLogAndThrowsNothing) {
    const qint64 id = solicita(3, QStringLiteral("E1"));
    conexao_.emplace(servidorFora(central_.params()));
    verifica(QStringLiteral("E1"));
    EXPECT_TRUE(backups_.empty());
    EXPECT_FALSE(aberta(*conexao_));
    EXPECT_TRUE(estado(id) == (Estado{0, false, 0, 0}));

    const QStringList linhas = logPrograma().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(linhas.size(), 1);
    EXPECT_TRUE(linhas[0].startsWith(QStringLiteral("Erro ao conectar com o servidor MYSQL!-")))
        << linhas[0].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("<<'\\d\\d:\\d\\d:\\d\\d'>>$"))
                    .match(linhas[0])
                    .hasMatch())
        << linhas[0].toStdString();
}

// A backup that throws ends the poll the same way: the requests stay picked up, none is
// marked processed, the later backups do not run.
TEST_F(VerificaSolicitacaoTest, ABackupThatThrowsEndsThePollLikeADatabaseError) {
    const qint64 a = solicita(3, QStringLiteral("E1"));
    const qint64 b = solicita(7, QStringLiteral("E1"));
    falhaNoBackup_ = 1;
    verifica(QStringLiteral("E1"));
    EXPECT_EQ(codigos(backups_), std::vector<int>{3});
    EXPECT_FALSE(aberta(*conexao_));
    for (const qint64 id : {a, b}) {
        EXPECT_TRUE(estado(id) == (Estado{1, true, 0, 0}));
    }
    EXPECT_TRUE(
        logPrograma().startsWith(QStringLiteral("Erro ao conectar com o servidor MYSQL!-")));
}

TEST_F(VerificaSolicitacaoTest, NothingPendingRunsNothingAndLeavesTheConnectionClosed) {
    verifica(QStringLiteral("E1"));
    EXPECT_TRUE(backups_.empty());
    EXPECT_FALSE(aberta(*conexao_));
    EXPECT_FALSE(QFile::exists(ProgramLog::filePath()));
}

// The connection in use (a backup run holds it, the poll ticked in one of its waits): the
// poll does nothing this time, and the next one picks the request up.
TEST_F(VerificaSolicitacaoTest, APollWhileTheConnectionIsInUseLeavesItAndTheRequestsAlone) {
    const qint64 id = solicita(3, QStringLiteral("E1"));
    {
        UsoCentral daExecucao(*conexao_);
        ASSERT_TRUE(daExecucao);
        EXPECT_FALSE(verifica(QStringLiteral("E1")));
        EXPECT_TRUE(daExecucao.obtido());
        EXPECT_FALSE(daExecucao.conexao().isOpen());
    }
    EXPECT_TRUE(backups_.empty());
    EXPECT_TRUE(estado(id) == (Estado{0, false, 0, 0}));
    EXPECT_FALSE(QFile::exists(ProgramLog::filePath()));

    EXPECT_TRUE(verifica(QStringLiteral("E1")));
    EXPECT_EQ(codigos(backups_), std::vector<int>{3});
    EXPECT_TRUE(estado(id) == (Estado{1, true, 1, 0}));
}

} // namespace
