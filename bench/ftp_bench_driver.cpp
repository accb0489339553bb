// Driver of bench/ftp_bench.sh: one upload with the agent's FTP client.
//
//   ftp_bench_driver put --host H --port N --netrc FILE --file LOCAL --remote NAME
//                        [--dir REMOTE_FOLDER] [--active]
//       Connect (user and password from the netrc entry of H), ChangeDir into
//       REMOTE_FOLDER when given, ClienteFtp::Put of LOCAL as NAME, Disconnect. Prints
//       "bytes=S seconds=T" (T: Put alone). Exit status 0 only when the upload completed.
//
// The password is read from the netrc file (0600), never from the command line.

#include "transfer/FtpClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <optional>

using namespace backupov;

namespace {

QString opcao(const QStringList& args, const QString& nome) {
    const qsizetype i = args.indexOf(nome);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

int uso() {
    std::fprintf(stderr, "usage: ftp_bench_driver put --host H --port N --netrc FILE "
                         "--file LOCAL --remote NAME [--dir REMOTE_FOLDER] [--active]\n");
    return 2;
}

// The words of a netrc file: blanks separate them; a word in double quotes may hold
// blanks and backslash escapes (as curl reads it).
QStringList palavrasNetrc(const QByteArray& texto) {
    QStringList palavras;
    qsizetype i = 0;
    while (i < texto.size()) {
        while (i < texto.size() && QChar::isSpace(static_cast<uchar>(texto.at(i)))) {
            ++i;
        }
        if (i >= texto.size()) {
            break;
        }
        QByteArray palavra;
        if (texto.at(i) == '"') {
            for (++i; i < texto.size() && texto.at(i) != '"'; ++i) {
                if (texto.at(i) == '\\' && i + 1 < texto.size()) {
                    ++i;
                }
                palavra += texto.at(i);
            }
            ++i; // the closing quote
        } else {
            while (i < texto.size() && !QChar::isSpace(static_cast<uchar>(texto.at(i)))) {
                palavra += texto.at(i++);
            }
        }
        palavras.append(QString::fromUtf8(palavra));
    }
    return palavras;
}

struct Conta {
    QString usuario;
    QString senha;
};

std::optional<Conta> contaNetrc(const QString& arquivo, const QString& host) {
    QFile f(arquivo);
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QStringList palavras = palavrasNetrc(f.readAll());
    std::optional<Conta> conta;
    bool nesta = false;
    for (qsizetype i = 0; i + 1 < palavras.size(); ++i) {
        const QString& p = palavras.at(i);
        if (p == QLatin1String("machine")) {
            nesta = palavras.at(i + 1) == host;
            if (nesta) {
                conta = Conta{};
            }
            ++i;
        } else if (nesta && p == QLatin1String("login")) {
            conta->usuario = palavras.at(++i);
        } else if (nesta && p == QLatin1String("password")) {
            conta->senha = palavras.at(++i);
        }
    }
    return conta;
}

} // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }
    if (args.size() < 2 || args.at(1) != QLatin1String("put")) {
        return uso();
    }
    const QString host = opcao(args, QStringLiteral("--host"));
    const int porta = opcao(args, QStringLiteral("--port")).toInt();
    const QString netrc = opcao(args, QStringLiteral("--netrc"));
    const QString arquivo = opcao(args, QStringLiteral("--file"));
    const QString remoto = opcao(args, QStringLiteral("--remote"));
    const QString pasta = opcao(args, QStringLiteral("--dir"));
    if (host.isEmpty() || porta <= 0 || netrc.isEmpty() || arquivo.isEmpty() || remoto.isEmpty()) {
        return uso();
    }
    const std::optional<Conta> conta = contaNetrc(netrc, host);
    if (!conta) {
        std::fprintf(stderr, "ftp_bench_driver: no entry for %s in %s\n", qPrintable(host),
                     qPrintable(netrc));
        return 2;
    }

    ClienteFtp ftp;
    ftp.setHost(host);
    ftp.setPort(porta);
    ftp.setUsername(conta->usuario);
    ftp.setPassword(conta->senha);
    ftp.setPassive(!args.contains(QStringLiteral("--active")));
    try {
        ftp.Connect();
        if (!pasta.isEmpty() && !ftp.ChangeDir(pasta)) {
            std::fprintf(stderr, "ftp_bench_driver: cannot enter %s\n", qPrintable(pasta));
            return 1;
        }
        QElapsedTimer relogio;
        relogio.start();
        ftp.Put(arquivo, remoto);
        const double segundos = static_cast<double>(relogio.nsecsElapsed()) / 1e9;
        ftp.Disconnect();
        std::printf("bytes=%lld seconds=%.6f\n", static_cast<long long>(QFileInfo(arquivo).size()),
                    segundos);
    } catch (const ErroFtp& e) {
        std::fprintf(stderr, "ftp_bench_driver: %s\n", e.what());
        return 1;
    }
    return 0;
}
