// The headless updater's guard of the configuration database (the safety copy, the marker,
// the put back) against the application-server simulator (the list and the scripts in its
// SCRIPTS\S36 folder) and the Firebird test server; the server running as its own account
// in a server of the test's own; and the update check of a running agent.

#include "common/ProgramLog.h"
#include "config/ConfigStore.h"
#include "db/DatabaseLocation.h"
#include "shell/ApplicationServer.h"
#include "shell/MainController.h"
#include "support/PrivateServer.h"
#include "support/SimulatorFixture.h"
#include "support/TestController.h"
#include "support/TestEnv.h"
#include "ui/HeadlessUi.h"
#include "updater/UpdateGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

const QString Maquina = QStringLiteral("SERVIDOR-TESTE");
constexpr int LinhasHistorico = 100;

// 2.0 in three scripts: a new table with rows, rows of HISTORICO removed, the version.
const char* const Lista = ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_dados.sql;\n"
                          ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_historico.sql;\n"
                          ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_versao.sql;\n";
const char* const Dados = "CREATE TABLE DADOS_NOVOS (ID INTEGER NOT NULL PRIMARY KEY);\n"
                          "INSERT INTO DADOS_NOVOS VALUES (1);\n"
                          "INSERT INTO DADOS_NOVOS VALUES (2);\n";
const char* const Historico = "DELETE FROM HISTORICO WHERE ID > 50;\n";
const char* const Versao = "UPDATE CONFIGURACOES SET VERSAO_BANCO = '2', "
                           "VERSAO_BANCO_CORRECAO = '0';\n";

struct stat estado(const QString& caminho) {
    struct stat st {};
    ::stat(QFile::encodeName(caminho).constData(), &st);
    return st;
}

class ProtecaoTest : public t::SimuladorTest {
protected:
    void SetUp() override {
        criaPasta(QStringLiteral("protecao"));
        settings_.bancoUsuario = t::firebirdUser();
        settings_.bancoSenha = t::firebirdPassword();
        scripts_ = pasta_ + QStringLiteral("/servidor/scripts36");
        servidor(QStringLiteral("ListaScript.txt"), Lista);
        servidor(QStringLiteral("v2_dados.sql"), Dados);
        servidor(QStringLiteral("v2_historico.sql"), Historico);
        servidor(QStringLiteral("v2_versao.sql"), Versao);
    }

    void TearDown() override {
        banco_.close();
        semJanela_.reset();
        SimuladorTest::TearDown();
    }

public:
    // (Public: the table of cases reaches them.)

    // The configuration database at version 1.0 with HISTORICO, at `local`; the simulator
    // (2.0) hands it out; the client and the headless front end over it.
    void site(const QString& local) {
        local_ = local;
        criaBancoConfiguracao(local_, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(local_));
        banco_.open();
        banco_.execute(QStringLiteral(
            "CREATE TABLE HISTORICO (ID INTEGER NOT NULL PRIMARY KEY, TEXTO VARCHAR(20))"));
        for (int i = 1; i <= LinhasHistorico; ++i) {
            banco_.execute(QStringLiteral("INSERT INTO HISTORICO VALUES (?, 'x')"), {i});
        }
        banco_.close();
        iniciaSimulador(
            {{QStringLiteral("database"), local_},
             {QStringLiteral("versao_banco"), QStringLiteral("2.0")},
             {QStringLiteral("repository"), pasta_ + QStringLiteral("/repositorio")},
             {QStringLiteral("folders"), QJsonObject{{QStringLiteral("SCRIPTS\\S36"), scripts_}}}});
        criaCliente({.identidade = {Maquina, QStringLiteral("DISCO-1"), QStringLiteral("0A0B")}});
        semJanela_ = std::make_unique<HeadlessUi>();
        semJanela_->setAtualizador(contexto());
    }

    ContextoAtualizador contexto() {
        return ContextoAtualizador{cliente_.get(), download_.get(), &settings_, {}};
    }

