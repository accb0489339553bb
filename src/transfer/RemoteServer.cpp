#include "transfer/RemoteServer.h"

#include "common/Pump.h"
#include "transfer/FtpRemoteServer.h"
#include "transfer/SftpRemoteServer.h"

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
