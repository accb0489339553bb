// The known host keys against the harness's OpenSSH server, which has an ed25519 and an
// RSA host key: a server with recorded keys is held to them whatever kind of key it
// offers first.

#include "support/TestEnv.h"
#include "transfer/KnownHostsFile.h"
#include "transfer/SftpClient.h"

#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace backupov;
namespace test = backupov::test;

namespace {

QString sshdDir() {
    return QFileInfo(test::testRoot()).absoluteFilePath() + QStringLiteral("/services/sshd");
}

QString hostName() {
    return QStringLiteral("[%1]:%2")
        .arg(test::setting(QStringLiteral("Sftp"), QStringLiteral("Host")))
        .arg(test::intSetting(QStringLiteral("Sftp"), QStringLiteral("Porta")));
}

// A known_hosts line for the harness's server with the key of a .pub file.
QString linha(const QString& pub) {
    const QStringList c = test::readFile(pub).trimmed().split(QLatin1Char(' '));
    return hostName() + QLatin1Char(' ') + c[0] + QLatin1Char(' ') + c[1] + QLatin1Char('\n');
}

// An ECDSA key of no server (the harness's server has none of that kind).
QString chaveEcdsaAlheia() {
    const QString base = test::scratchDir(QStringLiteral("kh-ecdsa")) + QStringLiteral("/id");
    if (!QFileInfo::exists(base + QStringLiteral(".pub"))) {
        QProcess p;
        p.start(QStringLiteral("ssh-keygen"),
                {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ecdsa"),
                 QStringLiteral("-N"), QString(), QStringLiteral("-f"), base});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            throw std::runtime_error("ssh-keygen failed");
        }
    }
    return base + QStringLiteral(".pub");
}

// A client of the harness's server with the given known_hosts file.
std::unique_ptr<TSFTPClient> cliente(const QString& knownHosts) {
    auto cl = std::make_unique<TSFTPClient>();
    cl->setHost(test::setting(QStringLiteral("Sftp"), QStringLiteral("Host")));
    cl->setPort(
        static_cast<quint16>(test::intSetting(QStringLiteral("Sftp"), QStringLiteral("Porta"))));
    cl->setUserName(test::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario")));
    cl->setPassword(test::setting(QStringLiteral("Sftp"), QStringLiteral("Senha")));
    cl->setHashManager(std::make_shared<KnownHostsFile>(knownHosts));
    return cl;
}

TEST(KnownHostsFile, ARecordedServerIsHeldToItsRecordedKeysWhateverKindItOffersFirst) {
    const QString ed25519 = sshdDir() + QStringLiteral("/ssh_host_ed25519_key.pub");
    const QString rsa = sshdDir() + QStringLiteral("/ssh_host_rsa_key.pub");
    const QString clienteRsa = sshdDir() + QStringLiteral("/client/id_rsa.pub");
    const QString clienteEd25519 = sshdDir() + QStringLiteral("/client/id_ed25519.pub");
    // Refused cases end without a connection and without a key taken as new; whether the
    // key exchange itself succeeds (and the changed key is told) depends on whether this
    // libssh2 can verify the recorded kind (RSA with SHA-2 signatures needs 1.11).
    const struct {
        const char* caso;
        QString registradas;
        bool conecta;
    } casos[] = {
        {"the server's ed25519 key only", linha(ed25519), true},
        {"both of the server's keys", linha(ed25519) + linha(rsa), true},
        {"another ed25519 key", linha(clienteEd25519), false},
        // The server also has an ed25519 key, never recorded: it must not pass as new.
        {"another RSA key", linha(clienteRsa), false},
        {"a key of a kind the server does not have", linha(chaveEcdsaAlheia()), false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const QString arquivo =
            test::scratchDir(QStringLiteral("kh-tipos")) + QStringLiteral("/known_hosts");
        test::writeFile(arquivo, c.registradas);

        auto cl = cliente(arquivo);
        std::vector<TFingerprintState> eventos;
        cl->OnFingerprint = [&](TSSH2Client&, TFingerprintState s, TConnectHashAction&) {
            eventos.push_back(s);
        };
        try {
            cl->Connect(QStringLiteral("."));
        } catch (const ESSH2Exception&) {
        }
        EXPECT_EQ(cl->Connected(), c.conecta);
        if (c.conecta) {
            EXPECT_TRUE(eventos.empty());
        } else {
            EXPECT_EQ(std::count(eventos.begin(), eventos.end(), fsNew), 0);
        }
        // Nothing recorded, nothing replaced.
        EXPECT_EQ(test::readFile(arquivo), c.registradas);
    }
}

TEST(KnownHostsFile, AServerNeverSeenIsRecordedBesideTheOtherNames) {
    const QString outro =
        QStringLiteral("outro.invalid ") +
        linha(sshdDir() + QStringLiteral("/ssh_host_rsa_key.pub")).section(QLatin1Char(' '), 1);
    const QString arquivo =
        test::scratchDir(QStringLiteral("kh-novo")) + QStringLiteral("/known_hosts");
    test::writeFile(arquivo, outro);
    auto cl = cliente(arquivo);
    std::vector<TFingerprintState> eventos;
    cl->OnFingerprint = [&](TSSH2Client&, TFingerprintState s, TConnectHashAction&) {
        eventos.push_back(s);
    };
    cl->Connect(QStringLiteral("."));
    EXPECT_TRUE(cl->Connected());
    EXPECT_EQ(eventos, std::vector<TFingerprintState>{fsNew});
    const QString depois = test::readFile(arquivo);
    EXPECT_TRUE(depois.startsWith(outro));
    EXPECT_TRUE(depois.contains(hostName() + QLatin1Char(' ')));
}

} // namespace
