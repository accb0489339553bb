/*
 * Fills an SFTP client's settings for one connection profile from the transfer settings. The
 * settings every profile shares come first, then the host, login and port of the chosen group,
 * with the port text checked by Porta before it reaches the client.
 */
#include "transfer/SftpProfile.h"

#include "transfer/KnownHostsFile.h"
#include "transfer/TransferSettings.h"

#include <memory>
#include <stdexcept>

namespace backupov {

namespace {

// Trims the text and takes only 0 to 65535: " 22 " gives 22, while "70000" or "22a" throws
// std::invalid_argument quoting the text as it was given.
quint16 Porta(const QString& texto) {
    bool ok = false;
    const int porta = texto.trimmed().toInt(&ok);
    if (!ok || porta < 0 || porta > 65535) {
        throw std::invalid_argument(
            QStringLiteral("'%1' não é um valor inteiro válido").arg(texto).toStdString());
    }
    return static_cast<quint16>(porta);
}

} // namespace

void ConfiguraSFTP(TSFTPClient& cliente, int perfil, const ConfigFtp& config,
                   const QString& arquivoChavesServidores, TTransferProgress progressoArquivos) {
    cliente.setTimeOut(120);
    // Declining here makes a refused login end Connect without a retry.
    cliente.OnAuthFailed = [](TSSH2Client&, bool& continuar) { continuar = false; };
    cliente.setHashManager(std::make_shared<KnownHostsFile>(arquivoChavesServidores));
    // Another profile number leaves host, user, password and port as they were; only the settings
    // above are applied.
    if (perfil != 0 && perfil != 1) {
        return;
    }
    const GrupoFtp& grupo = perfil == 0 ? config.banco : config.arquivos;
    cliente.setHost(grupo.hostSsh);
    cliente.setUserName(grupo.usuarioSsh);
    cliente.setPassword(grupo.senha);
    cliente.setPort(Porta(grupo.portaSsh));
    if (!grupo.chavePrivada.isEmpty()) {
        cliente.setAuthModes({amPublicKey});
        cliente.setPrivateKey(config.arquivos.chavePrivada);
    }
    if (perfil == 1) {
        cliente.OnTransferProgress = std::move(progressoArquivos);
    }
}

} // namespace backupov
