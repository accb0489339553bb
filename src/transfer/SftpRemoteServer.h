#pragma once

// ServidorSftp: the transfer-server session (RemoteServer.h) over TSFTPClient.
//
// The client is set up by ConfiguraSFTP (SftpProfile.h) for the session's group, so the
// server's host key is checked against the known_hosts file and a refused login is not
// tried again. The connect makes at most two attempts with the start folder ".": each
// failed attempt is written to the program log ("Logon ftp tentativa " + n, with its
// text) and a refused login ends the attempts at once; a private-key file the client
// names is deleted once connected. Paths sent to the server are the current folder + "/"
// + the name. Folder walks are MudaPastaSFTP's (RemoteFolders.h); a folder opened or made
// earlier in the session is entered again without a request, until a request on a file or
// folder is refused. renomeia asks for the rename first: only when the server refuses it
// while both names are there does the older file give way and the rename go again (an
// OpenSSH server does not rename over an existing file).

#include "transfer/RemoteServer.h"
#include "transfer/SftpClient.h"

namespace backupov {

class ServidorSftp : public ServidorRemoto {
public:
    // Raises (ConfiguraSFTP) when the group's SFTP port is not a number.
    ServidorSftp(int perfil, const ConfigFtp& config, const QString& arquivoChavesServidores);
    ~ServidorSftp() override;

    ResultadoConexao conecta() override;
    bool conectado() const override;
    void desconecta() override;
    QString pastaAtual() const override;
    bool entraBase() override;
    QString baseNaoEncontrada() const override { return baseNaoEncontrada_; }
    bool entraPasta(const QString& caminho, bool cria) override;
    void entraOuCriaPasta(const QString& nome) override;
    QString nomeDaPasta(const QString& caminho) const override;
    bool existe(const QString& nome) override;
    qint64 tamanho(const QString& nome) override;
    void apaga(const QString& nome) override;
    void renomeia(const QString& de, const QString& para) override;
    void cancela() override;
    void setLimiteEnvio(qint64 bytesPorSegundo) override {
        cliente_.setLimiteEnvio(bytesPorSegundo);
    }

protected:
    void poe(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio) override;
    QStringList lista() override;
    QByteArray leTrecho(const QString& nome, qint64 inicio, qint64 tamanho) override;
    QString identificacao() const override;
    bool semResposta() const override { return cliente_.SemResposta(); }

private:
    // Where the group's base folder is: joined to the start folder (group banco), as the
    // server resolves it (group arquivos), or none.
    enum class Base { NaPastaInicial, ComoEsta, Nenhuma };

    TSFTPClient cliente_;
    Base modoBase_ = Base::Nenhuma;
    QString base_;
    QString baseNaoEncontrada_; // the base text, when the last entraBase could not enter it
    QString pastaInicial_;      // the current folder right after the connect
    qint64 inicioPoe_ = 0;      // where the put under way began in the file
};

} // namespace backupov
