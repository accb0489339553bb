#include "transfer/RemoteServer.h"

#include "common/Pump.h"
#include "transfer/FtpRemoteServer.h"
#include "transfer/SftpRemoteServer.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

namespace backupov {

void ServidorRemoto::setProgresso(Progresso progresso, QObject* destino) {
    progresso_ = std::move(progresso);
    destino_ = destino;
}

void ServidorRemoto::informaProgresso(qint64 enviados, qint64 total) const {
    if (!progresso_) {
        return;
    }
    if (destino_ == nullptr) {
        progresso_(enviados, total);
        return;
    }
    QMetaObject::invokeMethod(
        destino_, [p = progresso_, enviados, total] { p(enviados, total); }, Qt::QueuedConnection);
}

QString NomeTemporarioEnvio(const QString& nomeRemoto) {
    return QLatin1Char('.') + nomeRemoto + QStringLiteral(".enviando");
}

void ServidorRemoto::envia(const QString& arquivoLocal, const QString& nomeRemoto) {
    const QString temporario = NomeTemporarioEnvio(nomeRemoto);
    const qint64 tamanhoLocal = QFileInfo(arquivoLocal).size();
    try {
        poe(arquivoLocal, temporario);
        const qint64 noServidor = tamanho(temporario);
        if (noServidor != tamanhoLocal) {
            throw ErroServidorRemoto(
                QStringLiteral("Envio de %1 incompleto: o servidor tem %2 bytes de %3")
                    .arg(nomeRemoto)
                    .arg(noServidor)
                    .arg(tamanhoLocal));
        }
        renomeia(temporario, nomeRemoto);
    } catch (...) {
        descartaParcial(temporario);
        throw;
    }
}

void ServidorRemoto::descartaParcial(const QString& temporario) {
    if (!conectado()) {
        return;
    }
    try {
        apaga(temporario);
    } catch (const std::exception&) {
        // never made, or already gone: the failure of the put is the one to tell
    }
}

std::unique_ptr<ServidorRemoto> CriaServidorRemoto(int tipo, int perfil, const ConfigFtp& config,
                                                   const QString& arquivoChavesServidores) {
    if (tipo == 0) {
        return std::make_unique<ServidorFtp>(perfil == PerfilBanco ? config.banco
                                                                   : config.arquivos);
    }
    return std::make_unique<ServidorSftp>(perfil, config, arquivoChavesServidores);
}

bool TestaConexaoFtp(int tipo, const std::function<void()>& recarrega, const ConfigFtp& config,
                     const QString& arquivoChavesServidores) {
    if (tipo != 0 && tipo != 1) {
        return false;
    }
    if (recarrega) {
        recarrega();
    }
    const std::unique_ptr<ServidorRemoto> servidor =
        tipo == 0 ? CriaServidorRemoto(0, PerfilBanco, config, arquivoChavesServidores)
                  : CriaServidorRemoto(1, PerfilArquivos, config, arquivoChavesServidores);
    const bool conectado = runPumping([&] { return servidor->conecta().conectado(); });
    runPumping([&] { servidor->desconecta(); });
    return conectado;
}

} // namespace backupov
