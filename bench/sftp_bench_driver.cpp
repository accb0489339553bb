// Driver of bench/sftp_bench.sh: one upload with the agent's SFTP client.
//
//   sftp_bench_driver put --host H --port N --user U --key KEYFILE --known-hosts FILE
//                         --file LOCAL --remote REMOTEPATH [--block BYTES] [--sockbuf BYTES]
//
// Reads the private key file into memory and logs in with it (public key only), checks
// the server's key against FILE, then puts LOCAL to REMOTEPATH (overwriting) with the
// client's default block size, or BYTES. Prints
// "bytes=S seconds=T connect=C methods=<negotiated methods>" (T: Put alone, C: Connect).
// Exit status 0 only when the upload completed.

#include "transfer/KnownHostsFile.h"
#include "transfer/SftpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <memory>

using namespace backupov;

namespace {

QString opcao(const QStringList& args, const QString& nome) {
    const qsizetype i = args.indexOf(nome);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

int uso() {
    std::fprintf(stderr, "usage: sftp_bench_driver put --host H --port N --user U --key KEYFILE "
                         "--known-hosts FILE --file LOCAL --remote REMOTEPATH [--block BYTES] "
                         "[--sockbuf BYTES]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.at(1) != QLatin1String("put")) {
        return uso();
    }
    const QString host = opcao(args, QStringLiteral("--host"));
    const int porta = opcao(args, QStringLiteral("--port")).toInt();
    const QString usuario = opcao(args, QStringLiteral("--user"));
    const QString chave = opcao(args, QStringLiteral("--key"));
    const QString knownHosts = opcao(args, QStringLiteral("--known-hosts"));
    const QString local = opcao(args, QStringLiteral("--file"));
    const QString remoto = opcao(args, QStringLiteral("--remote"));
    const QString bloco = opcao(args, QStringLiteral("--block"));
    const QString sockbuf = opcao(args, QStringLiteral("--sockbuf"));
    if (host.isEmpty() || porta <= 0 || porta > 65535 || usuario.isEmpty() || chave.isEmpty() ||
        knownHosts.isEmpty() || local.isEmpty() || remoto.isEmpty()) {
        return uso();
    }

    QFile arquivoChave(chave);
    if (!arquivoChave.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(chave));
        return 1;
    }
    QFile origem(local);
    if (!origem.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(local));
        return 1;
    }

    try {
        TSFTPClient cliente;
        cliente.setHost(host);
        cliente.setPort(static_cast<quint16>(porta));
        cliente.setUserName(usuario);
        cliente.setAuthModes({amPublicKey});
        cliente.setPrivateKey(arquivoChave.readAll());
        cliente.setHashManager(std::make_shared<KnownHostsFile>(knownHosts));
        cliente.OnAuthFailed = [](TSSH2Client&, bool& continuar) { continuar = false; };
        if (!bloco.isEmpty()) {
            cliente.setWriteBufferLen(bloco.toUInt());
        }
        if (!sockbuf.isEmpty()) {
            cliente.setSockSndRcvBufLen(sockbuf.toInt());
        }
        QElapsedTimer relogio;
        relogio.start();
        cliente.Connect(QStringLiteral("."));
        if (!cliente.Connected()) {
            std::fprintf(stderr, "login refused\n");
            return 1;
        }
        const double conexao = static_cast<double>(relogio.nsecsElapsed()) / 1e9;
        relogio.restart();
        cliente.Put(origem, remoto, true);
        const double segundos = static_cast<double>(relogio.nsecsElapsed()) / 1e9;
        std::printf(
            "bytes=%lld seconds=%.3f connect=%.3f methods=%s\n",
            static_cast<long long>(origem.size()), segundos, conexao,
            qPrintable(cliente.GetSessionMethodsStr().replace(QLatin1Char(' '), QLatin1Char('_'))));
        cliente.Disconnect();
    } catch (const ESSH2Exception& e) {
        std::fprintf(stderr, "sftp error: %s\n", e.what());
        return 1;
    }
    return 0;
}
