/*
 * Adapts ClienteFtp to the ServidorRemoto session interface. The constructor copies one FTP
 * group's settings into the client and routes the client's progress ticks into the base class.
 * Most methods forward straight to the client, and folder walks go through MudaPastaFtp. Each put
 * records three things: whether it was cancelled, whether the session was open when it began, and
 * whether it timed out. descartaParcial reads that state afterwards to decide whether to reconnect
 * and delete the partial file.
 */
#include "transfer/FtpRemoteServer.h"

#include "transfer/RemoteFolders.h"

namespace backupov {

// Blanks around the digits are ignored, so " 21 " gives 21. An empty or non-numeric text raises
// std::runtime_error quoting the text as given.
int PortaDeTexto(const QString& texto) {
    bool ok = false;
    const int porta = texto.trimmed().toInt(&ok);
    if (!ok) {
        throw std::runtime_error(
            QStringLiteral("'%1' is not a valid integer value").arg(texto).toStdString());
    }
    return porta;
}

ServidorFtp::ServidorFtp(const GrupoFtp& grupo) : base_(grupo.caminho) {
    ftp_.setPassive(grupo.conexaoPassiva);
    ftp_.setHost(grupo.host);
    ftp_.setUsername(grupo.usuario);
    ftp_.setPassword(grupo.senha);
    ftp_.setPort(PortaDeTexto(grupo.porta));
    // The lambda captures this. Every tick reaches informaProgresso, which also feeds the base
    // class's watch for a stalled put.
    ftp_.setProgresso([this](qint64 enviados, qint64 total) { informaProgresso(enviados, total); });
}

ServidorFtp::~ServidorFtp() = default;

ResultadoConexao ServidorFtp::conecta() {
    ResultadoConexao r;
    try {
        ftp_.Connect();
        r.estado = EstadoConexao::Conectado;
    } catch (const ErroFtp& e) {
        const int codigo = e.codigoResposta();
        // Only a server reply of 530 or 430 counts as a refused login. Any other ErroFtp, a
        // refused connection included, is Inalcancavel.
        r.estado = codigo == 530 || codigo == 430 ? EstadoConexao::LoginRecusado
                                                  : EstadoConexao::Inalcancavel;
        r.erro = e.message();
    } catch (const std::exception& e) {
        // A non-FTP exception keeps only its text and leaves estado as ResultadoConexao starts it.
        r.erro = QString::fromUtf8(e.what());
    }
    return r;
}

bool ServidorFtp::conectado() const {
    return ftp_.Connected();
}

void ServidorFtp::desconecta() {
    ftp_.Disconnect();
}

QString ServidorFtp::pastaAtual() const {
    return ftp_.CurrentDir();
}

bool ServidorFtp::entraBase() {
    // The walk starts from the root, so the base folder is reached the same way whatever folder
    // the session was left in. Missing levels are then created.
    if (!ftp_.ChangeDir(QStringLiteral("/"))) {
        throw ErroFtp(QStringLiteral("Não foi possível entrar na pasta /"));
    }
    return MudaPastaFtp(ftp_, base_, true);
}

bool ServidorFtp::entraPasta(const QString& caminho, bool cria) {
    return MudaPastaFtp(ftp_, caminho, cria);
}

void ServidorFtp::entraOuCriaPasta(const QString& nome) {
    if (ftp_.ChangeDir(nome)) {
        return;
    }
    // The MKD result is not checked here: if it failed, the second CWD fails and the raised
    // message names the folder.
    ftp_.MakeDir(nome);
    if (!ftp_.ChangeDir(nome)) {
        throw ErroFtp(QStringLiteral("Não foi possível entrar na pasta %1").arg(nomeDaPasta(nome)));
    }
}

QString ServidorFtp::nomeDaPasta(const QString& caminho) const {
    return caminho;
}

void ServidorFtp::poe(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio) {
    // These are reset at each put, so a cancel or time-out of an earlier put does not steer this
    // put's cleanup.
    cancelado_.store(false);
    semResposta_.store(false);
    conectadoNoPoe_ = ftp_.Connected();
    // STOR: a file of the same name is replaced, never appended to; APPE only after the
    // piece a resumed put was checked against.
    try {
        ftp_.Put(arquivoLocal, nomeRemoto, inicio);
    } catch (const ErroFtp& e) {
        // Records whether the failure was a time-out, for semResposta, then rethrows the same
        // exception.
        semResposta_.store(e.tempoEsgotado());
        throw;
    }
}

void ServidorFtp::setPrazoSemProgresso(std::chrono::seconds prazo) {
    ServidorRemoto::setPrazoSemProgresso(prazo);
    // A zero deadline leaves the client on StallTimeoutPadrao rather than turning the stall rule
    // off.
    ftp_.setStallTimeout(prazo.count() > 0 ? prazo : ClienteFtp::StallTimeoutPadrao);
}

QStringList ServidorFtp::lista() {
    return ftp_.List();
}

QByteArray ServidorFtp::leTrecho(const QString& nome, qint64 inicio, qint64 tamanho) {
    return ftp_.Read(nome, inicio, tamanho);
}

QString ServidorFtp::identificacao() const {
    return QStringLiteral("ftp://%1@%2:%3").arg(ftp_.Username(), ftp_.Host()).arg(ftp_.Port());
}

qint64 ServidorFtp::tamanho(const QString& nome) {
    return ftp_.Size(nome);
}

bool ServidorFtp::existe(const QString& nome) {
    // Exact match against the names in the current folder's listing.
    return ftp_.List().contains(nome);
}

void ServidorFtp::apaga(const QString& nome) {
    ftp_.Delete(nome);
}

void ServidorFtp::renomeia(const QString& de, const QString& para) {
    ftp_.Rename(de, para);
}

void ServidorFtp::descartaParcial(const QString& temporario) {
    // Still connected: the base class deletes the piece over this same session.
    if (ftp_.Connected()) {
        ServidorRemoto::descartaParcial(temporario);
        return;
    }
    // Nothing is cleaned when the put was cancelled, or when the session was already closed as it
    // began.
    if (cancelado_.load() || !conectadoNoPoe_) {
        return;
    }
    // Read before reconnecting, so the new session can go back to the folder of the put.
    const QString pasta = ftp_.CurrentDir();
    try {
        ftp_.Connect();
        if (ftp_.ChangeDir(pasta)) {
            ftp_.Delete(temporario);
        }
    } catch (const std::exception&) {
        // the server cannot be reached, or the piece was never made: it stays as it is
    }
    // Runs whether or not the delete worked, so the session ends closed, as the failed put left
    // it.
    ftp_.Disconnect();
}

void ServidorFtp::cancela() {
    cancelado_.store(true);
    // The flag is set before the client is aborted, so descartaParcial sees the cancel when it
    // runs after the put fails.
    ftp_.Cancel();
}

} // namespace backupov
