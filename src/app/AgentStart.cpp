#include "app/AgentStart.h"

#include "app/Montagem.h"
#include "common/ProgramLog.h"
#include "common/StopRequest.h"
#include "platform/TerminationSignals.h"

#include <QCoreApplication>

namespace backupov {

namespace {

// Why the agent runs without the tray, or empty when it may show itself there (a display
// to reach; the tray host is checked once the display is open).
QString motivoSemBandeja(bool headless) {
    if (headless) {
        return QStringLiteral("pedido com --headless.");
    }
#ifdef BACKUPOV_WITH_TRAY
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return QStringLiteral("nenhuma área de trabalho ($DISPLAY e $WAYLAND_DISPLAY vazios).");
    }
    return {};
#else
    return QStringLiteral("esta compilação não tem a bandeja (BACKUPOV_BUILD_GUI desligado).");
#endif
}

} // namespace

int executaModoAgente(const AgentSettings& settings, const QStringList& argumentos, bool headless,
                      [[maybe_unused]] int& argc, [[maybe_unused]] char** argv,
                      [[maybe_unused]] const std::function<void()>& liberaAplicacao) {
    const QString motivo = motivoSemBandeja(headless);
#ifdef BACKUPOV_WITH_TRAY
    if (motivo.isEmpty()) {
        liberaAplicacao();
        return executaAgenteBandeja(settings, argumentos, argc, argv);
    }
#endif
    // The program folder (and the log in it) exists from here on.
    GaranteDadosIni(settings);
    GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("Agente sem bandeja: ") + motivo);
    return executaAgente(settings, argumentos);
}

int executaAgente(const AgentSettings& settings, const QStringList& argumentos) {
    GaranteDadosIni(settings);
    fechaArquivosAntigos(settings);
    Montagem m(settings, argumentos, TFrm_Principal::Modo::Agente);
    return iniciaERoda(m, QStringLiteral("sem bandeja"));
}

// SIGTERM and SIGINT (a session's end, systemd, a kill) close in order without questions,
// like an in-house workstation, at any moment: the process took them at its first
// instruction (so the Firebird client library's own handlers never run), and they reach
// the controller from the start-up on. Work under way ends at its next step; a stop
// during the start-up ends the agent once the start-up has stopped, with exit code 0.
int iniciaERoda(Montagem& m, const QString& face) {
    QObject::connect(
        &m.principal, &TFrm_Principal::encerrar, QCoreApplication::instance(),
        [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    platform::TerminationSignals sinais;
    QObject::connect(&sinais, &platform::TerminationSignals::received, &m.principal,
                     [&](int) { m.principal.PedeParada(); });
    bool iniciou = false;
    try {
        iniciou = m.inicia();
    } catch (const ParadaSolicitada&) {
        iniciou = false;
    }
    if (paradaPedida()) {
        GravaLog(QStringLiteral("Backup-OV"),
                 QStringLiteral("Encerrado por sinal do sistema durante o início."));
        m.principal.FechaEmOrdem();
        return 0;
    }
    if (!iniciou) {
        return 1;
    }
    GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("Agente em execução (%1).").arg(face));
    const int codigo = QCoreApplication::exec();
    // Report rows the outbox could not keep (a full disk) are tried once more before the
    // end; one still in memory then is lost, and said so.
    for (const RegistroEnvio& perdido : m.guardaRelatoriosAntesDeSair()) {
        GravaLog(QStringLiteral("Backup-OV"),
                 QStringLiteral("O registro do envio de %1 se perdeu: nem o banco central nem a "
                                "caixa de saída puderam guardá-lo.")
                     .arg(perdido.arquivo));
    }
    return codigo;
}

} // namespace backupov