    void servidor(const QString& nome, const QByteArray& conteudo) {
        t::writeFile(scripts_ + QLatin1Char('/') + nome, conteudo);
    }

    // Version, rows of DADOS_NOVOS (-1: no table), rows of HISTORICO.
    QString banco() {
        db::FbConnection c;
        c.setParams(t::firebirdParams(local_));
        const QString versao = VersaoBancoConfiguracao(c);
        int dados = -1;
        try {
            dados = c.query(QStringLiteral("select count(*) from DADOS_NOVOS")).value(0, 0).toInt();
        } catch (const db::DbError&) {
        }
        const int historico =
            c.query(QStringLiteral("select count(*) from HISTORICO")).value(0, 0).toInt();
        return QStringLiteral("%1 %2 %3").arg(versao).arg(dados).arg(historico);
    }
    QString versaoAnterior() const { return QStringLiteral("1.0 -1 %1").arg(LinhasHistorico); }

    QString log() const { return t::readFile(ProgramLog::filePath()); }
    QString marca() const { return MarcaAtualizacao::caminho(settings_); }
    QString pastaCopias() const {
        return AtualizacaoProtegida::pastaCopias(db::DatabaseLocation::parse(local_).path);
    }
    QStringList copias() const {
        QStringList nomes =
            QDir(pastaCopias()).entryList({QStringLiteral("*.fbk")}, QDir::Files, QDir::NoSort);
        nomes.sort();
        return nomes;
    }

    QString scripts_;
    QString local_;
    db::FbConnection banco_;
    std::unique_ptr<HeadlessUi> semJanela_;
};

} // namespace

// An update that does not complete is undone from the copy taken before it: whatever the
// list had applied is gone, the agent is told to go on with the database, one program-log
// line says so, and `status` warns until an update completes.
TEST_F(ProtecaoTest, AnUpdateThatDoesNotCompleteIsPutBackFromItsCopy) {
    struct Caso {
        const char* nome;
        std::function<void(ProtecaoTest&)> prepara;
        const char* motivo;
    };
    const Caso casos[] = {
        {"a statement fails",
         [](ProtecaoTest& f) {
             f.servidor(QStringLiteral("v2_historico.sql"),
                        QByteArray(Historico) + "INSERT INTO NAO_EXISTE VALUES (1);\n");
         },
         "a lista parou numa falha"},
        {"a script is missing on the server",
         [](ProtecaoTest& f) { QFile::remove(f.scripts_ + QStringLiteral("/v2_versao.sql")); },
         "a lista parou antes do fim"},
        {"the list ends short of the server's version",
         [](ProtecaoTest& f) {
             f.simulador_->configura({{QStringLiteral("versao_banco"), QStringLiteral("3.0")}});
         },
         "continua atrás da versão do servidor"},
    };
    site(t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB")));
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        servidor(QStringLiteral("v2_historico.sql"), Historico);
        servidor(QStringLiteral("v2_versao.sql"), Versao);
        simulador_->configura({{QStringLiteral("versao_banco"), QStringLiteral("2.0")}});
        c.prepara(*this);
        const qsizetype antes = log().size();

        EXPECT_FALSE(semJanela_->assistenteAtualizacao(banco_));
        EXPECT_TRUE(semJanela_->segueSemAtualizacao());
        banco_.close();
        EXPECT_EQ(banco(), versaoAnterior());
        EXPECT_FALSE(QFileInfo::exists(marca()));
        const QString novas = log().mid(antes);
        EXPECT_EQ(novas.count(QStringLiteral("o banco foi restaurado da cópia de segurança")), 1)
            << novas.toStdString();
        EXPECT_TRUE(novas.contains(QString::fromUtf8(c.motivo))) << novas.toStdString();
        const QString aviso = AvisoAtualizacaoBanco(settings_);
        EXPECT_TRUE(aviso.contains(QString::fromUtf8(c.motivo))) << aviso.toStdString();
        EXPECT_TRUE(aviso.contains(QStringLiteral("segue com o banco na versão 1.0")))
            << aviso.toStdString();
        EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(),
                  QString());
    }
    // Each run took its copy, closed to other users.
    ASSERT_FALSE(copias().isEmpty());
    for (const QString& nome : copias()) {
        EXPECT_EQ(estado(pastaCopias() + QLatin1Char('/') + nome).st_mode & 07777, 0600u)
            << nome.toStdString();
    }
    EXPECT_EQ(estado(pastaCopias()).st_mode & 0007, 0u);

    // Mended, the update completes; nothing is left to warn of.
    servidor(QStringLiteral("v2_versao.sql"), Versao);
    simulador_->configura({{QStringLiteral("versao_banco"), QStringLiteral("2.0")}});
    EXPECT_TRUE(semJanela_->assistenteAtualizacao(banco_));
    banco_.close();
    EXPECT_EQ(banco(), QStringLiteral("2.0 2 50"));
    EXPECT_FALSE(QFileInfo::exists(marca()));
    EXPECT_EQ(AvisoAtualizacaoBanco(settings_), QString());
}

