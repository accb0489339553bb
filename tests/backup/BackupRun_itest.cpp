// One backup run against the Firebird test server: a good backup on both paths (services
// API and gbak), a database whose backup does not restore, an unreachable database, a
// backup folder that cannot be made, a system name that cannot name a file and a remote
// request.

#include "backup/BackupRun.h"
#include "backup/BackupStatus.h"
#include "backup/CentralDatabase.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/CentralDb.h"
#include "support/PrivateServer.h"
#include "support/RecordingUi.h"
#include "support/SmallDisk.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// The entries of a zip archive, in order.
QStringList entradasZip(const QString& zip) {
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool extrai(const QString& zip, const QString& pasta) {
    QProcess p;
    p.start(QStringLiteral("unzip"),
            {QStringLiteral("-q"), QStringLiteral("-o"), zip, QStringLiteral("-d"), pasta});
    return p.waitForFinished(120000) && p.exitCode() == 0;
}

QStringList arquivos(const QString& pasta) {
    return QDir(pasta).entryList(QDir::Files, QDir::Name);
}

// An application database with a version table and some rows. `quebrado`: its backup
// does not restore: a unique index on a stored function whose body changed after the rows
// went in, so rebuilding the index on restore meets duplicate keys.
// `local`: the database's location when not the shared server's.
void criaBanco(const QString& arquivo, bool quebrado, int linhas = 200, QString local = {}) {
    db::FbConnection c;
    c.setParams(t::firebirdParams(local.isEmpty() ? t::firebirdLocation(arquivo) : local));
    c.createDatabase();
    c.execute(QStringLiteral(
        "CREATE TABLE INFO_CLIENTE (SCRIPT VARCHAR(10), VERSAO_BANCO_RELEASE VARCHAR(10))"));
    c.execute(QStringLiteral(
        "CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(60))"));
    c.execute(QStringLiteral("INSERT INTO INFO_CLIENTE VALUES ('4', '17')"));
    c.execute(
        QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= %1) DO BEGIN "
                       "INSERT INTO CLIENTES VALUES (:I, 'Cliente ' || :I); I = I + 1; END END")
            .arg(linhas));
    if (quebrado) {
        c.execute(QStringLiteral(
            "CREATE FUNCTION CHAVE(X INTEGER) RETURNS INTEGER AS BEGIN RETURN X; END"));
        c.execute(
            QStringLiteral("CREATE UNIQUE INDEX UX_CHAVE ON CLIENTES COMPUTED BY (CHAVE(ID))"));
        c.execute(QStringLiteral(
            "ALTER FUNCTION CHAVE(X INTEGER) RETURNS INTEGER AS BEGIN RETURN 0; END"));
    }
    c.close();
}

int contaClientes(const QString& local) {
    db::FbConnection c;
    c.setParams(t::firebirdParams(local));
    c.open();
    const int n = c.query(QStringLiteral("SELECT COUNT(*) FROM CLIENTES")).value(0, 0).toInt();
    c.close();
    return n;
}

using backupov::test::DiscoPequeno;

struct Envio {
    QString arquivo;
    bool arquivoExistia = false;
    QString destino;
    QString status;
    QString nameSystem;
    QString versao;
    QString host;
};

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Left by an earlier run: each run clears it at its start.
        estado_.FalhaEnvio.liga();
        dir_ = t::scratchDir(QStringLiteral("backup"));
        QDir().mkpath(dir_ + QStringLiteral("/programa"));
        QDir().mkpath(dir_ + QStringLiteral("/bancos"));
        ProgramLog::setFolder(dir_ + QStringLiteral("/programa"));

        const QString config = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(config, t::firebirdUser(), t::firebirdPassword());
        conexao_.setParams(t::firebirdParams(config));
        conexao_.open();

        QString ini = t::readFile(QStringLiteral(BACKUPOV_SOURCE_DIR "/config/backup-ov.ini"));
        for (const char* chave : {"SenhaBancos", "SenhaFB3", "SenhaRestauracao"}) {
            const QString k = QString::fromLatin1(chave);
            ini.replace(k + QLatin1Char('=') + t::shippedSetting(QStringLiteral("Firebird"), k),
                        k + QLatin1Char('=') + t::firebirdPassword());
        }
        ini.replace(QStringLiteral("PastaPrograma=\n"), QStringLiteral("PastaPrograma=programa\n"));
        ini.replace(QStringLiteral("ProgramFiles=\n"), QStringLiteral("ProgramFiles=pf\n"));
        ini.replace(
            QStringLiteral("PortaPadrao=") +
                t::shippedSetting(QStringLiteral("Firebird"), QStringLiteral("PortaPadrao")),
            QStringLiteral("PortaPadrao=") +
                t::setting(QStringLiteral("Firebird"), QStringLiteral("Porta")));
        t::writeFile(dir_ + QStringLiteral("/backup-ov.ini"), ini);
        settings_ = AgentSettings::load(dir_ + QStringLiteral("/backup-ov.ini"), dir_);
        configura(QStringLiteral("BACKUP_LOCAL = 1, ENVIARVIAFTP = 0, CBTRAN = 0, CBDETALHES = 1"));
    }

    void configura(const QString& atribuicoes) {
        conexao_.execute(QStringLiteral("UPDATE CONFIGURACOES SET ") + atribuicoes);
        registro_.open(conexao_);
    }

    ContextoBackup contexto() {
        ContextoBackup c{.settings = settings_,
                         .avisos = ui_,
                         .bandeja = ui_,
                         .andamento = ui_,
                         .conexao = conexao_,
                         .registro = registro_,
                         .central = central_,
                         .estado = estado_};
        c.enviaBackup = [this](UsoCentral& central, Tdatabaseinfo& info, int,
                               const QString& arquivo, const QString& destino,
                               const QString& status, const auto&) {
            emAndamentoNoEnvio_ = estado_.BackupEmAndamento.ligada();
            centralNoEnvio_ = central.obtido() && central_.emUso();
            envios_.push_back({arquivo, QFileInfo::exists(arquivo), destino, status,
                               info.nameSystem, info.VersaoDataBase, info.host});
            if (noEnvio_) {
                noEnvio_(arquivo);
            }
            return uploadChega_;
        };
        c.dicaConectado = QStringLiteral("conectado");
        return c;
    }

    ResultadoBackup executa(const QString& descricao, const QString& sistema, const QString& local,
                            int codigo = 1) {
        BackupBanco backup(contexto());
        const ResultadoBackup r = backup.Inicial_Bkp(descricao, sistema, local, codigo);
        log_ = backup.log();
        return r;
    }

    QString logTexto() const { return log_.join(QLatin1Char('\n')); }
    QString bkp() const { return dir_ + QStringLiteral("/bancos/BKP"); }

    QString dir_;
    AgentSettings settings_;
    t::UiDeTeste ui_;
    db::FbConnection conexao_;
    RegistroConfiguracao registro_;
    EstadoExecucao estado_;
    bool emAndamentoNoEnvio_ = false;
    // The run held the central connection when it handed the archive over.
    bool centralNoEnvio_ = false;
    ConexaoCentral central_;
    bool uploadChega_ = true;
    RelogioFixo relogio_{QDateTime(QDate(2020, 3, 5), QTime(9, 7, 3))};
    std::vector<Envio> envios_;
    // Called with the archive when it is handed to the upload (the run's files are there).
    std::function<void(const QString&)> noEnvio_;
    QStringList log_;
};

struct stat estado(const QString& caminho) {
    struct stat st {};
    if (::stat(QFile::encodeName(caminho).constData(), &st) != 0) {
        ADD_FAILURE() << "stat " << caminho.toStdString();
    }
    return st;
}

} // namespace

