#include "transfer/SftpRemoteServer.h"

#include "common/ProgramLog.h"
#include "common/StopRequest.h"
#include "platform/SocketState.h"
#include "transfer/RemoteFolders.h"
#include "transfer/SftpProfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <algorithm>

namespace backupov {

ServidorSftp::ServidorSftp(int perfil, const ConfigFtp& config,
                           const QString& arquivoChavesServidores) {
    ConfiguraSFTP(cliente_, perfil, config, arquivoChavesServidores);
    cliente_.OnTransferProgress = [this](TSSH2Client&, const QString&, quint64 enviados,
                                         quint64 total) {
        // The client counts this transfer's bytes; the session tells positions in the file.
        informaProgresso(inicioPoe_ + static_cast<qint64>(enviados),
                         inicioPoe_ + static_cast<qint64>(total));
    };
    if (perfil == PerfilBanco) {
        modoBase_ = Base::NaPastaInicial;
        base_ = config.banco.caminho;
    } else if (perfil == PerfilArquivos) {
        modoBase_ = Base::ComoEsta;
        base_ = config.arquivos.caminho;
    }
}

ServidorSftp::~ServidorSftp() = default;

ResultadoConexao ServidorSftp::conecta() {
    desconecta();
    ResultadoConexao r;
    QString chaveMudou;
    bool loginRecusado = false;
    for (int tentativa = 1; tentativa <= 2; ++tentativa) {
        QElapsedTimer relogio;
        relogio.start();
        try {
            cliente_.Connect(QStringLiteral("."));
            if (!cliente_.PrivateKeyPath().isEmpty()) {
                QFile::remove(cliente_.PrivateKeyPath());
            }
            // Connected, or the login was refused (not tried again).
            loginRecusado = !cliente_.Connected();
            break;
        } catch (const ESSH2Exception& e) {
            GravaLog(QStringLiteral("Logon ftp tentativa ") + QString::number(tentativa),
                     e.message());
            r.erro = e.message();
            r.jaInformada = true;
            if (dynamic_cast<const EChaveServidorMudou*>(&e) != nullptr) {
                chaveMudou = e.message();
            }
            // A server that took the connection and then said nothing for the whole
            // time-out is not tried again: a second wait would tell nothing new; nor is
            // one the agent's stop cut. libssh2 does not always tell the time-out as such
            // (a banner that never came is "Failed getting banner"): the wait itself does.
            const qint64 tempoTodoMs = qint64{std::max(cliente_.TimeOut(), 10)} * 1000;
            if (cliente_.SemResposta() || relogio.elapsed() >= tempoTodoMs - 1000 ||
                paradaPedida()) {
                break;
            }
        }
    }
    if (cliente_.Connected()) {
        pastaInicial_ = cliente_.CurrentDirectory();
        return {EstadoConexao::Conectado, QString(), false};
    }
    if (!chaveMudou.isEmpty()) {
        r.estado = EstadoConexao::ChaveMudou;
        r.erro = chaveMudou;
    } else if (loginRecusado) {
        // The client has no text of its own for it; nothing is logged, as always.
        r.estado = EstadoConexao::LoginRecusado;
        r.erro = QStringLiteral("Login recusado pelo servidor SFTP %1:%2")
                     .arg(cliente_.Host())
                     .arg(cliente_.Port());
        r.jaInformada = true;
    }
    return r;
}

bool ServidorSftp::conectado() const {
    return cliente_.Connected() && platform::SocketAberto(cliente_.SocketHandle());
}

void ServidorSftp::desconecta() {
    try {
        cliente_.Disconnect();
    } catch (const std::exception&) {
        // the session is gone all the same
    }
}

QString ServidorSftp::pastaAtual() const {
    return cliente_.CurrentDirectory();
}

bool ServidorSftp::entraBase() {
    // Right after the connect the session is already in its start folder (no request).
    cliente_.setCurrentDirectory(pastaInicial_);
    baseNaoEncontrada_.clear();
    QString alvo;
    switch (modoBase_) {
    case Base::NaPastaInicial:
        alvo = pastaInicial_ + base_;
        break;
    case Base::ComoEsta:
        alvo = base_;
        break;
    case Base::Nenhuma:
        return true;
    }
    if (base_.isEmpty()) {
        return true;
    }
    cliente_.setCurrentDirectory(alvo);
    if (cliente_.CurrentDirectory() != alvo) {
        baseNaoEncontrada_ = base_;
    }
    return true;
}

bool ServidorSftp::entraPasta(const QString& caminho, bool cria) {
    return MudaPastaSFTP(cliente_, caminho, cria);
}

void ServidorSftp::entraOuCriaPasta(const QString& nome) {
    const QString alvo = nomeDaPasta(nome);
    cliente_.setCurrentDirectory(alvo);
    if (!cliente_.LastDirChangedOK()) {
        cliente_.MakeDir(alvo, 0755);
        cliente_.setCurrentDirectory(alvo);
    }
    if (!cliente_.LastDirChangedOK()) {
        throw ESSH2Exception(QStringLiteral("Não foi possível entrar na pasta %1").arg(alvo));
    }
}

QString ServidorSftp::nomeDaPasta(const QString& caminho) const {
    return cliente_.CurrentDirectory() + QLatin1Char('/') + caminho;
}

void ServidorSftp::poe(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio) {
    QFile arquivo(arquivoLocal);
    if (!arquivo.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Não foi possível abrir %1: %2")
                                     .arg(arquivoLocal, arquivo.errorString())
                                     .toStdString());
    }
    if (inicio == 0) {
        inicioPoe_ = 0;
        cliente_.Put(arquivo, nomeDaPasta(nomeRemoto), true);
        return;
    }
    if (!arquivo.seek(inicio)) {
        throw std::runtime_error(QStringLiteral("Não foi possível ler %1 a partir do byte %2")
                                     .arg(arquivoLocal)
                                     .arg(inicio)
                                     .toStdString());
    }
    inicioPoe_ = inicio;
    struct Zera {
        qint64& inicio;
        ~Zera() { inicio = 0; }
    } zera{inicioPoe_};
    cliente_.PutAt(arquivo, nomeDaPasta(nomeRemoto), static_cast<quint64>(inicio));
}

