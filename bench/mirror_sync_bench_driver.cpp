// Driver of bench/mirror_sync_bench.sh: the folder mirror's first sync of a tree, through
// its public parts as the agent wires them (TMonitorDir raising each file, EspelhoArquivos
// sending it to the mirror server, the queue in a configuration database).
//
//   mirror_sync_bench_driver --dir TREE --state STATE_FOLDER --program-dir DIR
//                            --config-db LOCATION --base BASE [--kind sftp|ftp]
//                            [--budget SECONDS]
//
// Creates the configuration database at LOCATION (a Firebird location; [Firebird] of
// $BACKUPOV_TEST_SETTINGS gives the account), with TIPO_ENVIO_FTP of KIND (default sftp) and
// entity "E". The mirror server is the [Sftp] or [Ftp] one of $BACKUPOV_TEST_SETTINGS
// (group arquivos, base folder BASE: for SFTP as the server resolves it, so an absolute
// folder that exists). Then enables the monitor with no saved state in STATE_FOLDER: one
// pass raises every file, and the mirror sends each. With --budget, the monitor is switched
// off after SECONDS (the pass stops; a mirror too slow for the whole tree still gives its
// rate). Prints "files=F sent=S failed=N seconds=T complete=0|1" (S: events the mirror
// answered as done, T: the pass). Exit status 0 when the pass ran.

#include "DriverSupport.h"
#include "common/IniFile.h"
#include "common/ProgramLog.h"
#include "common/RunState.h"
#include "common/Settings.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "mirror/DirMonitor.h"
#include "mirror/FolderMirror.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <exception>

using namespace backupov;

namespace {

using bench::opcao;

int uso() {
    std::fprintf(stderr, "usage: mirror_sync_bench_driver --dir TREE --state STATE_FOLDER "
                         "--program-dir DIR --config-db LOCATION --base BASE [--kind sftp|ftp] "
                         "[--budget SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString arvore = opcao(args, QStringLiteral("--dir"));
    const QString estadoDir = opcao(args, QStringLiteral("--state"));
    const QString pasta = opcao(args, QStringLiteral("--program-dir"));
    const QString banco = opcao(args, QStringLiteral("--config-db"));
    const QString base = opcao(args, QStringLiteral("--base"));
    const QString tipoTexto = opcao(args, QStringLiteral("--kind"));
    const QString orcamento = opcao(args, QStringLiteral("--budget"));
    const QString testes = qEnvironmentVariable("BACKUPOV_TEST_SETTINGS");
    if (arvore.isEmpty() || estadoDir.isEmpty() || pasta.isEmpty() || banco.isEmpty() ||
        base.isEmpty() || testes.isEmpty() ||
        (!tipoTexto.isEmpty() && tipoTexto != QLatin1String("sftp") &&
         tipoTexto != QLatin1String("ftp"))) {
        return uso();
    }
    const int tipo = tipoTexto == QLatin1String("ftp") ? 0 : 1;
    try {
        ProgramLog::setFolder(pasta);
        AgentSettings settings;
        settings.pastaPrograma = pasta;
        const IniFile servidores = IniFile::load(testes);
        const auto valor = [&](const char* secao, const char* chave) {
            return servidores.value(QString::fromLatin1(secao), QString::fromLatin1(chave),
                                    QString());
        };

        criaBancoConfiguracao(banco, valor("Firebird", "Usuario"), valor("Firebird", "Senha"));
        db::FbConnection conexao;
        db::FbConnectParams parametros;
        parametros.location = banco;
        parametros.user = valor("Firebird", "Usuario");
        parametros.password = valor("Firebird", "Senha");
        conexao.setParams(parametros);
        conexao.open();
        conexao.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET TIPO_ENVIO_FTP = ?, ENTIDADEFTP = ?"),
            {tipo, QStringLiteral("E")});
        RegistroConfiguracao registro;
        registro.open(conexao);

        ConfigFtp config;
        GrupoFtp& g = config.arquivos;
        const char* secao = tipo == 0 ? "Ftp" : "Sftp";
        g.conexaoPassiva = true;
        g.caminho = base;
        g.senha = valor(secao, "Senha");
        (tipo == 0 ? g.host : g.hostSsh) = valor(secao, "Host");
        (tipo == 0 ? g.porta : g.portaSsh) = valor(secao, "Porta");
        (tipo == 0 ? g.usuario : g.usuarioSsh) = valor(secao, "Usuario");

        bench::OperadorDeBancada operador;
        EstadoExecucao estado;
        TMonitorDir monitor;
        monitor.setDiretorio(arvore);
        monitor.setDirLog(estadoDir);
        EspelhoArquivos espelho({.settings = settings,
                                 .avisos = operador,
                                 .conexao = conexao,
                                 .registro = registro,
                                 .config = config,
                                 .GetConfigFTP = [] {},
                                 .estado = estado,
                                 .Monitorbkp = monitor});
        espelho.conectaMonitor();
        int enviados = 0;
        int falhas = 0;
        monitor.OnChange = [&](TMonitorDir*, const QString&, bool& valido) {
            ++(valido ? enviados : falhas);
        };
        bool esgotado = false;
        QTimer limite;
        limite.setSingleShot(true);
        QObject::connect(&limite, &QTimer::timeout, [&] {
            esgotado = true;
            monitor.setEnabled(false);
        });
        if (!orcamento.isEmpty()) {
            limite.start(orcamento.toInt() * 1000);
        }
        QElapsedTimer relogio;
        relogio.start();
        monitor.setEnabled(true); // one pass over the whole tree
        const double segundos = static_cast<double>(relogio.nsecsElapsed()) / 1e9;
        limite.stop();
        monitor.setEnabled(false);
        std::printf("files=%d sent=%d failed=%d seconds=%.3f complete=%d\n",
                    monitor.estadoSalvo().count(), enviados, falhas, segundos, esgotado ? 0 : 1);
        const QStringList fila = espelho.filaAtual();
        if (!fila.isEmpty()) {
            std::fprintf(stderr, "queued: %lld\n", static_cast<long long>(fila.size()));
        }
        conexao.close();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirror_sync_bench_driver: %s\n", e.what());
        return 1;
    }
}