TEST_F(BackupTest, AGoodBackupIsRestoredPackedKeptAndHandedToTheUpload) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false);
    configura(QStringLiteral("ENVIARVIAFTP = 1"));

    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("RIZUZADE"), t::firebirdLocation(banco));

    EXPECT_TRUE(r.alcancado);
    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_FALSE(r.corrompido);
    // Only the archive is left, its single entry the backup file under its bare name.
    EXPECT_EQ(arquivos(bkp()), QStringList{QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK.zip")});
    EXPECT_EQ(entradasZip(bkp() + QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK.zip")),
              QStringList{QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK")});

    ASSERT_EQ(envios_.size(), 1u);
    EXPECT_EQ(envios_[0].status, QStringLiteral("0"));
    EXPECT_EQ(envios_[0].destino, QStringLiteral("CONTAB_5_3_2020__9_7_3_FBK.zip"));
    EXPECT_TRUE(envios_[0].arquivoExistia);
    EXPECT_EQ(envios_[0].nameSystem, QStringLiteral("Contabilidade"));
    EXPECT_EQ(envios_[0].versao, QStringLiteral("4.17"));
    EXPECT_TRUE(emAndamentoNoEnvio_);
    EXPECT_TRUE(centralNoEnvio_);
    EXPECT_FALSE(central_.emUso());

    // The run's texts, in order.
    const QStringList esperadas = {
        QStringLiteral("Preparando para gerar o backup..."),
        QStringLiteral("  Ignorar checksum: 0"),
        QStringLiteral("  Formato transportável: 0"),
        QStringLiteral("  Nome do servidor: 127.0.0.1/") +
            t::setting(QStringLiteral("Firebird"), QStringLiteral("Porta")),
        QStringLiteral("***************** INICIO *****************"),
        QStringLiteral("***************** FIM *****************"),
        QStringLiteral("Preparando para restaurar o backup..."),
        QStringLiteral("***************** INICIO *****************"),
        QStringLiteral("Backup restaurado com sucesso."),
        QStringLiteral("Compactando Banco, Por Favor Aguarde..."),
    };
    qsizetype desde = 0;
    for (const QString& e : esperadas) {
        const qsizetype i = log_.indexOf(e, desde);
        ASSERT_GE(i, 0) << e.toStdString() << "\n" << logTexto().toStdString();
        desde = i + 1;
    }
    EXPECT_EQ(ui_.andamento, log_);
    EXPECT_TRUE(ui_.titulos.contains(
        QStringLiteral(
            "Realizando Backup do banco \" RIZUZADE \"   Firebird.. \" %1 \" , Aguarde...")
            .arg(t::setting(QStringLiteral("Firebird"), QStringLiteral("Porta")))))
        << ui_.titulos.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(ui_.dicas.contains(QStringLiteral("Realizando Backup do \"RIZUZADE\"")));
    EXPECT_EQ(ui_.dicas.last(), QStringLiteral("conectado"));
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].endsWith(
        QStringLiteral("Backup do Banco \" RIZUZADE \" iniciado as \" 09:07:03 hs. \" ")));
    EXPECT_FALSE(ui_.animando);

    // The run log file bears the name after the name table.
    const QString salvo = t::readFile(dir_ + QStringLiteral("/programa/log_Contabilidade.txt"));
    EXPECT_TRUE(salvo.contains(QStringLiteral("Backup restaurado com sucesso.")))
        << salvo.toStdString();
    EXPECT_FALSE(salvo.contains(t::firebirdPassword()));
    EXPECT_FALSE(estado_.BackupEmAndamento);
    EXPECT_FALSE(estado_.FalhaEnvio);
    EXPECT_EQ(estado_.DataReferencia(), QDateTime(QDate(2020, 3, 5), QTime(0, 0)));
}

TEST_F(BackupTest, WithoutTheLocalCopyTheBackupFolderEndsAsItWas) {
    const QString banco = dir_ + QStringLiteral("/bancos/GESTAO.FDB");
    criaBanco(banco, false);
    configura(QStringLiteral("BACKUP_LOCAL = 0"));
    const ResultadoBackup r =
        executa(QStringLiteral("GESTAO"), QStringLiteral("Gestão"), t::firebirdLocation(banco), 3);
    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_TRUE(arquivos(bkp()).isEmpty()) << arquivos(bkp()).join(QLatin1Char(' ')).toStdString();
    // ENVIARVIAFTP = 0: nothing is handed to the upload.
    EXPECT_TRUE(envios_.empty());
    // Code 3 has a version query this database cannot answer.
    EXPECT_TRUE(log_.contains(QStringLiteral("O Banco 3 não possui configurações de versões.")));
}

TEST_F(BackupTest, ABackupThatDoesNotRestoreSendsAConsistentCopyOfTheDatabase) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, true, 50);
    configura(QStringLiteral("ENVIARVIAFTP = 1"));
    const QString programLog = dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt");

    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("SisPelmo"), t::firebirdLocation(banco));

    EXPECT_TRUE(r.alcancado);
    EXPECT_FALSE(r.verificado());
    EXPECT_TRUE(r.corrompido);
    EXPECT_TRUE(r.arquivoCriado);
    EXPECT_TRUE(
        log_.contains(QStringLiteral("Ocorreu um erro inesperado. O restore não foi concluído.")))
        << logTexto().toStdString();
    EXPECT_FALSE(log_.contains(QStringLiteral("Backup restaurado com sucesso.")));
    EXPECT_TRUE(t::readFile(programLog).contains(QStringLiteral("Erro ao Restaurar Banco ..")));

    const QString zip = QStringLiteral("CONTAB.FDB_5_3_2020__9_7_3.FDB.zip");
    EXPECT_EQ(arquivos(bkp()), QStringList{zip});
    EXPECT_EQ(entradasZip(bkp() + QLatin1Char('/') + zip),
              (QStringList{QStringLiteral("CONTAB.FDB_5_3_2020__9_7_3.FDB"),
                           QStringLiteral("LOG_Erro_Restoure.txt")}));
    ASSERT_EQ(envios_.size(), 1u);
    EXPECT_EQ(envios_[0].status, QStringLiteral("1"));
    EXPECT_EQ(envios_[0].destino, QStringLiteral("CONTAB_5_3_2020__9_7_3_FDB.zip"));
    EXPECT_EQ(envios_[0].nameSystem, QStringLiteral("Pelmo"));

    // The copy is a database that opens as it is and holds the rows.
    const QString extraido = dir_ + QStringLiteral("/extraido");
    ASSERT_TRUE(extrai(bkp() + QLatin1Char('/') + zip, extraido));
    EXPECT_EQ(contaClientes(t::firebirdLocation(extraido +
                                                QStringLiteral("/CONTAB.FDB_5_3_2020__9_7_3.FDB"))),
              50);
    const QString logRestauracao = t::readFile(extraido + QStringLiteral("/LOG_Erro_Restoure.txt"));
    EXPECT_TRUE(logRestauracao.contains(QStringLiteral("UX_CHAVE")))
        << logRestauracao.toStdString();
    // The live database is out of its backup lock again: it takes writes.
    db::FbConnection vivo;
    vivo.setParams(t::firebirdParams(t::firebirdLocation(banco)));
    vivo.open();
    EXPECT_NO_THROW(vivo.execute(QStringLiteral("INSERT INTO INFO_CLIENTE VALUES ('5', '1')")));
    EXPECT_EQ(
        vivo.query(QStringLiteral("SELECT MON$BACKUP_STATE FROM MON$DATABASE")).value(0, 0).toInt(),
        0);
    vivo.close();
    EXPECT_FALSE(estado_.BackupEmAndamento);
}

