#pragma once

// ServidorFtp: the transfer-server session (RemoteServer.h) over ClienteFtp.
//
// One ClienteFtp per session, set up from one group of the transfer settings: host, port,
// user, password, passive mode; the base folder is the group's caminho, walked from the
// server's root "/". The connect is one attempt: a reply 530 or 430 is a refused login,
// every other failure an unreachable server, with the client's text. Folder walks are
// MudaPastaFtp's (RemoteFolders.h); existe asks the folder's listing (NLST).

#include "transfer/FtpClient.h"
#include "transfer/RemoteServer.h"

namespace backupov {

class ServidorFtp : public ServidorRemoto {
public:
    // Raises (PortaDeTexto) when the group's port is not a number.
    explicit ServidorFtp(const GrupoFtp& grupo);
    // Disconnects; that may wait for a hung server, so callers disconnect through
    // runPumping before they let the session go.
    ~ServidorFtp() override;

    ResultadoConexao conecta() override;
    bool conectado() const override;
    void desconecta() override;
    QString pastaAtual() const override;
    bool entraBase() override;
    bool entraPasta(const QString& caminho, bool cria) override;
    void entraOuCriaPasta(const QString& nome) override;
    QString nomeDaPasta(const QString& caminho) const override;
    void envia(const QString& arquivoLocal, const QString& nomeRemoto) override;
    bool existe(const QString& nome) override;
    void apaga(const QString& nome) override;
    void renomeia(const QString& de, const QString& para) override;
    void cancela() override;

private:
    ClienteFtp ftp_;
    QString base_;
};

// A port text as an integer; a text that is not one raises (the conversion error).
int PortaDeTexto(const QString& texto);

} // namespace backupov