// The newest three copies are kept: this run's and the two newest before it. Files of other
// names in the folder are not the updater's and stay.
TEST_F(ProtecaoTest, TheNewestThreeCopiesAreKept) {
    site(t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB")));
    QDir().mkpath(pastaCopias());
    const QStringList antigas = {QStringLiteral("CONFIG_20200101_000001.fbk"),
                                 QStringLiteral("CONFIG_20200101_000002.fbk"),
                                 QStringLiteral("CONFIG_20200101_000003.fbk"),
                                 QStringLiteral("CONFIG_20200101_000003_2.fbk")};
    for (const QString& nome : antigas + QStringList{QStringLiteral("CONFIG_manual.fbk"),
                                                     QStringLiteral("OUTRO_20200101_000001.fbk")}) {
        t::writeFile(pastaCopias() + QLatin1Char('/') + nome, "x");
    }
    AtualizacaoProtegida protecao(contexto(), banco_);
    ASSERT_TRUE(protecao.prepara()) << log().toStdString();
    const QString atual = QFileInfo(protecao.copia()).fileName();
    EXPECT_TRUE(QFileInfo::exists(marca()));
    EXPECT_EQ(protecao.conclui(AtualizadorBD::FimExecucao::NaoExecutada),
              AtualizacaoProtegida::Desfecho::NaoIniciada);
    EXPECT_FALSE(QFileInfo::exists(marca()));
    EXPECT_EQ(copias(), (QStringList{QStringLiteral("CONFIG_20200101_000003.fbk"),
                                     QStringLiteral("CONFIG_20200101_000003_2.fbk"), atual,
                                     QStringLiteral("CONFIG_manual.fbk"),
                                     QStringLiteral("OUTRO_20200101_000001.fbk")}));
}

// Without its copy no list is applied: the database stays as it is, the agent goes on with
// it, and the reason is told.
TEST_F(ProtecaoTest, WithoutTheCopyNothingIsApplied) {
    site(t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB")));
    t::writeFile(pastaCopias(), "not a folder");
    simulador_->limpaChamadas();
    EXPECT_FALSE(semJanela_->assistenteAtualizacao(banco_));
    EXPECT_TRUE(semJanela_->segueSemAtualizacao());
    banco_.close();
    EXPECT_EQ(banco(), versaoAnterior());
    EXPECT_FALSE(QFileInfo::exists(marca()));
    EXPECT_TRUE(simulador_->chamadasDe(QStringLiteral("SistemaAtualizandoBanco")).isEmpty())
        << "the wizard did not start";
    EXPECT_EQ(log().count(QStringLiteral("não foi aplicada: a cópia de segurança não pôde ser "
                                         "feita")),
              1)
        << log().toStdString();
    EXPECT_TRUE(AvisoAtualizacaoBanco(settings_).contains(QStringLiteral("cópia de segurança")));
}

// A marker whose process lives is an update under way: left alone, and no second update
// starts. Once that process is gone (its lock let go, the file left), the next start puts
// the database back from the copy the marker names, and clears the server's record of this
// machine as the one updating; a record of another machine is left alone.
TEST_F(ProtecaoTest, AMarkerLeftBehindIsPutBackAndALiveOneIsLeftAlone) {
    site(t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB")));
    for (const QString& registrada : {Maquina, QStringLiteral("ESTACAO02")}) {
        SCOPED_TRACE(registrada.toStdString());
        auto emCurso = std::make_unique<AtualizacaoProtegida>(contexto(), banco_);
        ASSERT_TRUE(emCurso->prepara()) << log().toStdString();
        // The update applies part of the list and registers the machine.
        banco_.execute(QStringLiteral("CREATE TABLE DADOS_NOVOS (ID INTEGER)"));
        banco_.execute(QStringLiteral("DELETE FROM HISTORICO"));
        banco_.close();
        simulador_->configura({{QStringLiteral("updating_machine"), registrada}});

        EXPECT_EQ(MarcaAtualizacao::situacao(marca()), MarcaAtualizacao::Situacao::EmAndamento);
        EXPECT_EQ(RecuperaAtualizacaoInterrompida(settings_, {}, cliente_.get()),
                  Recuperacao::EmAndamento);
        AtualizacaoProtegida segunda(contexto(), banco_);
        EXPECT_FALSE(segunda.prepara());
        banco_.close();
        EXPECT_EQ(banco(), QStringLiteral("1.0 0 0"));

        // Its process is gone.
        const QString copia = emCurso->copia();
        emCurso.reset();
        ASSERT_TRUE(QFileInfo::exists(marca()));
        EXPECT_EQ(MarcaAtualizacao::situacao(marca()), MarcaAtualizacao::Situacao::Deixada);
        EXPECT_TRUE(AvisoAtualizacaoBanco(settings_).contains(QStringLiteral("interrompida")));
        EXPECT_EQ(RecuperaAtualizacaoInterrompida(settings_, {}, cliente_.get()),
                  Recuperacao::Restaurada);
        EXPECT_EQ(banco(), versaoAnterior());
        EXPECT_FALSE(QFileInfo::exists(marca()));
        EXPECT_TRUE(QFileInfo::exists(copia));
        EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(),
                  registrada == Maquina ? QString() : registrada);
        EXPECT_EQ(RecuperaAtualizacaoInterrompida(settings_, {}, cliente_.get()),
                  Recuperacao::Nenhuma);
        simulador_->configura({{QStringLiteral("updating_machine"), QString()}});
    }
}

// On a site the Firebird server runs as its own account ("firebird"). The copies' folder is
// the database file's (owner, group, 2770) so that the server writes the copy and reads it
// back to put the database back; other users have no way into it, whatever the umask.
TEST_F(ProtecaoTest, TheServersOwnAccountWritesAndReadsTheCopy) {
    const passwd* conta = ::getpwnam("firebird");
    ASSERT_NE(conta, nullptr) << "the firebird account (firebird3.0-server)";
    t::PrivateServer servidorFb(QStringLiteral("firebird"), 240, QStringLiteral("firebird"));
    servidorFb.start();
    const QString bancos = pasta_ + QStringLiteral("/site/bancos");
    QDir().mkpath(bancos);
    ::chmod(QFile::encodeName(pasta_).constData(), 0711);
    ::chmod(QFile::encodeName(pasta_ + QStringLiteral("/site")).constData(), 0711);
    ASSERT_EQ(::chown(QFile::encodeName(bancos).constData(), conta->pw_uid, conta->pw_gid), 0);
    ::chmod(QFile::encodeName(bancos).constData(), 0770);

    const mode_t mascara = ::umask(0);
    site(QStringLiteral("127.0.0.1/%1:%2/CONFIG.FDB").arg(servidorFb.port()).arg(bancos));
    servidor(QStringLiteral("v2_versao.sql"), "INSERT INTO NAO_EXISTE VALUES (1);\n");
    EXPECT_FALSE(semJanela_->assistenteAtualizacao(banco_));
    ::umask(mascara);
    banco_.close();
    EXPECT_EQ(banco(), versaoAnterior()) << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("o banco foi restaurado da cópia de segurança")))
        << log().toStdString();

    const struct stat pasta = estado(pastaCopias());
    EXPECT_EQ(pasta.st_uid, conta->pw_uid);
    EXPECT_EQ(pasta.st_gid, conta->pw_gid);
    EXPECT_EQ(pasta.st_mode & 07777, 02770u) << std::oct << (pasta.st_mode & 07777);
    ASSERT_EQ(copias().size(), 1);
    const struct stat copia = estado(pastaCopias() + QLatin1Char('/') + copias()[0]);
    EXPECT_EQ(copia.st_uid, conta->pw_uid) << "the server wrote it";
    EXPECT_EQ(copia.st_mode & 07777, 0600u) << std::oct << (copia.st_mode & 07777);
}

