#include "platform/ServiceControl.h"

#include "platform/TerminationSignals.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

namespace backupov::platform {

ServiceControl::ServiceControl(Opcoes opcoes) : opcoes_(std::move(opcoes)) {
    if (opcoes_.comando.isEmpty()) {
        opcoes_.comando = QStringLiteral("systemctl");
    }
}

ServiceControl::Saida ServiceControl::executa(const QString& acao, const QString& unidade) const {
    Saida saida;
    // A name that begins with "-" would be read as an option.
    if (unidade.isEmpty() || unidade.startsWith(QLatin1Char('-'))) {
        return saida;
    }
    QProcess processo;
    preparaProcessoFilho(processo);
    processo.setProcessChannelMode(QProcess::SeparateChannels);
    processo.setStandardInputFile(QProcess::nullDevice());
    processo.start(opcoes_.comando, {acao, unidade});
    if (!processo.waitForStarted(static_cast<int>(opcoes_.limiteComando.count()))) {
        return saida;
    }
    if (!processo.waitForFinished(static_cast<int>(opcoes_.limiteComando.count()))) {
        processo.kill();
        processo.waitForFinished(5000);
        return saida;
    }
    saida.terminou = processo.exitStatus() == QProcess::NormalExit;
    saida.codigo = processo.exitCode();
    saida.texto = processo.readAllStandardOutput();
    return saida;
}

bool ServiceControl::parar(const QString& unidade) const {
    const Saida s = executa(QStringLiteral("stop"), unidade);
    return s.terminou && s.codigo == 0;
}

bool ServiceControl::iniciar(const QString& unidade) const {
    const Saida s = executa(QStringLiteral("start"), unidade);
    return s.terminou && s.codigo == 0;
}

ServiceControl::Estado ServiceControl::estado(const QString& unidade) const {
    const Saida s = executa(QStringLiteral("is-active"), unidade);
    if (!s.terminou) {
        return Estado::Desconhecido;
    }
    const QByteArray linha = s.texto.split('\n').value(0).trimmed();
    if (linha == "active" || linha == "reloading") {
        return Estado::Ativo;
    }
    if (linha == "inactive" || linha == "failed" || linha == "dead") {
        return Estado::Parado;
    }
    if (linha == "activating" || linha == "deactivating") {
        return Estado::Transicao;
    }
    return Estado::Desconhecido;
}

ServiceControl::Estado ServiceControl::aguarda(const QString& unidade, Estado alvo) const {
    QElapsedTimer relogio;
    relogio.start();
    Estado atual = estado(unidade);
    // Only a unit on its way somewhere is waited for; a settled state other than the one
    // wanted will not change by itself.
    while (atual != alvo && atual == Estado::Transicao &&
           relogio.elapsed() < opcoes_.limiteEspera.count()) {
        QThread::msleep(static_cast<unsigned long>(opcoes_.pausaEspera.count()));
        atual = estado(unidade);
    }
    return atual;
}

} // namespace backupov::platform