TEST_F(BackupTest, AnUnreachableDatabaseEndsTheRunWithoutFiles) {
    struct Caso {
        const char* nome;
        QString local;
    };
    const Caso casos[] = {
        {"missing file", t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO_EXISTE.FDB"))},
        {"no server on that port",
         QStringLiteral("127.0.0.1/1:") + dir_ + QStringLiteral("/bancos/X.FDB")},
        {"server without a port", QStringLiteral("host-que-nao-existe.invalid:/db/X.FDB")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const ResultadoBackup r = executa(QStringLiteral("X"), QStringLiteral("Folha"), c.local, 4);
        EXPECT_FALSE(r.alcancado);
        EXPECT_FALSE(r.verificado());
        EXPECT_TRUE(log_.contains(QStringLiteral("Não foi possivel conectar com o banco do Folha")))
            << logTexto().toStdString();
        EXPECT_FALSE(QFileInfo::exists(bkp()));
        EXPECT_FALSE(estado_.BackupEmAndamento);
        EXPECT_TRUE(ui_.baloes.isEmpty());
        EXPECT_TRUE(envios_.empty());
        EXPECT_TRUE(QFileInfo::exists(dir_ + QStringLiteral("/programa/log_Folha.txt")));
    }
    // The wrong password: the message tells the login failed, and never shows the password.
    const QString banco = dir_ + QStringLiteral("/bancos/SENHA.FDB");
    criaBanco(banco, false, 1);
    settings_.senhaBancos = QStringLiteral("senha-errada");
    const ResultadoBackup r =
        executa(QStringLiteral("SENHA"), QStringLiteral("Folha"), t::firebirdLocation(banco), 4);
    EXPECT_FALSE(r.alcancado);
    EXPECT_FALSE(logTexto().contains(QStringLiteral("senha-errada")));
}

TEST_F(BackupTest, ABackupFolderThatCannotBeMadeStopsTheRunWithItsMessage) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 1);
    t::writeFile(bkp(), "um arquivo no lugar da pasta");
    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    EXPECT_TRUE(r.alcancado);
    EXPECT_TRUE(r.erro);
    EXPECT_FALSE(r.verificado());
    const qsizetype i =
        log_.indexOf(QStringLiteral("Ocorreu um erro inesperado. O backup não foi concluído."));
    ASSERT_GE(i, 0) << logTexto().toStdString();
    EXPECT_EQ(log_.value(i + 1), QStringLiteral("Informações da exceção:"));
    EXPECT_TRUE(log_.value(i + 2).startsWith(QStringLiteral("  ")));
    EXPECT_TRUE(log_.value(i + 2).contains(bkp()));
    EXPECT_FALSE(estado_.BackupEmAndamento);
}

TEST_F(BackupTest, ASystemNameThatCannotNameAFileSkipsTheLogFileOnly) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 1);
    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("A/B"), t::firebirdLocation(banco));
    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_FALSE(estado_.BackupEmAndamento);
    EXPECT_TRUE(t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"))
                    .contains(QStringLiteral("A/B")));
}

// The Firebird 3 system: the external tool, its credentials in its environment only.
class BackupGbakTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        // A stand-in for the tool in the utilities folder that records its command line and
        // whether the credentials reached it, then runs the real gbak.
        const QString gbak = QStandardPaths::findExecutable(QStringLiteral("gbak"));
        ASSERT_FALSE(gbak.isEmpty());
        const QString pasta = dir_ + QStringLiteral("/pf/Orvane/Utilitarios/gbak3");
        QDir().mkpath(pasta);
        registro_gbak_ = dir_ + QStringLiteral("/gbak-chamadas.txt");
        t::writeFile(
            pasta + QStringLiteral("/gbak"),
            QStringLiteral(
                "#!/bin/sh\n"
                "printf '%s|' \"$@\" >> '%1'\n"
                "[ -n \"$ISC_USER\" ] && [ -n \"$ISC_PASSWORD\" ] && printf 'credenciais' >> '%1'\n"
                "echo >> '%1'\n"
                "exec '%2' \"$@\"\n")
                .arg(registro_gbak_, gbak));
        QFile::setPermissions(pasta + QStringLiteral("/gbak"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString registro_gbak_;
};

TEST_F(BackupGbakTest, TheFirebird3SystemIsBackedUpAndRestoredByGbak) {
    const QString banco = dir_ + QStringLiteral("/bancos/PELMO.FDB");
    criaBanco(banco, false, 100);
    const ResultadoBackup r =
        executa(QStringLiteral("PELMO"), QStringLiteral("PELMO30"), t::firebirdLocation(banco));
    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_EQ(arquivos(bkp()), QStringList{QStringLiteral("PELMO_5_3_2020__9_7_3.FBK.zip")});

    const QStringList chamadas =
        t::readFile(registro_gbak_).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(chamadas.size(), 2) << t::readFile(registro_gbak_).toStdString();
    const QString fbk = bkp() + QStringLiteral("/PELMO_5_3_2020__9_7_3.FBK");
    EXPECT_EQ(chamadas[0], QStringLiteral("-B|-V|-NT|") + t::firebirdLocation(banco) +
                               QLatin1Char('|') + fbk + QStringLiteral("|credenciais"));
    EXPECT_EQ(chamadas[1], QStringLiteral("-R|-V|") + fbk + QLatin1Char('|') + fbk +
                               QStringLiteral(".FDB|credenciais"));
    EXPECT_FALSE(t::readFile(registro_gbak_).contains(t::firebirdPassword()));
    EXPECT_FALSE(logTexto().contains(t::firebirdPassword()));
}

TEST_F(BackupGbakTest, AGbakRestoreThatEndsBadlyTakesTheCorruptBranch) {
    const QString banco = dir_ + QStringLiteral("/bancos/PELMO.FDB");
    criaBanco(banco, true, 20);
    configura(QStringLiteral("ENVIARVIAFTP = 1"));
    const ResultadoBackup r =
        executa(QStringLiteral("PELMO"), QStringLiteral("PELMO30"), t::firebirdLocation(banco));
    EXPECT_TRUE(r.corrompido) << logTexto().toStdString();
    EXPECT_FALSE(log_.contains(QStringLiteral("Backup restaurado com sucesso.")));
    ASSERT_EQ(envios_.size(), 1u);
    EXPECT_EQ(envios_[0].status, QStringLiteral("1"));
    EXPECT_EQ(arquivos(bkp()), QStringList{QStringLiteral("PELMO.FDB_5_3_2020__9_7_3.FDB.zip")});
}

// gbak writes the backup file as the agent: whatever the agent's umask, it is the agent's
// alone from the moment it exists, and nothing else in the folder is open to other local
// users (seen while the archive is sent, when the backup and the test restore are still
// there).
TEST_F(BackupGbakTest, WhatGbakWritesIsClosedToOthersWhateverTheUmask) {
    configura(QStringLiteral("ENVIARVIAFTP = 1"));
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        const QString nome = QStringLiteral("PELMO%1").arg(mascara, 3, 8, QLatin1Char('0'));
        const QString banco = dir_ + QStringLiteral("/bancos/") + nome + QStringLiteral(".FDB");
        criaBanco(banco, false, 20);
        std::map<QString, mode_t> vistos;
        noEnvio_ = [&](const QString& arquivo) {
            const QDir pasta = QFileInfo(arquivo).dir();
            for (const QString& n : pasta.entryList(QDir::Files | QDir::Hidden)) {
                vistos[n] = estado(pasta.filePath(n)).st_mode;
            }
        };
        const mode_t antes = ::umask(mascara);
        const ResultadoBackup r =
            executa(nome, QStringLiteral("PELMO30"), t::firebirdLocation(banco));
        ::umask(antes);
        noEnvio_ = nullptr;
        ASSERT_TRUE(r.verificado()) << logTexto().toStdString();
        const QString fbk = nome + QStringLiteral("_5_3_2020__9_7_3.FBK");
        ASSERT_TRUE(vistos.count(fbk)) << fbk.toStdString();
        // The backup file is gbak's: the agent's alone. The test restore is the database
        // engine's, which gives its files 0660 itself (owner and group, whatever the umask).
        EXPECT_EQ(vistos[fbk] & 0077, 0u) << std::oct << (vistos[fbk] & 07777);
        for (const auto& [arquivo, modo] : vistos) {
            EXPECT_EQ(modo & 0007, 0u)
                << arquivo.toStdString() << " " << std::oct << (modo & 07777);
        }
    }
}