// ---- The update check of a running agent ------------------------------------------------------

namespace {

class ServidorDoCliente : public ServidorAplicacao {
public:
    explicit ServidorDoCliente(TfrmGetFile& cliente) : cliente_(cliente) {}
    bool Inicializar(db::FbConnection& conexao) override { return cliente_.Inicializar(conexao); }
    bool LogarUsuario(const QString& usuario) override { return cliente_.LogarUsuario(usuario); }
    QString CaminhoRepositorio() override { return cliente_.CaminhoRepositorio(); }

private:
    TfrmGetFile& cliente_;
};

} // namespace

// The check ten minutes before the backup time finds a new version whose list fails: the
// database is put back (with the agent's own connections to it closed for that), the agent
// goes on instead of ending, and the next check applies the mended list.
TEST_F(ProtecaoTest, ARunningAgentGoesOnAfterAFailedUpdateAndTheNextCheckAppliesIt) {
    site(t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB")));
    simulador_->configura({{QStringLiteral("versao_banco"), QStringLiteral("1.0")}});
    t::writeFile(IniServidor(settings_.programFiles), QStringLiteral("3=/bancos/GESTAO.FDB\n"));
    HeadlessUi ui;
    TfrmGetFile cliente(
        settings_, ui, ui,
        [] {
            return IdentidadeHost{Maquina, QStringLiteral("DISCO-1"), QStringLiteral("0A0B")};
        },
        pathServidor_);
    cliente.setServidor({QStringLiteral("127.0.0.1"), simulador_->port(), 512});
    DownloadArquivo download(cliente, settings_, ui);
    ServidorDoCliente servidorCliente(cliente);
    t::TravaTeste trava;
    std::unique_ptr<TFrm_Principal> principal;
    ui.setAtualizador(ContextoAtualizador{&cliente, &download, &settings_, [&principal] {
                                              principal->Conexao().close();
                                              principal->ConexaoFB().close();
                                          }});
    principal = std::make_unique<TFrm_Principal>(settings_, ui, ui, servidorCliente, trava,
                                                 t::ganchosDeTeste(), QStringList());
    ASSERT_TRUE(principal->Inicia()) << log().toStdString();
    ASSERT_TRUE(principal->ConexaoFB().isOpen());

    simulador_->configura({{QStringLiteral("versao_banco"), QStringLiteral("2.0")}});
    servidor(QStringLiteral("v2_versao.sql"), "INSERT INTO NAO_EXISTE VALUES (1);\n");
    principal->VerificarAtualizacoes();
    EXPECT_FALSE(principal->encerrando());
    EXPECT_EQ(banco(), versaoAnterior()) << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("o banco foi restaurado da cópia de segurança")), 1)
        << log().toStdString();

    servidor(QStringLiteral("v2_versao.sql"), Versao);
    principal->VerificarAtualizacoes();
    EXPECT_FALSE(principal->encerrando());
    EXPECT_EQ(banco(), QStringLiteral("2.0 2 50")) << log().toStdString();
    EXPECT_EQ(AvisoAtualizacaoBanco(settings_), QString());
    principal->FechaEmOrdem();
}
