/*
 * Stops and starts the client-server service on the local machine, and restarts it with up to
 * three tries. PararServico and IniciarServico refuse any other machine, then ask the service
 * control for the change and wait for the new state while events keep being pumped.
 * ReiniciarServicoClienteServidor kills the executable or stops the service, pauses, starts it,
 * pauses again, and ends early once the echo answers "Started".
 */
#include "shell/ServiceRestart.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "platform/Processes.h"

#include <exception>

namespace backupov {

bool PararServico(const platform::ServiceControl& controle, const QString& maquina,
                  const QString& servico) {
    // Any machine name that MaquinaLocal rejects gives false without touching the service control.
    if (!MaquinaLocal(maquina)) {
        return false;
    }
    // A refused stop request gives false at once; otherwise the result is whether the wait ended
    // in Parado.
    return runPumping([&controle, &servico] {
        using Estado = platform::ServiceControl::Estado;
        if (!controle.parar(servico)) {
            return false;
        }
        return controle.aguarda(servico, Estado::Parado) == Estado::Parado;
    });
}

bool IniciarServico(const platform::ServiceControl& controle, const QString& maquina,
                    const QString& servico) {
    if (!MaquinaLocal(maquina)) {
        return false;
    }
    return runPumping([&controle, &servico] {
        using Estado = platform::ServiceControl::Estado;
        if (!controle.iniciar(servico)) {
            return false;
        }
        return controle.aguarda(servico, Estado::Ativo) == Estado::Ativo;
    });
}

ServicoClienteServidor ServicoClienteServidor::de(const AgentSettings& settings) {
    ServicoClienteServidor s;
    s.nome = settings.servicoNome;
    s.executavel = settings.servicoExecutavel;
    // An empty servicoControle setting keeps the control command that ServicoClienteServidor
    // already holds.
    if (!settings.servicoControle.isEmpty()) {
        s.controle.comando = settings.servicoControle;
    }
    return s;
}

void ReiniciarServicoClienteServidor(const ServicoClienteServidor& servico,
                                     const std::function<QString(QString)>& echo) {
    const platform::ServiceControl controle(servico.controle);
    const QString pararTitulo = QStringLiteral("...Stop Server :");
    const QString iniciarTitulo = QStringLiteral("...Start Server:");
    // After the third try the function returns without error, even when the echo never answered.
    for (int tentativa = 1; tentativa <= 3; ++tentativa) {
        std::exception_ptr erro;
        try {
            GravaLog(QStringLiteral("Restart Server :"),
                     QString::number(tentativa) + QStringLiteral("ª Tentativa."));
            GravaLog(pararTitulo, QStringLiteral("Parando o serviço."));
            // Ending the process comes first; the service control's stop is tried only when that
            // fails.
            if (EncerrarProcesso(servico.executavel)) {
                GravaLog(pararTitulo, QStringLiteral("Serviço parado com Sucesso."));
            } else if (PararServico(controle, ComputadorLocal(), servico.nome)) {
                GravaLog(pararTitulo, QStringLiteral("Serviço parado com Sucesso."));
            } else {
                GravaLog(pararTitulo, QStringLiteral("Não foi possivel parar o serviço."));
            }
            // The service is given its time to stop, even when the agent is closing.
            pausePumping(servico.pausa, PauseOnExit::Completes);
        } catch (...) {
            // An error while stopping is held so the start is still attempted; it is rethrown
            // after the start, ending the tries.
            erro = std::current_exception();
        }
        GravaLog(iniciarTitulo, QStringLiteral(" Iniciando o serviço."));
        if (IniciarServico(controle, ComputadorLocal(), servico.nome)) {
            GravaLog(iniciarTitulo, QStringLiteral("Serviço iniciado com Sucesso."));
        } else {
            GravaLog(iniciarTitulo, QStringLiteral("Não foi possivel iniciar o serviço."));
        }
        if (erro) {
            std::rethrow_exception(erro);
        }
        // And its time to start before it is asked to answer.
        pausePumping(servico.pausa, PauseOnExit::Completes);
        // Without an echo hook this check always fails, so all three restarts run.
        if (echo && echo(QStringLiteral("Started")) == QLatin1String("Started")) {
            return;
        }
    }
}

} // namespace backupov