TEST_F(BackupGbakTest, AMissingGbakIsTold) {
    QFile::remove(dir_ + QStringLiteral("/pf/Orvane/Utilitarios/gbak3/gbak"));
    settings_.gbak = QStringList{dir_ + QStringLiteral("/nao-existe/gbak")};
    const QString banco = dir_ + QStringLiteral("/bancos/PELMO.FDB");
    criaBanco(banco, false, 1);
    const ResultadoBackup r =
        executa(QStringLiteral("PELMO"), QStringLiteral("PELMO30"), t::firebirdLocation(banco));
    EXPECT_FALSE(r.verificado());
    EXPECT_TRUE(log_.contains(QStringLiteral(
        "GBAK Firebird 3.0 não encontrado no repositório nem na instalação padrão, verifique.")))
        << logTexto().toStdString();
    EXPECT_FALSE(estado_.BackupEmAndamento);
}

// A remote request: the poll picks it up and runs the backup of the requested system.
TEST_F(BackupTest, ARemoteRequestRunsTheBackupAndIsMarkedProcessed) {
    const QString banco = dir_ + QStringLiteral("/bancos/FOLHA.FDB");
    criaBanco(banco, false, 10);
    configura(QStringLiteral("ENTIDADEFTP = 'E''1\\'"));
    t::CentralDb central;
    db::MySqlConnection sql;
    central.connect(sql);
    sql.execute(
        QStringLiteral("INSERT INTO app_bkp (bkp_codsis, bkp_entidade) VALUES (4, ?), (4, 'E2')"),
        {registro_.text(QStringLiteral("ENTIDADEFTP"))});

    ListaSistemas sistemas;
    sistemas.append({4, QStringLiteral("FOLHA"), std::nullopt, t::firebirdLocation(banco), 1, 1});
    sistemas.setFiltered(true);
    std::vector<ResultadoBackup> resultados;
    ConexaoCentral conexao(central.params());
    VerificaSolicitacao(conexao, registro_.text(QStringLiteral("ENTIDADEFTP")), sistemas,
                        [&](const RegistroSistema& r) {
                            // Let go for the run, which takes it itself.
                            EXPECT_FALSE(conexao.emUso());
                            resultados.push_back(
                                executa(QStringLiteral("FOLHA"), r.DESCRICAO, r.PATH, r.CODIGO));
                        });

    ASSERT_EQ(resultados.size(), 1u);
    EXPECT_TRUE(resultados[0].verificado()) << logTexto().toStdString();
    EXPECT_EQ(arquivos(bkp()), QStringList{QStringLiteral("FOLHA_5_3_2020__9_7_3.FBK.zip")});
    const db::SqlResult linhas = sql.query(QStringLiteral(
        "SELECT bkp_entidade, bkp_recebido, bkp_enviado FROM app_bkp ORDER BY bkp_id"));
    ASSERT_EQ(linhas.rowCount(), 2);
    EXPECT_EQ(linhas.value(0, QStringLiteral("bkp_recebido")).toInt(), 1);
    EXPECT_EQ(linhas.value(0, QStringLiteral("bkp_enviado")).toInt(), 1);
    EXPECT_EQ(linhas.value(1, QStringLiteral("bkp_recebido")).toInt(), 0);
    EXPECT_EQ(linhas.value(1, QStringLiteral("bkp_enviado")).toInt(), 0);
}

// The "Integracao" system's folders "Cliente" and "Sistema" are not archived, wherever
// they are: its archive holds the backup file alone.
TEST_F(BackupTest, TheIntegrationSystemsArchiveHoldsTheBackupAlone) {
    const QString banco = dir_ + QStringLiteral("/bancos/INTEGRA.FDB");
    criaBanco(banco, false, 5);
    for (const QString& base : {QDir::currentPath(), dir_ + QStringLiteral("/bancos"), bkp()}) {
        for (const char* pasta : {"Cliente", "Sistema"}) {
            t::writeFile(
                base + QLatin1Char('/') + QLatin1String(pasta) + QStringLiteral("/dados.txt"), "x");
        }
    }
    const ResultadoBackup r = executa(QStringLiteral("INTEGRA"), QStringLiteral(" Integracao "),
                                      t::firebirdLocation(banco));
    for (const char* pasta : {"Cliente", "Sistema"}) {
        QDir(QDir::currentPath() + QLatin1Char('/') + QLatin1String(pasta)).removeRecursively();
    }
    ASSERT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_EQ(entradasZip(r.arquivo), QStringList{QStringLiteral("INTEGRA_5_3_2020__9_7_3.FBK")});
}

// Without the local copy, an archive whose upload failed stays for a resend.
TEST_F(BackupTest, AnArchiveThatWasNotSentIsKeptWithoutTheLocalCopy) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 5);
    configura(QStringLiteral("BACKUP_LOCAL = 0, ENVIARVIAFTP = 1"));
    uploadChega_ = false;
    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    EXPECT_TRUE(r.verificado());
    EXPECT_FALSE(r.enviado);
    EXPECT_EQ(arquivos(bkp()), QStringList{QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK.zip")});
    EXPECT_TRUE(log_.contains(QStringLiteral("O envio falhou: o arquivo foi mantido em ") + bkp() +
                              QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK.zip")))
        << logTexto().toStdString();

    // Sent: nothing stays.
    QFile::remove(bkp() + QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK.zip"));
    uploadChega_ = true;
    relogio_.avanca(1000);
    EXPECT_TRUE(
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco))
            .enviado);
    EXPECT_TRUE(arquivos(bkp()).isEmpty());
}

// Failures that are not the database's: the backup or the test restore could not write or
// lost its server. Nothing good is thrown away, no raw copy is sent, the cause is told.
class BackupFalhaTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        configura(QStringLiteral("ENVIARVIAFTP = 1, BACKUP_LOCAL = 0"));
    }

    // What every such run shows: not corrupt, nothing sent, the cause in the run log, a
    // warning balloon and the program log.
    void confereFalhaNomeada(const ResultadoBackup& r, const QString& linhaEsperada) {
        EXPECT_TRUE(r.alcancado);
        EXPECT_FALSE(r.verificado());
        EXPECT_FALSE(r.corrompido) << logTexto().toStdString();
        EXPECT_TRUE(envios_.empty());
        EXPECT_FALSE(log_.contains(
            QStringLiteral("Ocorreu um erro inesperado. O restore não foi concluído.")));
        EXPECT_TRUE(log_.contains(linhaEsperada)) << logTexto().toStdString();
        EXPECT_EQ(ui_.baloes.filter(TituloAviso).size(), 1)
            << ui_.baloes.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"))
                        .contains(QStringLiteral("Falha no Backup")));
        EXPECT_FALSE(t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"))
                         .contains(QStringLiteral("Erro ao Restaurar Banco")));
        EXPECT_FALSE(estado_.BackupEmAndamento);
    }

    // A database on the test's own server, started after the test's disks were mounted so
    // that it sees them (each server keeps the mounts it started with).
    QString bancoNoServidor(t::PrivateServer& servidor, int linhas) {
        servidor.start();
        const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
        const QString local =
            QStringLiteral("127.0.0.1/%1:%2").arg(QString::number(servidor.port()), banco);
        criaBanco(banco, false, linhas, local);
        return local;
    }
};

