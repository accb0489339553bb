// What the SFTP session adds to the shared behaviour (RemoteServer_itest.cpp), against the
// harness's OpenSSH server: a changed host key refuses the session and each attempt is
// logged; a refused login is told apart, not tried again and not logged; and where each
// group's base folder lies.

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "support/TestEnv.h"
#include "transfer/SftpRemoteServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <gtest/gtest.h>
#include <string>

using namespace backupov;
namespace t = backupov::test;

namespace {

std::string show(const QString& s) {
    return s.toStdString();
}

class ServidorSftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("servidor-sftp"));
        ProgramLog::setFolder(dir_);
        raiz_ = QFileInfo(t::testRoot() + QLatin1Char('/') +
                          t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                    .canonicalFilePath();
        for (GrupoFtp* g : {&config_.banco, &config_.arquivos}) {
            g->hostSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
            g->portaSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta"));
            g->usuarioSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
            g->senha = t::setting(QStringLiteral("Sftp"), QStringLiteral("Senha"));
        }
    }

    QString knownHosts() const { return dir_ + QStringLiteral("/known_hosts"); }
    QString logPrograma() const { return t::readFile(ProgramLog::filePath()); }

    QString dir_, raiz_;
    ConfigFtp config_;
};

} // namespace

TEST_F(ServidorSftpTest, AChangedHostKeyRefusesTheSessionAndEachAttemptIsLogged) {
    // Another key recorded for this host and port.
    const QStringList outra = t::readFile(QFileInfo(t::testRoot()).absoluteFilePath() +
                                          QStringLiteral("/services/sshd/client/id_ed25519.pub"))
                                  .split(QLatin1Char(' '));
    ASSERT_GE(outra.size(), 2);
    t::writeFile(knownHosts(),
                 QStringLiteral("[%1]:%2 %3 %4\n")
                     .arg(config_.banco.hostSsh, config_.banco.portaSsh, outra[0], outra[1]));
    const QString antes = t::readFile(knownHosts());

    ServidorSftp s(PerfilBanco, config_, knownHosts());
    const ResultadoConexao r = runPumping([&] { return s.conecta(); });
    EXPECT_EQ(r.estado, EstadoConexao::ChaveMudou);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("mudou: conexão recusada."))) << show(r.erro);
    EXPECT_TRUE(r.jaInformada);
    EXPECT_FALSE(s.conectado());
    const QString log = logPrograma();
    EXPECT_EQ(log.count(QStringLiteral("Logon ftp tentativa 1")), 1) << show(log);
    EXPECT_EQ(log.count(QStringLiteral("Logon ftp tentativa 2")), 1);
    EXPECT_EQ(log.count(QStringLiteral("mudou: conexão recusada.")), 2);
    EXPECT_EQ(t::readFile(knownHosts()), antes);
}

TEST_F(ServidorSftpTest, ARefusedLoginIsToldApartButNotTriedAgainNorLogged) {
    config_.banco.senha = QStringLiteral("senha-errada");
    ServidorSftp s(PerfilBanco, config_, knownHosts());
    const ResultadoConexao r = runPumping([&] { return s.conecta(); });
    EXPECT_EQ(r.estado, EstadoConexao::LoginRecusado);
    EXPECT_FALSE(r.erro.isEmpty());
    EXPECT_TRUE(r.jaInformada);
    EXPECT_FALSE(s.conectado());
    EXPECT_FALSE(logPrograma().contains(QStringLiteral("Logon ftp tentativa")));
    EXPECT_FALSE(logPrograma().contains(QStringLiteral("senha-errada")));
    // The host key was recorded on the way (the key exchange comes before the login).
    EXPECT_TRUE(t::readFile(knownHosts()).contains(config_.banco.portaSsh));
}

// Group banco's base folder is below the start folder (start folder + caminho); group
// arquivos' is the path as the server resolves it. Neither is ever made: a base that is
// not there leaves the session in its start folder.
TEST_F(ServidorSftpTest, EachGroupsBaseFolderIsWhereItsTransfersAlwaysWent) {
    const QString nome =
        QStringLiteral("base-") + QUuid::createUuid().toString(QUuid::Id128).left(10);
    ASSERT_TRUE(QDir().mkpath(raiz_ + QLatin1Char('/') + nome));
    const struct {
        const char* caso;
        int perfil;
        QString caminho;
        QString esperada; // "" for the start folder
    } casos[] = {
        {"banco, below the start folder", PerfilBanco, QLatin1Char('/') + nome,
         raiz_ + QLatin1Char('/') + nome},
        {"banco, missing", PerfilBanco, QStringLiteral("/nao-existe-") + nome, QString()},
        {"arquivos, absolute", PerfilArquivos, raiz_ + QLatin1Char('/') + nome,
         raiz_ + QLatin1Char('/') + nome},
        {"arquivos, relative to the default folder", PerfilArquivos, nome, nome},
        {"arquivos, below the start folder's text is not joined", PerfilArquivos,
         QLatin1Char('/') + nome, QString()},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        (c.perfil == PerfilBanco ? config_.banco : config_.arquivos).caminho = c.caminho;
        ServidorSftp s(c.perfil, config_, knownHosts());
        ASSERT_TRUE(runPumping([&] { return s.conecta(); }).conectado());
        const QString inicio = s.pastaAtual();
        EXPECT_EQ(show(inicio), show(raiz_)); // the harness account starts there
        EXPECT_TRUE(runPumping([&] { return s.entraBase(); }));
        EXPECT_EQ(show(s.pastaAtual()), show(c.esperada.isEmpty() ? inicio : c.esperada));
        runPumping([&] { s.desconecta(); });
    }
    EXPECT_FALSE(QFileInfo::exists(raiz_ + QStringLiteral("/nao-existe-") + nome));
    QDir(raiz_ + QLatin1Char('/') + nome).removeRecursively();
}
