// Driver of bench/download_bench.sh: the agent's block-wise download against the
// application-server simulator, and the request list of the curl anchor.
//
//   download_bench_driver baixa --config CFG --port N --path SERVERPATH --out FILE
//       PropertsFile for the block count, then DownloadArquivo::BaixaArquivo of the path
//       (sent as given) into FILE; prints "blocks=B bytes=S seconds=T" (T: BaixaArquivo
//       alone). Exit status 0 only when the download completed.
//   download_bench_driver curl-config --config CFG --port N --path SERVERPATH --blocks B
//           [--new-connections]
//       Prints a curl configuration (to be written to a 0600 file and read with -K) that
//       fetches GetFile blocks 1..B of the path, with the client's credentials, the bodies
//       to /dev/null: over one connection kept open (curl's own way with a list of URLs),
//       or with --new-connections one new connection per request.
//
// CFG is the simulator's JSON configuration: the salt and the clock user come from it,
// so no secret is on a command line.

#include "appserver/AppServerClient.h"
#include "appserver/DownloadArquivo.h"
#include "appserver/UpdaterScreens.h"
#include "common/Notices.h"
#include "common/Settings.h"
#include "config/ConfigStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <cstdio>
#include <optional>

using namespace backupov;

namespace {

// No operator: messages go to standard error, the updater's screens answer as headless.
class SemUi : public Avisos, public TelasAtualizador {
public:
    void balao(const QString&, const QString&, int, Balao) override {}
    void mensagem(const QString&, const QString& texto, Icone) override {
        std::fprintf(stderr, "mensagem: %s\n", qPrintable(texto));
    }
    bool confirma(const QString&, const QString&) override { return false; }
    std::optional<QString> pedeSenha(const QString&, const QString&) override {
        return std::nullopt;
    }
    RespostaCongelada telaAtualizacaoCongelada() override {
        return RespostaCongelada::ManteveCongelada;
    }
    void telaArquivoConexao(const QString&) override {}
    void telaAtualizandoEmOutraMaquina(const QString&) override {}
    bool assistenteAtualizacao(db::FbConnection&) override { return false; }
};

QString opcao(const QStringList& args, const QString& nome) {
    const qsizetype i = args.indexOf(nome);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

int uso() {
    std::fprintf(stderr, "usage: download_bench_driver baixa|curl-config --config CFG --port N "
                         "--path SERVERPATH [--out FILE] [--blocks B] [--new-connections]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        return uso();
    }
    const QString modo = args.at(1);
    const QString config = opcao(args, QStringLiteral("--config"));
    const int porta = opcao(args, QStringLiteral("--port")).toInt();
    const QString caminho = opcao(args, QStringLiteral("--path"));
    if (config.isEmpty() || porta <= 0 || caminho.isEmpty()) {
        return uso();
    }
    QFile arquivoConfig(config);
    if (!arquivoConfig.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(config));
        return 2;
    }
    const QJsonObject cfg = QJsonDocument::fromJson(arquivoConfig.readAll()).object();

    AgentSettings settings;
    settings.sal = cfg.value(QStringLiteral("salt")).toString();
    settings.usuarioRelogio = cfg.value(QStringLiteral("clock_user")).toString();
    settings.pastaPrograma = QFileInfo(config).absolutePath();
    SemUi ui;
    QString pathServidor;
    TfrmGetFile cliente(
        settings, ui, ui,
        [] {
            return IdentidadeHost{QStringLiteral("BENCH"), QStringLiteral("BENCHDISK"),
                                  QStringLiteral("0000BEEF")};
        },
        pathServidor);
    PathIni servidor;
    servidor.ip = QStringLiteral("127.0.0.1");
    servidor.porta = porta;
    cliente.setServidor(servidor);
    cliente.montaIdentificador();
    cliente.setAtualizacaoAutomatica(true);

    if (modo == QLatin1String("curl-config")) {
        // What the agent's download asks, in its order, every password stamped now (the
        // stamps a call moves the client's last access to are then never later than the
        // next call's).
        const int blocos = opcao(args, QStringLiteral("--blocks")).toInt();
        const QDateTime agora = QDateTime::currentDateTime();
        QTextStream saida(stdout);
        const QString idCliente = cliente.identificadorCliente();
        const QString relogio = settings.usuarioRelogio;
        bool primeiro = true;
        // One group of options per user (curl's "next" starts a new one).
        const auto grupo = [&](const QString& usuario) {
            if (!primeiro) {
                saida << "next\n";
            }
            primeiro = false;
            saida << "silent\nshow-error\nfail\nnoproxy = \"*\"\n";
            if (args.contains(QStringLiteral("--new-connections"))) {
                saida << "header = \"Connection: close\"\n";
            }
            saida << "user = \"" << usuario << ':' << cliente.HashSenha(usuario, agora) << "\"\n";
        };
        const auto url = [&](const QString& metodo, const QString& argumentos) {
            saida << "url = \"" << cliente.MontaUrl(metodo, argumentos) << "\"\n";
        };
        const QString caminhoCodificado = TfrmGetFile::EncoderBase64(caminho);
        const QString clienteCodificado = TfrmGetFile::EncoderBase64(idCliente);
        // The synchronised clock before PropertsFile, the file's block count...
        grupo(relogio);
        url(QStringLiteral("ultimoAcesso"), clienteCodificado);
        grupo(idCliente);
        url(QStringLiteral("PropertsFile"), caminhoCodificado);
        // ...the synchronised clock again for block 1, and the blocks with the one that
        // finds the end.
        grupo(relogio);
        url(QStringLiteral("ultimoAcesso"), clienteCodificado);
        grupo(idCliente);
        for (int b = 1; b <= blocos + 1; ++b) {
            url(QStringLiteral("GetFile"),
                QString::number(b) + QLatin1Char('/') + caminhoCodificado);
        }
        return 0;
    }
    if (modo != QLatin1String("baixa")) {
        return uso();
    }
    const QString destino = opcao(args, QStringLiteral("--out"));
    if (destino.isEmpty()) {
        return uso();
    }
    const PropriedadesArquivo propriedades = LePropertsFile(cliente.PropertsFile(caminho));
    if (!propriedades.blocos) {
        std::fprintf(stderr, "PropertsFile gave no block count for the path\n");
        return 1;
    }
    DownloadArquivo download(cliente, settings, ui);
    QElapsedTimer relogio;
    relogio.start();
    const bool completo = download.BaixaArquivo(caminho, destino, *propriedades.blocos);
    const double segundos = static_cast<double>(relogio.nsecsElapsed()) / 1e9;
    std::printf("blocks=%d bytes=%lld seconds=%.3f\n", *propriedades.blocos,
                static_cast<long long>(QFileInfo(destino).size()), segundos);
    return completo ? 0 : 1;
}