const QString LinhaBackupNaoGravado = QStringLiteral(
    "O backup não foi gerado: falhou a gravação ou a conexão com o servidor, não o conteúdo "
    "do banco.");
const QString LinhaRestauracaoNaoExecutada = QStringLiteral(
    "A restauração de teste não pôde ser executada: falhou a gravação ou a conexão com o "
    "servidor, não o conteúdo do backup.");

TEST_F(BackupFalhaTest, ABackupOnAFullDiskIsNamedAndNothingIsSent) {
    // Room enough when the run checks it; the disk fills up as the backup begins.
    DiscoPequeno disco(bkp(), QStringLiteral("64m"));
    ASSERT_TRUE(disco.montado());
    t::PrivateServer servidor(QStringLiteral("firebird"), 110);
    const QString local = bancoNoServidor(servidor, 5000);
    bool encheu = false;
    ui_.aoAndamento = [&](const QString& l) {
        if (!encheu && l == QStringLiteral("***************** INICIO *****************")) {
            encheu = true;
            disco.enche(QStringLiteral("enchimento"));
        }
    };

    const ResultadoBackup r = executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), local);

    ASSERT_TRUE(encheu) << logTexto().toStdString();
    QFile::remove(bkp() + QStringLiteral("/enchimento"));
    confereFalhaNomeada(r, LinhaBackupNaoGravado);
    // The unfinished backup file goes; nothing else was made.
    EXPECT_TRUE(arquivos(bkp()).isEmpty()) << arquivos(bkp()).join(QLatin1Char(' ')).toStdString();
}

TEST_F(BackupFalhaTest, ATestRestoreWithoutRoomKeepsTheGoodBackup) {
    // Room enough when the run checks it; once the backup is written, room is left for its
    // archive but not for the restored database.
    DiscoPequeno disco(bkp(), QStringLiteral("64m"));
    ASSERT_TRUE(disco.montado());
    t::PrivateServer servidor(QStringLiteral("firebird"), 120);
    const QString local = bancoNoServidor(servidor, 200);
    bool encheu = false;
    ui_.aoAndamento = [&](const QString& l) {
        if (!encheu && l == QStringLiteral("Preparando para restaurar o backup...")) {
            encheu = true;
            disco.enche(QStringLiteral("enchimento"), 128 * 1024);
        }
    };

    const ResultadoBackup r = executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), local);

    ASSERT_TRUE(encheu) << logTexto().toStdString();
    QFile::remove(bkp() + QStringLiteral("/enchimento"));
    confereFalhaNomeada(r, LinhaRestauracaoNaoExecutada);
    // The backup stays: packed when the archive could be written, else as it is.
    const QString base = QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK");
    const QStringList ficou = arquivos(bkp());
    ASSERT_EQ(ficou.size(), 1) << ficou.join(QLatin1Char(' ')).toStdString();
    if (ficou[0].endsWith(QStringLiteral(".zip"))) {
        EXPECT_EQ(ficou[0], base + QStringLiteral(".zip"));
        EXPECT_EQ(entradasZip(bkp() + QLatin1Char('/') + ficou[0]), QStringList{base});
    } else {
        EXPECT_EQ(ficou[0], base);
    }
    EXPECT_TRUE(log_.contains(QStringLiteral("O backup foi mantido sem verificação em ") + bkp() +
                              QLatin1Char('/') + ficou[0]))
        << logTexto().toStdString();
}

TEST_F(BackupFalhaTest, AServerThatDiesDuringTheBackupIsNotACorruptDatabase) {
    t::PrivateServer servidor(QStringLiteral("firebird"), 130);
    const QString local = bancoNoServidor(servidor, 300000);
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    // Killed as soon as the backup starts on the rows.
    bool morto = false;
    ui_.aoAndamento = [&](const QString& l) {
        if (!morto && l.contains(QStringLiteral("CLIENTES"))) {
            morto = true;
            servidor.kill();
        }
    };

    const ResultadoBackup r = executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), local);

    ASSERT_TRUE(morto) << logTexto().toStdString();
    confereFalhaNomeada(r, LinhaBackupNaoGravado);
    EXPECT_TRUE(arquivos(bkp()).isEmpty()) << arquivos(bkp()).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QFileInfo::exists(banco));
}

// The backup folder lacks the room the whole run needs (the backup, the test restore and the
// archive, three times the database): the run refuses to start and says why, instead of
// filling the database's disk half-way through. With that room it runs.
TEST_F(BackupFalhaTest, ABackupFolderWithoutRoomForTheWholeRunDoesNotStart) {
    struct Caso {
        const char* nome;
        qint64 folga; // the disk's size minus the room the run asks for
        bool inicia;
    };
    const std::vector<Caso> casos = {
        {"one MiB short", -1024 * 1024, false},
        {"just enough", 64 * 1024, true},
    };
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        log_.clear();
        ui_.baloes.clear();
        envios_.clear();
        QFile::remove(banco);
        QFile::remove(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
        // Unmounted after the server stops.
        std::optional<DiscoPequeno> disco;
        t::PrivateServer servidor(QStringLiteral("firebird"), 150);
        const QString local = bancoNoServidor(servidor, 2000);
        const qint64 necessario = EspacoNecessarioBackup(QFileInfo(banco).size());
        // The server sees a disk only when it starts after the mount.
        servidor.stop();
        disco.emplace(bkp(), DiscoPequeno::tamanho(necessario + c.folga));
        ASSERT_TRUE(disco->montado());
        servidor.start();

        const ResultadoBackup r =
            executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), local);

        EXPECT_TRUE(r.alcancado);
        EXPECT_FALSE(r.corrompido) << logTexto().toStdString();
        EXPECT_FALSE(estado_.BackupEmAndamento);
        const bool falta = log_.contains(QStringLiteral(
            "O backup não foi iniciado: libere espaço no disco da pasta de backup."));
        if (c.inicia) {
            EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
            EXPECT_FALSE(falta);
            EXPECT_EQ(envios_.size(), 1u);
            continue;
        }
        EXPECT_FALSE(r.verificado());
        EXPECT_EQ(r.falha, QStringLiteral("espaço livre insuficiente na pasta de backup"));
        EXPECT_TRUE(falta) << logTexto().toStdString();
        const QStringList motivo = log_.filter(QStringLiteral("Espaço livre insuficiente em ") +
                                               bkp() + QStringLiteral(": "));
        ASSERT_EQ(motivo.size(), 1) << logTexto().toStdString();
        EXPECT_TRUE(motivo[0].contains(
            QStringLiteral(" MB (o backup, a restauração de teste e o arquivo compactado de um "
                           "banco de ")));
        // Nothing was started: no tool ran, nothing was written, nothing sent.
        EXPECT_FALSE(log_.contains(QStringLiteral("***************** INICIO *****************")));
        EXPECT_TRUE(arquivos(bkp()).isEmpty())
            << arquivos(bkp()).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(envios_.empty());
        EXPECT_EQ(ui_.baloes.filter(TituloAviso).size(), 1)
            << ui_.baloes.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(ui_.baloes
                      .filter(QStringLiteral("\" não iniciado: espaço livre insuficiente na pasta "
                                             "de backup (veja o log)."))
                      .size(),
                  1)
            << ui_.baloes.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"))
                        .contains(QStringLiteral("Falha no Backup")));
        EXPECT_EQ(contaClientes(local), 2000);
    }
}

