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

#include <atomic>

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
    bool existe(const QString& nome) override;
    qint64 tamanho(const QString& nome) override;
    void apaga(const QString& nome) override;
    void renomeia(const QString& de, const QString& para) override;
    void cancela() override;
    void setLimiteEnvio(qint64 bytesPorSegundo) override { ftp_.setLimiteEnvio(bytesPorSegundo); }
    // Also libcurl's own rule for a transfer that stopped moving (StallTimeout).
    void setPrazoSemProgresso(std::chrono::seconds prazo) override;

protected:
    void poe(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio) override;
    QStringList lista() override;
    QByteArray leTrecho(const QString& nome, qint64 inicio, qint64 tamanho) override;
    QString identificacao() const override;
    bool semResposta() const override { return semResposta_.load(); }
    // libcurl ends the session with a failed STOR: when the session was open as the put
    // began and the put was not cancelled, a new session (one attempt) goes back to the
    // folder of the put, deletes the piece and is closed again, as the failure left it.
    void descartaParcial(const QString& temporario) override;

private:
    ClienteFtp ftp_;
    QString base_;
    std::atomic<bool> cancelado_{false};   // cancela since the last put began
    bool conectadoNoPoe_ = false;          // the session was open as the last put began
    std::atomic<bool> semResposta_{false}; // the last put ran out of time
};

// A port text as an integer; a text that is not one raises (the conversion error).
int PortaDeTexto(const QString& texto);

} // namespace backupov
