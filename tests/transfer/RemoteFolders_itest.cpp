// The level-by-level folder walks of the FTP and the SFTP client (MudaPastaFtp,
// MudaPastaSFTP) against the harness servers: one table of paths for both, each checked
// by the folder the client ends in and by where a file sent afterwards lands on the
// server's disk.

#include "support/TestEnv.h"
#include "transfer/FtpClient.h"
#include "transfer/KnownHostsFile.h"
#include "transfer/RemoteFolders.h"
#include "transfer/SftpClient.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Converts to std::string so that a failed EXPECT_EQ prints the two paths as readable text.
std::string show(const QString& s) {
    return s.toStdString();
}

// One walk case: the path handed to the walk, whether missing levels may be made, the answer the
// walk must give, and the folder it must end in. An empty pastaFinal means the test's folder
// itself.
struct Caminhada {
    const char* caminho;
    bool cria;
    bool resposta;
    const char* pastaFinal; // relative to the test's folder
};
// Gives gtest a readable name for the parameter in failure output. Only the path and cria are
// shown.
void PrintTo(const Caminhada& c, std::ostream* os) {
    *os << '"' << c.caminho << "\" cria=" << c.cria;
}

// Both folders open to the servers' accounts (the SFTP one is not root).
void abre(const QString& pasta) {
    // QFile::Permissions(0x7777) sets Qt's read, write and execute flags for every class, first on
    // the test's top folder.
    QFile::setPermissions(pasta, QFile::Permissions(0x7777));
    // Walks subfolders recursively but lists folders only, so a/arquivo keeps the permissions it
    // was written with.
    QDirIterator it(pasta, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile::setPermissions(it.next(), QFile::Permissions(0x7777));
    }
}

// The parameter pairs a client kind (0 is FTP, 1 is SFTP) with one walk case, so the same table
// runs against both servers.
class CaminhadaTest : public ::testing::TestWithParam<std::tuple<int, Caminhada>> {
protected:
    bool ftp() const { return std::get<0>(GetParam()) == 0; }

