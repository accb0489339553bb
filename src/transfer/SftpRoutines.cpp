/*
 * Connects, walks folders and puts one file with an SFTP client, running each client call that can
 * block inside runPumping. It also tests either transfer server by connecting once and
 * disconnecting. MudaPastaSFTP moves the client's CurrentDirectory, and EnviaArquivoSFTP puts the
 * new file under whatever folder is current, so the walk must come before the put.
 */
#include "transfer/SftpRoutines.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "transfer/FtpClient.h"
#include "transfer/RemoteFolders.h"
#include "transfer/SftpClient.h"
#include "transfer/SftpProfile.h"
#include "transfer/UploadDriver.h"

#include <QFile>

namespace backupov {

bool ConectaSFTP(TSFTPClient& cliente, QString* erroChaveServidor) {
    for (int tentativa = 1; tentativa <= 2; ++tentativa) {
        // A Connect that returns without raising ends the loop, whether connected or not; only an
        // ESSH2Exception leads to the second attempt.
        try {
            runPumping([&] { cliente.Connect(QStringLiteral(".")); });
            // The key file is deleted whenever Connect returned without raising, even when the
            // login was refused.
            if (!cliente.PrivateKeyPath().isEmpty()) {
                QFile::remove(cliente.PrivateKeyPath());
            }
            break;
        } catch (const ESSH2Exception& e) {
            GravaLog(QStringLiteral("Logon ftp tentativa ") + QString::number(tentativa),
                     e.message());
            if (erroChaveServidor != nullptr &&
                dynamic_cast<const EChaveServidorMudou*>(&e) != nullptr) {
                *erroChaveServidor = e.message();
            }
        }
    }
    // Read from the client after the loop, so two attempts that both raised give false.
    return cliente.Connected();
}

bool MudaPastaSFTP(TSFTPClient& cliente, const QString& caminho, bool cria) {
    for (const QString& nivel : NiveisPastaRemota(caminho)) {
        const QString alvo = cliente.CurrentDirectory() + QLatin1Char('/') + nivel;
        // A level that cannot be entered leaves CurrentDirectory at the last level entered, so a
        // false result may come partway down the path with the folder already changed.
        runPumping([&] { cliente.setCurrentDirectory(alvo); });
        if (cliente.LastDirChangedOK()) {
            continue;
        }
        if (!cria) {
            return false;
        }
        try {
            runPumping([&] {
                cliente.MakeDir(alvo, 0755);
                cliente.setCurrentDirectory(alvo);
            });
        } catch (const ESSH2Exception&) {
            return false;
        }
        // The server accepted the folder's creation but it still cannot be opened.
        if (!cliente.LastDirChangedOK()) {
            return false;
        }
    }
    return true;
}

bool EnviaArquivoSFTP(TSFTPClient& cliente, const QString& arquivoLocal,
                      const QString& nomeRemoto) {
    QFile arquivo(arquivoLocal);
    if (!arquivo.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Não foi possível abrir %1: %2")
                                     .arg(arquivoLocal, arquivo.errorString())
                                     .toStdString());
    }
    const QString destino = cliente.CurrentDirectory() + QLatin1Char('/') + nomeRemoto;
    runPumping([&] { cliente.Put(arquivo, destino, true); });
    // Always true: each failure raises instead.
    return true;
}

bool TestaConexaoFtp(int tipo, const std::function<void()>& recarrega, const ConfigFtp& config,
                     const QString& arquivoChavesServidores) {
    if (tipo == 0) {
        if (recarrega) {
            recarrega();
        }
        ClienteFtp ftp;
        ftp.setPassive(config.banco.conexaoPassiva);
        ftp.setHost(config.banco.host);
        ftp.setUsername(config.banco.usuario);
        ftp.setPassword(config.banco.senha);
        ftp.setPort(PortaDeTexto(config.banco.porta));
        bool conectado = false;
        try {
            runPumping([&] { ftp.Connect(); });
            conectado = ftp.Connected();
        } catch (const std::exception&) {
            conectado = false;
        }
        // Runs after both a connect that worked and one that threw; an exception from Disconnect
        // itself reaches the caller.
        runPumping([&] { ftp.Disconnect(); });
        return conectado;
    }
    if (tipo == 1) {
        // ConfiguraSFTP runs after recarrega, so the profile is read from the reloaded settings,
        // and a bad port text throws from there.
        TSFTPClient sftp;
        if (recarrega) {
            recarrega();
        }
        ConfiguraSFTP(sftp, 1, config, arquivoChavesServidores);
        const bool conectado = ConectaSFTP(sftp);
        runPumping([&] { sftp.Disconnect(); });
        return conectado;
    }
    return false;
}

} // namespace backupov