QStringList ServidorSftp::lista() {
    if (!cliente_.Connected()) {
        // List itself answers nothing without a session: its last items would pass.
        throw ESSH2Exception(QStringLiteral("SFTP: ") + SFTPStatusText(LIBSSH2_FX_NO_CONNECTION));
    }
    cliente_.List();
    QStringList nomes;
    for (const TSFTPItem& item : cliente_.DirectoryItems()) {
        nomes << item.FileName;
    }
    return nomes;
}

QByteArray ServidorSftp::leTrecho(const QString& nome, qint64 inicio, qint64 tamanho) {
    return cliente_.ReadRange(nomeDaPasta(nome), static_cast<quint64>(std::max<qint64>(0, inicio)),
                              static_cast<quint32>(std::clamp<qint64>(tamanho, 0, 1 << 30)));
}

QString ServidorSftp::identificacao() const {
    return QStringLiteral("sftp://%1@%2:%3")
        .arg(cliente_.UserName(), cliente_.Host())
        .arg(cliente_.Port());
}

bool ServidorSftp::existe(const QString& nome) {
    if (cliente_.Exists(nomeDaPasta(nome))) {
        return true;
    }
    if (!conectado()) {
        // The server is gone: its silence says nothing about the file.
        cliente_.RaiseSSH2Error({});
    }
    return false;
}

qint64 ServidorSftp::tamanho(const QString& nome) {
    return cliente_.Size(nomeDaPasta(nome));
}

void ServidorSftp::apaga(const QString& nome) {
    cliente_.DeleteFile(nomeDaPasta(nome));
}

void ServidorSftp::renomeia(const QString& de, const QString& para) {
    const QString remoto = nomeDaPasta(de);
    const QString novo = nomeDaPasta(para);
    try {
        cliente_.Rename(remoto, novo);
        return;
    } catch (const ESSH2Exception&) {
        // An OpenSSH server does not rename over an existing file: once it refused, and
        // only when both names are there, the older file gives way, as with FTP's RNTO.
        if (cliente_.UltimoStatus() == 0 || cliente_.Size(novo) < 0 || cliente_.Size(remoto) < 0) {
            throw;
        }
    }
    cliente_.DeleteFile(novo);
    cliente_.Rename(remoto, novo);
}

void ServidorSftp::cancela() {
    cliente_.Cancel(true);
}

} // namespace backupov