// The backup does not restore (its content) and the disk fills up while the database is
// copied: an archive would hold the restore's log alone. Nothing is packed or sent, and
// the backup that did not restore stays with its log.
TEST_F(BackupFalhaTest, ARawCopyThatCannotBeMadeSendsNoArchiveWithoutTheDatabase) {
    DiscoPequeno disco(bkp(), QStringLiteral("8m"));
    ASSERT_TRUE(disco.montado());
    t::PrivateServer servidor(QStringLiteral("firebird"), 140);
    servidor.start();
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    const QString local =
        QStringLiteral("127.0.0.1/%1:%2").arg(QString::number(servidor.port()), banco);
    criaBanco(banco, true, 50, local);

    // The disk is filled the moment the copy starts.
    bool encheu = false;
    ui_.aoAndamento = [&](const QString& l) {
        if (encheu || !l.startsWith(QStringLiteral("Realizando cópia do banco original"))) {
            return;
        }
        encheu = true;
        disco.enche(QStringLiteral("enchimento"));
    };

    const ResultadoBackup r = executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), local);

    ASSERT_TRUE(encheu) << logTexto().toStdString();
    EXPECT_TRUE(r.corrompido);
    EXPECT_FALSE(r.arquivoCriado);
    EXPECT_FALSE(r.falha.isEmpty());
    EXPECT_TRUE(envios_.empty());
    EXPECT_TRUE(log_.contains(QStringLiteral(
        "A cópia do banco original não pôde ser feita: nada foi compactado nem enviado.")))
        << logTexto().toStdString();
    const QString fbk = QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK");
    EXPECT_EQ(arquivos(bkp()), (QStringList{fbk, QStringLiteral("LOG_Erro_Restoure.txt"),
                                            QStringLiteral("enchimento")}));
    EXPECT_TRUE(log_.contains(QStringLiteral("O backup que não restaurou foi mantido em ") + bkp() +
                              QLatin1Char('/') + fbk));
    EXPECT_EQ(ui_.baloes.filter(TituloAviso).size(), 1)
        << ui_.baloes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"))
                    .contains(QStringLiteral("Falha no Backup")));
}

// The next run removes what a killed run of its system could not finish, and only that. A
// killed run is one whose run lock (".<base name>.lock" in BKP, held while a run lives) is
// there and held by no one: its backup file, its test restore, its temporary packs, its raw
// copy and its lock go. What it had packed whole under an archive's final name stays (a
// verified archive, which may not have arrived). The files of a run that is alive (its
// lock held), of a run that ended (no lock: a backup it kept), of other systems and of the
// operator stay, and so does a link named like a run's file, with what it points to.
TEST_F(BackupTest, TheNextRunRemovesWhatAKilledRunOfItsSystemLeft) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 5);
    QDir().mkpath(bkp());
    struct Arquivo {
        const char* nome;
        bool sobra;
    };
    const Arquivo casos[] = {
        // A killed run of this system, in each of its stages, and one killed before it
        // wrote anything.
        {".CONTAB_4_3_2020__22_0_0.lock", true},
        {"CONTAB_4_3_2020__22_0_0.FBK", true},
        {"CONTAB_4_3_2020__22_0_0.FBK.FDB", true},
        {".CONTAB_4_3_2020__22_0_0.FBK.zip.compactando", true},
        {".CONTAB_4_3_2020__22_0_0.FBK.zip.compactando.Xy12Ab", true},
        {"CONTAB.FDB_4_3_2020__22_0_0.FDB", true},
        {".CONTAB.FDB_4_3_2020__22_0_0.FDB.zip.compactando", true},
        {".CONTAB_4_3_2020__23_0_0.lock", true},
        // What that killed run had packed whole: kept.
        {"CONTAB_4_3_2020__22_0_0.FBK.zip", false},
        {"CONTAB.FDB_4_3_2020__22_0_0.FDB.zip", false},
        // A run that is alive: its lock is held.
        {".CONTAB_4_3_2020__21_0_0.lock", false},
        {"CONTAB_4_3_2020__21_0_0.FBK", false},
        {"CONTAB_4_3_2020__21_0_0.FBK.FDB", false},
        {".CONTAB_4_3_2020__21_0_0.FBK.zip.compactando", false},
        // Runs that ended: the backup one kept, another's archive.
        {"CONTAB_3_3_2020__8_0_0.FBK", false},
        {"CONTAB.FDB_2_3_2020__8_0_0.FDB.zip", false},
        // Other systems' files, other files, the operator's copies.
        {"FOLHA_4_3_2020__22_0_0.FBK", false},
        {"CONTAB2_4_3_2020__22_0_0.FBK", false},
        {"CONTAB_4_3_2020__22_0_0.FBK.bak", false},
        {"CONTAB_4_3_2020__22_0_0.FBK.zip.copy", false},
        {"CONTAB_4_3_2020__22_0_0.FBK.zip.Xy12Ab", false},
        {"notas.txt", false},
    };
    for (const Arquivo& a : casos) {
        t::writeFile(bkp() + QLatin1Char('/') + QLatin1String(a.nome), "x");
    }
    // A link named like a file of the killed run, to a file outside BKP.
    const QString alvo = dir_ + QStringLiteral("/fora/alvo.FDB");
    t::writeFile(alvo, "de outro programa");
    const QString link = bkp() + QStringLiteral("/CONTAB.FDB_4_3_2020__23_0_0.FDB");
    ASSERT_TRUE(QFile::link(alvo, link));
    // The live run's lock, held as a live run holds it.
    const int trava = ::open(
        QFile::encodeName(bkp() + QStringLiteral("/.CONTAB_4_3_2020__21_0_0.lock")).constData(),
        O_RDWR | O_CLOEXEC);
    ASSERT_GE(trava, 0);
    ASSERT_EQ(::flock(trava, LOCK_EX | LOCK_NB), 0);

    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    ::close(trava);
    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();

    QStringList esperados{QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK.zip"),
                          QStringLiteral("CONTAB.FDB_4_3_2020__23_0_0.FDB")};
    for (const Arquivo& a : casos) {
        const QString nome = QLatin1String(a.nome);
        const QString caminho = bkp() + QLatin1Char('/') + nome;
        // The lock files go without a line of their own.
        if (!nome.endsWith(QLatin1String(".lock"))) {
            EXPECT_EQ(log_.contains(
                          QStringLiteral("Removido arquivo deixado por uma execução anterior: ") +
                          caminho),
                      a.sobra)
                << a.nome;
        }
        if (!a.sobra) {
            esperados << nome;
        }
    }
    esperados.sort();
    QStringList ficou =
        QDir(bkp()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    ficou.sort();
    EXPECT_EQ(ficou, esperados);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(t::readFile(alvo), QStringLiteral("de outro programa"));
    EXPECT_TRUE(log_.filter(QStringLiteral("Não foi possível remover")).isEmpty())
        << logTexto().toStdString();
}

