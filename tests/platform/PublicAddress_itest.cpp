#include "platform/PublicAddress.h"
#include "support/AppServerSim.h"
#include "support/TestEnv.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace backupov;

namespace {

using backupov::test::portaFechada;

TEST(IpExterno, AnswerFailuresTimeOutAndProxy) {
    const QString dir = test::scratchDir(QStringLiteral("ipexterno"));
    test::AppServerSim sim(dir, test::configuracaoSimulador({{QStringLiteral("public_ip"),
                                                              QStringLiteral("203.0.113.7")}}));
    const QString url = QStringLiteral("http://127.0.0.1:%1/backup/ip.php").arg(sim.port());
    const int fechada = portaFechada();
    ASSERT_NE(fechada, 0);
    struct Caso {
        const char* nome;
        QJsonObject config; // merged into the simulator's configuration before the call
        QString endereco;
        QString proxyHost;
        int proxyPorta;
        QString esperado;
        qint64 minimoMs;
        qint64 maximoMs;
    };
    const QJsonObject semFalhas{{QStringLiteral("hang"), QJsonObject{}},
                                {QStringLiteral("fail"), QJsonObject{}}};
    const std::vector<Caso> casos = {
        {"answer", semFalhas, url, {}, 0, QStringLiteral("203.0.113.7"), 0, 1500},
        // Port without host: no proxy is used.
        {"port without host", semFalhas, url, {}, fechada, QStringLiteral("203.0.113.7"), 0, 1500},
        {"proxy on a closed port", semFalhas, url, QStringLiteral("127.0.0.1"), fechada,
         FalhaIpExterno, 0, 1500},
        {"server hangs",
         {{QStringLiteral("hang"), QJsonObject{{QStringLiteral("ip.php"), true}}}},
         url,
         {},
         0,
         FalhaIpExterno,
         1900,
         3600},
        {"HTTP 500",
         {{QStringLiteral("hang"), QJsonObject{}},
          {QStringLiteral("fail"),
           QJsonObject{{QStringLiteral("ip.php"), QStringLiteral("http500")}}}},
         url,
         {},
         0,
         FalhaIpExterno,
         0,
         1500},
        {"connection closed",
         {{QStringLiteral("fail"),
           QJsonObject{{QStringLiteral("ip.php"), QStringLiteral("close")}}}},
         url,
         {},
         0,
         FalhaIpExterno,
         0,
         1500},
        {"nobody listens",
         semFalhas,
         QStringLiteral("http://127.0.0.1:%1/backup/ip.php").arg(fechada),
         {},
         0,
         FalhaIpExterno,
         0,
         1500},
        {"no address", semFalhas, {}, {}, 0, FalhaIpExterno, 0, 100},
    };
    for (const Caso& c : casos) {
        sim.configura(c.config);
        QElapsedTimer relogio;
        relogio.start();
        EXPECT_EQ(IpExterno(c.endereco, c.proxyHost, c.proxyPorta), c.esperado) << c.nome;
        const qint64 ms = relogio.elapsed();
        EXPECT_GE(ms, c.minimoMs) << c.nome;
        EXPECT_LE(ms, c.maximoMs) << c.nome;
        sim.liberaPendentes();
    }
}

TEST(IpExterno, EmptyProxyHostIgnoresTheEnvironmentProxy) {
    const QString dir = test::scratchDir(QStringLiteral("ipexterno-env"));
    test::AppServerSim sim(dir, test::configuracaoSimulador({{QStringLiteral("public_ip"),
                                                              QStringLiteral("198.51.100.4")}}));
    const QByteArray proxy = QStringLiteral("http://127.0.0.1:%1").arg(portaFechada()).toUtf8();
    const QByteArray antes = qgetenv("http_proxy");
    qputenv("http_proxy", proxy);
    const QString ip =
        IpExterno(QStringLiteral("http://127.0.0.1:%1/backup/ip.php").arg(sim.port()));
    if (antes.isEmpty()) {
        qunsetenv("http_proxy");
    } else {
        qputenv("http_proxy", antes);
    }
    EXPECT_EQ(ip, QStringLiteral("198.51.100.4"));
}

} // namespace