    void SetUp() override {
        // The server's root as seen on the local disk. Only the SFTP one is taken through
        // canonicalFilePath.
        raiz_ = ftp() ? t::testRoot() + QLatin1Char('/') +
                            t::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"))
                      : QFileInfo(t::testRoot() + QLatin1Char('/') +
                                  t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                            .canonicalFilePath();
        // A fresh folder name per test (12 hex digits of a UUID), so runs never share or inherit a
        // tree.
        base_ = QStringLiteral("caminhada-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        // The tree each case walks in: dir1/dir2 and a/b as folders, and a/arquivo as a plain file
        // that blocks any walk through it.
        ASSERT_TRUE(QDir().mkpath(noServidor(QStringLiteral("dir1/dir2"))));
        ASSERT_TRUE(QDir().mkpath(noServidor(QStringLiteral("a/b"))));
        t::writeFile(noServidor(QStringLiteral("a/arquivo")), "um arquivo, não uma pasta");
        // Must come after every mkpath and write above, so the non-root SFTP account can enter and
        // write each level.
        abre(noServidor());
    }
    void TearDown() override {
        // Only the SFTP session is held by pointer and may not exist. The FTP client is a member
        // and goes with the fixture.
        if (sftp_) {
            sftp_->Disconnect();
        }
        QDir(noServidor()).removeRecursively();
    }

    // Local disk path of a path below the test's folder. An empty argument gives the folder
    // itself, with no trailing slash.
    QString noServidor(const QString& relativo = {}) const {
        return raiz_ + QLatin1Char('/') + base_ +
               (relativo.isEmpty() ? QString() : QLatin1Char('/') + relativo);
    }

    // Connected, in the test's folder; the walk from there; the folder it ends in; a file
    // sent to that folder.
    void conecta() {
        if (ftp()) {
            ftp_.setHost(t::setting(QStringLiteral("Ftp"), QStringLiteral("Host")));
            ftp_.setPort(t::intSetting(QStringLiteral("Ftp"), QStringLiteral("Porta")));
            ftp_.setUsername(t::setting(QStringLiteral("Ftp"), QStringLiteral("Usuario")));
            ftp_.setPassword(t::setting(QStringLiteral("Ftp"), QStringLiteral("Senha")));
            ftp_.Connect();
            // FTP paths here are absolute from the server's root, so the start is empty and the
            // expected folder reads "/" + base_ + ….
            inicio_ = QString();
            if (!ftp_.ChangeDir(QLatin1Char('/') + base_)) {
                throw std::runtime_error("the test's folder is not on the server");
            }
            return;
        }
        const QString knownHosts =
            t::scratchDir(QStringLiteral("caminhada-kh")) + QStringLiteral("/known_hosts");
        // Seeds the client's known_hosts from the harness copy, so the server's key is already
        // recorded when the session connects.
        QFile::copy(QFileInfo(t::testRoot()).absoluteFilePath() +
                        QStringLiteral("/services/sshd/client/known_hosts"),
                    knownHosts);
        sftp_ = std::make_unique<TSFTPClient>();
        sftp_->setHost(t::setting(QStringLiteral("Sftp"), QStringLiteral("Host")));
        sftp_->setPort(
            static_cast<quint16>(t::intSetting(QStringLiteral("Sftp"), QStringLiteral("Porta"))));
        sftp_->setUserName(t::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario")));
        sftp_->setPassword(t::setting(QStringLiteral("Sftp"), QStringLiteral("Senha")));
        sftp_->setHashManager(std::make_shared<KnownHostsFile>(knownHosts));
        sftp_->Connect(QStringLiteral("."));
        // The folder the SFTP login lands in. Every expected path for SFTP is built on it.
        inicio_ = sftp_->CurrentDirectory();
        sftp_->setCurrentDirectory(inicio_ + QLatin1Char('/') + base_);
        // Both checks are needed: the directory change reports its own result apart from the
        // connection state.
        if (!sftp_->Connected() || !sftp_->LastDirChangedOK()) {
            throw std::runtime_error("the test's folder is not on the server");
        }
    }
    bool caminha(const QString& caminho, bool cria) {
        return ftp() ? MudaPastaFtp(ftp_, caminho, cria) : MudaPastaSFTP(*sftp_, caminho, cria);
    }
    QString pastaAtual() const { return ftp() ? ftp_.CurrentDir() : sftp_->CurrentDirectory(); }
    // The FTP Put takes a local file path and a name relative to the current folder, so a scratch
    // file is written first. The SFTP Put reads from a QIODevice and needs the full remote path.
    void marca() {
        if (ftp()) {
            const QString origem =
                t::scratchDir(QStringLiteral("caminhada")) + QStringLiteral("/marca.txt");
            t::writeFile(origem, "marca");
            ftp_.Put(origem, QStringLiteral("marca.txt"));
            return;
        }
        QBuffer b;
        b.setData("marca");
        b.open(QIODevice::ReadOnly);
        sftp_->Put(b, sftp_->CurrentDirectory() + QStringLiteral("/marca.txt"));
    }

    QString raiz_, base_, inicio_;
    ClienteFtp ftp_;
    std::unique_ptr<TSFTPClient> sftp_;
};

std::string nomeCaso(const ::testing::TestParamInfo<std::tuple<int, Caminhada>>& info) {
    // info.index counts across the whole Combine. FTP runs are Ftp_0 to Ftp_10, and the SFTP runs
    // continue as Sftp_11 to Sftp_21.
    return (std::get<0>(info.param) == 0 ? "Ftp_" : "Sftp_") + std::to_string(info.index);
}

} // namespace

TEST_P(CaminhadaTest, WalksLevelByLevelFromTheCurrentFolder) {
    const Caminhada& c = std::get<1>(GetParam());
    SCOPED_TRACE(std::string("\"") + c.caminho + "\" cria=" + (c.cria ? "1" : "0"));
    conecta();
    EXPECT_EQ(caminha(QString::fromUtf8(c.caminho), c.cria), c.resposta);
    const QString final = QString::fromUtf8(c.pastaFinal);
    // For example, case "a/b" under FTP expects "/caminhada-<id>/a/b". Case "" expects
    // "/caminhada-<id>" with no slash added.
    EXPECT_EQ(show(pastaAtual()), show(inicio_ + QLatin1Char('/') + base_ +
                                       (final.isEmpty() ? QString() : QLatin1Char('/') + final)));

    // The server agrees: a file sent now lands in that folder.
    marca();
    // Checks the server's real working folder, not only what the client reports. A mismatch
    // between the two shows up here.
    EXPECT_TRUE(QFileInfo::exists(noServidor(final) + QStringLiteral("/marca.txt")));
}

// Eleven cases times two clients make 22 runs. "a/faltando/c" without cria stops in "a" and
// answers false. "a/arquivo/c" with cria also ends in "a", since the file can be neither entered
// nor made.
INSTANTIATE_TEST_SUITE_P(
    Casos, CaminhadaTest,
    ::testing::Combine(::testing::Values(0, 1),
                       ::testing::Values(Caminhada{"/dir1//dir2/", false, true, "dir1/dir2"},
                                         Caminhada{"dir1\\dir2", false, true, "dir1/dir2"},
                                         Caminhada{"\\\\dir1\\\\dir2\\", false, true, "dir1/dir2"},
                                         Caminhada{"/", false, true, ""},
                                         Caminhada{"", false, true, ""},
                                         Caminhada{"/", true, true, ""},
                                         Caminhada{"a/b", false, true, "a/b"},
                                         Caminhada{"a/faltando/c", false, false, "a"},
                                         // Created level by level, one below the other.
                                         Caminhada{"2026/03/SISTEMA X/Entidade ç", true, true,
                                                   "2026/03/SISTEMA X/Entidade ç"},
                                         Caminhada{"a/b/novo", true, true, "a/b/novo"},
                                         // A file in the way: it can be neither entered nor made.
                                         Caminhada{"a/arquivo/c", true, false, "a"})),
    nomeCaso);