// The kept archives the state file lists are removed only when they are this system's own
// archives, by their exact name, in this run's backup folder: an entry that names a file
// elsewhere (outside BKP, or through ".."), a link named like an archive, or another
// system's archive is never removed, nor what it points to.
TEST_F(BackupTest, RetentionRemovesOnlyTheSystemsOwnArchivesInsideItsBackupFolder) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 5);
    settings_.manterBackupsLocais = 1;
    QDir().mkpath(bkp());
    const QString fora = dir_ + QStringLiteral("/fora");
    struct Entrada {
        QString caminho; // as the state file lists it
        QString arquivo; // the file it reaches, written by the test (empty: a link)
        bool removido;
    };
    const QString alvo = fora + QStringLiteral("/alvo.txt");
    t::writeFile(alvo, "de outro programa");
    const Entrada entradas[] = {
        {fora + QStringLiteral("/CONTAB_1_1_2019__1_0_0.FBK.zip"),
         fora + QStringLiteral("/CONTAB_1_1_2019__1_0_0.FBK.zip"), false},
        {bkp() + QStringLiteral("/../CONTAB_1_1_2019__2_0_0.FBK.zip"),
         dir_ + QStringLiteral("/bancos/CONTAB_1_1_2019__2_0_0.FBK.zip"), false},
        {bkp() + QStringLiteral("/CONTAB_1_1_2019__3_0_0.FBK.zip"), QString(), false},
        {bkp() + QStringLiteral("/FOLHA_1_1_2019__4_0_0.FBK.zip"),
         bkp() + QStringLiteral("/FOLHA_1_1_2019__4_0_0.FBK.zip"), false},
        {bkp() + QStringLiteral("/CONTAB_1_1_2019__5_0_0.FBK.zip.FBK.zip"),
         bkp() + QStringLiteral("/CONTAB_1_1_2019__5_0_0.FBK.zip.FBK.zip"), false},
        // The system's own archive of an earlier run: removed.
        {bkp() + QStringLiteral("/CONTAB_1_1_2019__6_0_0.FBK.zip"),
         bkp() + QStringLiteral("/CONTAB_1_1_2019__6_0_0.FBK.zip"), true},
    };
    EstadoBackups estado;
    EstadoSistema& s = estado.sistemas[1];
    s.codigo = 1;
    s.sistema = QStringLiteral("Contab");
    int hora = 0;
    for (const Entrada& e : entradas) {
        if (e.arquivo.isEmpty()) {
            ASSERT_TRUE(QFile::link(alvo, e.caminho));
        } else {
            t::writeFile(e.arquivo, "um arquivo");
        }
        s.mantidos.push_back({e.caminho, QDateTime(QDate(2019, 1, 1), QTime(++hora, 0)), true});
    }
    QString erro;
    ASSERT_TRUE(estado.grava(EstadoBackups::caminho(settings_), &erro)) << erro.toStdString();

    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    ASSERT_TRUE(r.verificado()) << logTexto().toStdString();

    for (const Entrada& e : entradas) {
        SCOPED_TRACE(e.caminho.toStdString());
        const QString arquivo = e.arquivo.isEmpty() ? e.caminho : e.arquivo;
        EXPECT_EQ(!QFileInfo(arquivo).exists() && !QFileInfo(arquivo).isSymLink(), e.removido);
    }
    EXPECT_EQ(t::readFile(alvo), QStringLiteral("de outro programa"));
    EXPECT_TRUE(QFileInfo::exists(r.arquivo));
}

// Two runs of one system in the same second: the second archive takes the next free second
// of the name, and the first stays as it was.
TEST_F(BackupTest, TwoRunsInOneSecondKeepBothArchives) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 5);
    ASSERT_TRUE(
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco))
            .verificado());
    const QString primeiro = bkp() + QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK.zip");
    const QFileInfo antes(primeiro);

    const ResultadoBackup r =
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_EQ(r.arquivo, bkp() + QStringLiteral("/CONTAB_5_3_2020__9_7_4.FBK.zip"));
    EXPECT_EQ(arquivos(bkp()), (QStringList{QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK.zip"),
                                            QStringLiteral("CONTAB_5_3_2020__9_7_4.FBK.zip")}));
    EXPECT_EQ(entradasZip(primeiro), QStringList{QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK")});
    EXPECT_EQ(QFileInfo(primeiro).size(), antes.size());
    EXPECT_EQ(entradasZip(r.arquivo), QStringList{QStringLiteral("CONTAB_5_3_2020__9_7_4.FBK")});
}

// A site's Firebird server runs as its own account and the database file is that
// account's (0660): the backup folder a run creates where there was none is one the server
// writes into (the backup and the test restore), and other local users cannot enter it.
TEST_F(BackupTest, TheBackupFolderARunCreatesIsTheServersAndClosedToOthers) {
    const passwd* conta = ::getpwnam("firebird");
    ASSERT_NE(conta, nullptr) << "the firebird account (firebird3.0-server)";
    const uid_t uid = conta->pw_uid;
    const gid_t gid = conta->pw_gid;
    t::PrivateServer servidor(QStringLiteral("firebird"), 200, QStringLiteral("firebird"));
    servidor.start();

    // The databases' folder is the server's; the folders above let it through.
    const QString bancos = dir_ + QStringLiteral("/site/bancos");
    QDir().mkpath(bancos);
    ::chmod(QFile::encodeName(dir_).constData(), 0711);
    ::chmod(QFile::encodeName(dir_ + QStringLiteral("/site")).constData(), 0711);
    ASSERT_EQ(::chown(QFile::encodeName(bancos).constData(), uid, gid), 0);
    ::chmod(QFile::encodeName(bancos).constData(), 0770);
    const QString banco = bancos + QStringLiteral("/SITE.FDB");
    const QString local = QStringLiteral("127.0.0.1/%1:%2").arg(servidor.port()).arg(banco);
    {
        db::FbConnection c;
        c.setParams(t::firebirdParams(local));
        c.createDatabase();
        c.execute(QStringLiteral("CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY)"));
        c.execute(QStringLiteral("INSERT INTO CLIENTES VALUES (1)"));
        c.close();
    }
    ASSERT_EQ(::chmod(QFile::encodeName(banco).constData(), 0660), 0);
    ASSERT_EQ(estado(banco).st_uid, uid);
    ASSERT_EQ(estado(banco).st_gid, gid);

    const ResultadoBackup r = executa(QStringLiteral("SITE"), QStringLiteral("Site"), local);

    EXPECT_TRUE(r.verificado()) << logTexto().toStdString();
    EXPECT_FALSE(r.corrompido);
    const QString pasta = bancos + QStringLiteral("/BKP");
    EXPECT_EQ(arquivos(pasta), QStringList{QStringLiteral("SITE_5_3_2020__9_7_3.FBK.zip")});
    const struct stat st = estado(pasta);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 02770u) << std::oct << (st.st_mode & 07777);
}

