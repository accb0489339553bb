// Driver of bench/link_bench.sh: one upload of the agent's upload driver (TFrm_Progress,
// the path a backup run's archive takes) with the agent's settings file.
//
//   link_bench_driver --kind ftp|sftp --file LOCAL --name NAME --base BASE
//                     --program-dir DIR --agent-settings INI [--cap KIB]
//
// The server is the [Ftp] or [Sftp] one of $BACKUPOV_TEST_SETTINGS (host, port, account and
// password read from there, never from the command line), group banco, base folder BASE;
// the archive goes as NAME into BASE/2020/03/S/E/ (the reference date is fixed). INI is
// read as the agent reads its backup-ov.ini (every transfer setting as a site has it);
// PastaPrograma becomes DIR (the program log, known_hosts), and --cap replaces
// [Transferencia] LimiteEnvioKiBs. Prints "arrived=0|1 seconds=T" (T: the whole
// FtpUpload call: connect, the FTP pause after it, folders, transfer, rename), and the
// failure's text on standard error. Exit status 0 only when the archive arrived.

#include "DriverSupport.h"
#include "common/IniFile.h"
#include "common/ProgramLog.h"
#include "common/RunState.h"
#include "common/Settings.h"
#include "transfer/UploadDriver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>
#include <exception>

using namespace backupov;

namespace {

using bench::opcao;

int uso() {
    std::fprintf(stderr, "usage: link_bench_driver --kind ftp|sftp --file LOCAL --name NAME "
                         "--base BASE --program-dir DIR --agent-settings INI [--cap KIB]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString tipoTexto = opcao(args, QStringLiteral("--kind"));
    const QString local = opcao(args, QStringLiteral("--file"));
    const QString nome = opcao(args, QStringLiteral("--name"));
    const QString base = opcao(args, QStringLiteral("--base"));
    const QString pasta = opcao(args, QStringLiteral("--program-dir"));
    const QString ini = opcao(args, QStringLiteral("--agent-settings"));
    const QString limite = opcao(args, QStringLiteral("--cap"));
    const QString testes = qEnvironmentVariable("BACKUPOV_TEST_SETTINGS");
    if ((tipoTexto != QLatin1String("ftp") && tipoTexto != QLatin1String("sftp")) ||
        local.isEmpty() || nome.isEmpty() || pasta.isEmpty() || ini.isEmpty() || testes.isEmpty()) {
        return uso();
    }
    const int tipo = tipoTexto == QLatin1String("ftp") ? 0 : 1;
    try {
        AgentSettings settings = AgentSettings::load(ini, pasta);
        settings.pastaPrograma = pasta;
        if (!limite.isEmpty()) {
            settings.limiteEnvioKiBs = limite.toInt();
        }
        ProgramLog::setFolder(pasta);

        const IniFile servidores = IniFile::load(testes);
        const QString secao = tipo == 0 ? QStringLiteral("Ftp") : QStringLiteral("Sftp");
        const auto valor = [&](const char* chave) {
            return servidores.value(secao, QString::fromLatin1(chave), QString());
        };
        ConfigFtp config;
        GrupoFtp& g = config.banco;
        g.conexaoPassiva = true;
        g.caminho = base;
        g.senha = valor("Senha");
        (tipo == 0 ? g.host : g.hostSsh) = valor("Host");
        (tipo == 0 ? g.porta : g.portaSsh) = valor("Porta");
        (tipo == 0 ? g.usuario : g.usuarioSsh) = valor("Usuario");

        bench::OperadorDeBancada operador;
        EstadoExecucao estado;
        estado.defineDataReferencia(QDateTime(QDate(2020, 3, 5), QTime(0, 0)));
        estado.BackupEmAndamento.liga();
        TFrm_Progress janela(
            {.settings = settings,
             .avisos = operador,
             .andamento = operador,
             .config = config,
             .GetConfigFTP = [] {},
             .estado = estado,
             .memo =
                 [](const QString& linha) { std::fprintf(stderr, "%s\n", qPrintable(linha)); }});
        QElapsedTimer relogio;
        relogio.start();
        const bool chegou =
            janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), nome, local, tipo);
        std::printf("arrived=%d seconds=%.3f\n", chegou ? 1 : 0,
                    static_cast<double>(relogio.nsecsElapsed()) / 1e9);
        if (!chegou) {
            std::fprintf(stderr, "link_bench_driver: %s\n", qPrintable(janela.erro()));
        }
        return chegou ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_bench_driver: %s\n", e.what());
        return 1;
    }
}