// Whatever the umask, nothing a run creates is open to other local users: the backup
// folder, the archives, the database copy, the run logs and the program log. (The backup
// file and the test restore are the server's; the folder keeps others out of them.)
TEST_F(BackupTest, NothingARunCreatesIsOpenToOtherUsersWhateverTheUmask) {
    configura(QStringLiteral("ENVIARVIAFTP = 1"));
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        const QString base = dir_ + QStringLiteral("/umask%1").arg(mascara, 3, 8, QLatin1Char('0'));
        QDir().mkpath(base + QStringLiteral("/programa"));
        settings_.pastaPrograma = base + QStringLiteral("/programa");
        ProgramLog::setFolder(settings_.pastaPrograma);
        criaBanco(base + QStringLiteral("/BOM.FDB"), false, 5);
        criaBanco(base + QStringLiteral("/RUIM.FDB"), true, 5);

        // What the upload finds in the folder, with its mode: the archive, the run's lock
        // and, for the bad backup, the copy of the database (removed afterwards).
        std::map<QString, mode_t> vistos;
        noEnvio_ = [&](const QString& arquivo) {
            const QDir pasta = QFileInfo(arquivo).dir();
            for (const QString& nome : pasta.entryList(QDir::Files | QDir::Hidden)) {
                if (!nome.endsWith(QLatin1String(".FBK")) &&
                    !nome.endsWith(QLatin1String(".FBK.FDB"))) {
                    vistos[pasta.filePath(nome)] = estado(pasta.filePath(nome)).st_mode;
                }
            }
        };
        const mode_t antes = ::umask(mascara);
        const ResultadoBackup bom = executa(QStringLiteral("BOM"), QStringLiteral("Bom"),
                                            t::firebirdLocation(base + QStringLiteral("/BOM.FDB")));
        const ResultadoBackup ruim =
            executa(QStringLiteral("RUIM"), QStringLiteral("Ruim"),
                    t::firebirdLocation(base + QStringLiteral("/RUIM.FDB")));
        ::umask(antes);
        noEnvio_ = nullptr;
        ASSERT_TRUE(bom.verificado()) << logTexto().toStdString();
        ASSERT_TRUE(ruim.corrompido);
        // The two archives, the copy and each run's lock.
        ASSERT_EQ(vistos.size(), 5u);

        std::map<QString, mode_t> modos = vistos;
        for (const QString& c :
             {base + QStringLiteral("/BKP"), bom.arquivo, ruim.arquivo,
              settings_.programPath(QStringLiteral("log_Bom.txt")),
              settings_.programPath(QStringLiteral("log_Ruim.txt")), ProgramLog::filePath()}) {
            ASSERT_TRUE(QFileInfo::exists(c)) << c.toStdString();
            modos[c] = estado(c).st_mode;
        }
        for (const auto& [caminho, modo] : modos) {
            EXPECT_EQ(modo & 0007, 0u)
                << caminho.toStdString() << " " << std::oct << (modo & 07777);
        }
    }
}

// ManterBackupsLocais = 2 with the upload on: each new verified archive removes the oldest
// ones beyond two that reached the server, never one that did not, nor an archive the agent
// did not record (left by an older version), nor anything after a run without a new one.
TEST_F(BackupTest, OnlyTheNewestVerifiedArchivesAreKeptAndNeverOneNotUploaded) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 20);
    configura(QStringLiteral("ENVIARVIAFTP = 1"));
    settings_.manterBackupsLocais = 2;
    QDir().mkpath(bkp());
    const QString antigo = bkp() + QStringLiteral("/CONTAB_1_1_2019__1_0_0.FBK.zip");
    t::writeFile(antigo, QStringLiteral("de uma versão anterior"));

    // (hour, arrived)
    const std::pair<int, bool> execucoes[] = {{9, true}, {10, false}, {11, true}, {12, true}};
    for (const auto& [hora, chega] : execucoes) {
        relogio_.define(QDateTime(QDate(2020, 3, 5), QTime(hora, 0, 0)));
        uploadChega_ = chega;
        const ResultadoBackup r =
            executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
        ASSERT_TRUE(r.verificado()) << logTexto().toStdString();
    }
    EXPECT_EQ(arquivos(bkp()), (QStringList{QStringLiteral("CONTAB_1_1_2019__1_0_0.FBK.zip"),
                                            QStringLiteral("CONTAB_5_3_2020__10_0_0.FBK.zip"),
                                            QStringLiteral("CONTAB_5_3_2020__11_0_0.FBK.zip"),
                                            QStringLiteral("CONTAB_5_3_2020__12_0_0.FBK.zip")}));
    // The 11:00 run removed the 9:00 archive; the 12:00 run kept the one not uploaded.
    const QString logs = dir_ + QStringLiteral("/programa/log_Contab.txt");
    EXPECT_TRUE(t::readFile(logs + QStringLiteral(".1"))
                    .contains(QStringLiteral("Backup antigo removido (mantidos os 2 mais "
                                             "recentes): ") +
                              bkp() + QStringLiteral("/CONTAB_5_3_2020__9_0_0.FBK.zip")))
        << t::readFile(logs + QStringLiteral(".1")).toStdString();
    EXPECT_TRUE(log_.contains(QStringLiteral("Backup antigo mantido (não foi enviado): ") + bkp() +
                              QStringLiteral("/CONTAB_5_3_2020__10_0_0.FBK.zip")))
        << logTexto().toStdString();
    EXPECT_FALSE(logTexto().contains(QStringLiteral("Backup antigo removido")));

    // The run logs of the earlier runs stay beside the last one, newest first.
    EXPECT_TRUE(t::readFile(logs).contains(QStringLiteral("CONTAB_5_3_2020__12_0_0.FBK")));
    EXPECT_TRUE(t::readFile(logs + QStringLiteral(".1"))
                    .contains(QStringLiteral("CONTAB_5_3_2020__11_0_0.FBK")));
    EXPECT_TRUE(t::readFile(logs + QStringLiteral(".3"))
                    .contains(QStringLiteral("CONTAB_5_3_2020__9_0_0.FBK")));
    EXPECT_FALSE(QFile::exists(logs + QStringLiteral(".4")));

    // A run without a new verified archive removes nothing.
    settings_.manterBackupsLocais = 1;
    executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"),
            t::firebirdLocation(dir_ + QStringLiteral("/bancos/FALTA.FDB")));
    EXPECT_EQ(arquivos(bkp()).size(), 4);

    // The state file: the agent's alone, with the last run and the archives kept.
    const QString estadoArquivo = dir_ + QStringLiteral("/programa/estado_backups.json");
    EXPECT_EQ(estado(estadoArquivo).st_mode & 07777, 0600u);
    QString erro;
    const auto e = EstadoBackups::carrega(estadoArquivo, &erro);
    ASSERT_TRUE(e) << erro.toStdString();
    const EstadoSistema& s = e->sistemas.at(1);
    EXPECT_EQ(s.resultado, QStringLiteral("unreachable"));
    EXPECT_EQ(s.arquivoVerificado, bkp() + QStringLiteral("/CONTAB_5_3_2020__12_0_0.FBK.zip"));
    ASSERT_EQ(s.mantidos.size(), 3u);
    EXPECT_FALSE(s.mantidos[0].enviado);
}

// Without the upload every verified archive past the newest counts; the default keeps all.
TEST_F(BackupTest, WithoutTheUploadTheNewestArchiveAloneIsKeptWhenOneIsAsked) {
    const QString banco = dir_ + QStringLiteral("/bancos/CONTAB.FDB");
    criaBanco(banco, false, 20);
    for (int hora : {9, 10}) {
        relogio_.define(QDateTime(QDate(2020, 3, 5), QTime(hora, 0, 0)));
        executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    }
    EXPECT_EQ(arquivos(bkp()).size(), 2); // ManterBackupsLocais = 0: every one
    settings_.manterBackupsLocais = 1;
    relogio_.define(QDateTime(QDate(2020, 3, 5), QTime(11, 0, 0)));
    executa(QStringLiteral("CONTAB"), QStringLiteral("Contab"), t::firebirdLocation(banco));
    EXPECT_EQ(arquivos(bkp()), QStringList{QStringLiteral("CONTAB_5_3_2020__11_0_0.FBK.zip")})
        << logTexto().toStdString();
}
