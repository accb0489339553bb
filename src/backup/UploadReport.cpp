#include "backup/UploadReport.h"

#include "backup/BackupNames.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "transfer/RemoteFolders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace backupov {

namespace {

const QString SqlInsere = QStringLiteral(
    "insert into envio_autom (id_entidade, id_sistema, datahora_envio, tamanho_banco, "
    "hora_config_backup, "
    "nome_arquivo, corrompido, versao_backup, info_cliente_versao, nome_pasta, host, ip_externo)  "
    "values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const QString SqlExiste = QStringLiteral("select count(*) from envio_autom where id_sistema = ? "
                                         "and datahora_envio = ? and nome_arquivo = ?");

using Log = std::function<void(const QString&)>;

// One row waiting in the outbox. Its line is the twelve values as a JSON array, the form
// the outbox has always had; a row the central database refused once is a JSON object
// {"valores": [...], "recusa": reason, "recusas": count} instead.
struct Pendente {
    QVariantList valores;
    QString recusa{}; // the server's reason for its last refusal; empty: never refused
    int recusas = 0;  // how many times it was refused for that reason
};

std::optional<Pendente> lePendente(const QByteArray& linha) {
    const QJsonDocument d = QJsonDocument::fromJson(linha);
    if (d.isArray() && d.array().size() == 12) {
        return Pendente{d.array().toVariantList()};
    }
    if (d.isObject()) {
        const QJsonObject o = d.object();
        const QJsonArray valores = o.value(QLatin1String("valores")).toArray();
        if (valores.size() == 12) {
            return Pendente{valores.toVariantList(), o.value(QLatin1String("recusa")).toString(),
                            o.value(QLatin1String("recusas")).toInt()};
        }
    }
    return std::nullopt;
}

QByteArray linhaDe(const Pendente& p) {
    const QJsonArray valores = QJsonArray::fromVariantList(p.valores);
    if (p.recusas == 0) {
        return QJsonDocument(valores).toJson(QJsonDocument::Compact) + '\n';
    }
    const QJsonObject o{{QStringLiteral("valores"), valores},
                        {QStringLiteral("recusa"), p.recusa},
                        {QStringLiteral("recusas"), p.recusas}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

std::vector<Pendente> lePendentes(const QByteArray& texto) {
    std::vector<Pendente> r;
    for (const QByteArray& linha : texto.split('\n')) {
        if (std::optional<Pendente> p = lePendente(linha)) {
            r.push_back(std::move(*p));
        }
    }
    return r;
}

// The rows waiting in memory (ConexaoCentral::naoGuardadas).
std::vector<Pendente> daMemoria(const std::vector<QByteArray>& memoria) {
    QByteArray texto;
    for (const QByteArray& l : memoria) {
        texto += l;
    }
    return lePendentes(texto);
}

QString textoDoErro(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

// Writes all of `texto` at `offset`; false (errno set) when the file would not take it.
bool escreveEm(int fd, const QByteArray& texto, off_t offset) {
    qsizetype feito = 0;
    while (feito < texto.size()) {
        const ssize_t n = ::pwrite(fd, texto.constData() + feito,
                                   static_cast<size_t>(texto.size() - feito), offset + feito);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        feito += n;
    }
    return true;
}

// The outbox file. Readers and writers hold an exclusive lock on the file while they use
// it, so two processes never lose a row. Inside this process it is reached only under the
// use of its central connection (UsoCentral): the lock is never asked for a second time
// by the thread that holds it.
class CaixaSaida {
public:
    explicit CaixaSaida(const QString& caminho) {
        fd_ = ::open(QFile::encodeName(caminho).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            erro_ = errno;
            return;
        }
        ::flock(fd_, LOCK_EX);
        char bloco[16384];
        ssize_t n = 0;
        while ((n = ::pread(fd_, bloco, sizeof bloco, static_cast<off_t>(conteudo_.size()))) > 0 ||
               (n < 0 && errno == EINTR)) {
            if (n > 0) {
                conteudo_.append(bloco, n);
            }
        }
        if (n < 0) {
            erro_ = errno;
            fecha();
        }
    }
    ~CaixaSaida() { fecha(); }
    CaixaSaida(const CaixaSaida&) = delete;
    CaixaSaida& operator=(const CaixaSaida&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Why the file could not be opened, read or written.
    QString erro() const { return textoDoErro(erro_); }

    std::vector<Pendente> linhas() const { return lePendentes(conteudo_); }

    // Rewritten in place under the lock (a new file would escape the lock). When the new
    // text does not fit (a full disk), the file gets its old text back, which fits in the
    // room it had, and the answer is false: a row is never lost to a half-written file.
    bool grava(const std::vector<Pendente>& linhas) {
        QByteArray texto;
        for (const Pendente& p : linhas) {
            texto += linhaDe(p);
        }
        if (!ok()) {
            return false;
        }
        if (texto == conteudo_) {
            return true;
        }
        if (escreveEm(fd_, texto, 0) && ::ftruncate(fd_, texto.size()) == 0 && ::fsync(fd_) == 0) {
            conteudo_ = texto;
            return true;
        }
        erro_ = errno;
        if (escreveEm(fd_, conteudo_, 0)) {
            (void)::ftruncate(fd_, conteudo_.size());
        }
        return false;
    }

private:
    void fecha() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
            fd_ = -1;
        }
    }

    QByteArray conteudo_;
    int fd_ = -1;
    int erro_ = 0;
};

void avisa(const Log& log, const QString& texto) {
    GravaLog(QStringLiteral("Envio"), texto);
    if (log) {
        log(texto);
    }
}

// The server's reason for a refusal, without the statement.
QString motivoDe(const db::MySqlError& e) {
    return e.message().section(QStringLiteral(" — SQL: "), 0, 0);
}

// Appends a refused row to the file beside the outbox; false when it could not be kept.
bool guardaRecusado(const QString& caixa, const Pendente& p) {
    const int fd = ::open(QFile::encodeName(CaixaRecusados(caixa)).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::flock(fd, LOCK_EX);
    const QJsonObject o{
        {QStringLiteral("valores"), QJsonArray::fromVariantList(p.valores)},
        {QStringLiteral("recusa"), p.recusa},
        {QStringLiteral("recusas"), p.recusas},
        {QStringLiteral("separado_em"), QDateTime::currentDateTime().toString(Qt::ISODate)}};
    const QByteArray texto = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    const off_t tamanho = ::lseek(fd, 0, SEEK_END);
    const bool ok =
        ::write(fd, texto.constData(), static_cast<size_t>(texto.size())) == texto.size() &&
        ::fsync(fd) == 0;
    if (!ok && tamanho >= 0) {
        (void)::ftruncate(fd, tamanho);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

// Counts one refusal of `p` by the server for `motivo`. The second for the same reason
// moves the row aside (CaixaRecusados): true when it left the outbox.
bool contaRecusa(Pendente& p, const QString& motivo, const QString& caixa, const Log& log) {
    p.recusas = p.recusa == motivo ? p.recusas + 1 : 1;
    p.recusa = motivo;
    if (p.recusas < 2 || caixa.isEmpty()) {
        return false;
    }
    const QString nome = p.valores.value(5).toString();
    if (guardaRecusado(caixa, p)) {
        avisa(log, QStringLiteral("O registro do envio %1 foi recusado %2 vezes pelo banco central "
                                  "(%3) e foi separado em %4.")
                       .arg(nome, QString::number(p.recusas), motivo, CaixaRecusados(caixa)));
        return true;
    }
    avisa(log, QStringLiteral("O registro do envio %1 foi recusado pelo banco central (%2), mas "
                              "não foi possível separá-lo em %3; ele continua na caixa de saída.")
                   .arg(nome, motivo, CaixaRecusados(caixa)));
    return false;
}

// Writes one row unless the table has it already (a row that reached the table before the
// outbox could forget it).
void insereUmaVez(db::MySqlConnection& conexao, const QVariantList& valores) {
    const db::SqlResult existe =
        conexao.query(SqlExiste, {valores.at(1), valores.at(2), valores.at(5)});
    if (!existe.isEmpty() && existe.value(0, 0).toInt() > 0) {
        return;
    }
    conexao.execute(SqlInsere, valores);
}

// Adds a row to the outbox, with the rows the file could not keep before. When the file
// cannot keep them (a full disk, a write error) they wait in memory and both logs say so.
bool guardaNaCaixa(ConexaoCentral& central, const Pendente& p, const Log& log) {
    std::vector<QByteArray>& memoria = central.naoGuardadas();
    CaixaSaida caixa(central.caixaSaida());
    std::vector<Pendente> linhas = caixa.linhas();
    const std::vector<Pendente> naMemoria = daMemoria(memoria);
    linhas.insert(linhas.end(), naMemoria.begin(), naMemoria.end());
    linhas.push_back(p);
    if (caixa.grava(linhas)) {
        memoria.clear();
        return true;
    }
    memoria.push_back(linhaDe(p));
    avisa(log, QStringLiteral("Não foi possível guardar o registro do envio em %1 (%2). O registro "
                              "fica na memória e será gravado na próxima conexão ao banco "
                              "central; se o programa for fechado antes disso, ele se perde.")
                   .arg(central.caixaSaida(), caixa.erro()));
    return false;
}

// Writes the waiting rows (the outbox's, then those in memory) on an open connection, in
// order. A row the server refuses for its values does not hold up the rest; any other
// failure (the connection) stops the writing and leaves the rest as it was. What still
// waits goes back to the file, or to memory when the file cannot take it. Returns how
// many still wait.
int esvaziaCaixa(db::MySqlConnection& conexao, ConexaoCentral& central, const Log& log) {
    const QString& caminho = central.caixaSaida();
    std::vector<QByteArray>& memoria = central.naoGuardadas();
    if (caminho.isEmpty() || (!QFile::exists(caminho) && memoria.empty())) {
        return 0;
    }
    CaixaSaida caixa(caminho);
    std::vector<Pendente> doArquivo = caixa.linhas();
    std::vector<Pendente> naMemoria = daMemoria(memoria);
    bool parou = false;
    const auto envia = [&](std::vector<Pendente>& lista) {
        std::vector<Pendente> restantes;
        for (Pendente& p : lista) {
            if (parou) {
                restantes.push_back(std::move(p));
                continue;
            }
            try {
                runPumping([&] { insereUmaVez(conexao, p.valores); });
            } catch (const db::MySqlError& e) {
                if (!e.refusedTheValues()) {
                    parou = true;
                    restantes.push_back(std::move(p));
                } else if (!contaRecusa(p, motivoDe(e), caminho, log)) {
                    restantes.push_back(std::move(p));
                }
            } catch (const std::exception&) {
                parou = true;
                restantes.push_back(std::move(p));
            }
        }
        lista = std::move(restantes);
    };
    envia(doArquivo);
    envia(naMemoria);
    const int restam = static_cast<int>(doArquivo.size() + naMemoria.size());
    std::vector<Pendente> todas = doArquivo;
    todas.insert(todas.end(), naMemoria.begin(), naMemoria.end());
    memoria.clear();
    if (!caixa.grava(todas)) {
        // The file keeps what it had (rows written now are not written twice): the rows
        // that were in memory stay there.
        for (const Pendente& p : naMemoria) {
            memoria.push_back(linhaDe(p));
        }
    }
    return restam;
}

// How many rows wait, when the database cannot be reached; the rows in memory go to the
// file if it has room again.
int contaPendentes(ConexaoCentral& central) {
    CaixaSaida caixa(central.caixaSaida());
    std::vector<Pendente> linhas = caixa.linhas();
    std::vector<QByteArray>& memoria = central.naoGuardadas();
    if (memoria.empty()) {
        return static_cast<int>(linhas.size());
    }
    const std::vector<Pendente> naMemoria = daMemoria(memoria);
    linhas.insert(linhas.end(), naMemoria.begin(), naMemoria.end());
    if (caixa.grava(linhas)) {
        memoria.clear();
    }
    return static_cast<int>(linhas.size());
}

} // namespace

QString CaixaRecusados(const QString& caixaSaida) {
    QString base = caixaSaida;
    if (base.endsWith(QLatin1String(".jsonl"))) {
        base.chop(6);
    }
    return base + QStringLiteral(".recusados.jsonl");
}

QString PastaRemotaBackup(const QString& base, const QDateTime& dataReferencia,
                          const QString& sistema, const QString& entidade) {
    // The upload refuses these names (TFrm_Progress::FtpUpload): no folder holds the archive.
    if (!NivelRemotoValido(sistema) || !NivelRemotoValido(entidade)) {
        return QString();
    }
    return base + QLatin1Char('/') + QString::number(dataReferencia.date().year()) +
           QLatin1Char('/') +
           QStringLiteral("%1").arg(dataReferencia.date().month(), 2, 10, QLatin1Char('0')) +
           QLatin1Char('/') + sistema + QLatin1Char('/') + entidade + QLatin1Char('/');
}

QVariantList ValoresRelatorio(ContextoEnvio& c, const Tdatabaseinfo& info, const QString& arquivo,
                              const QString& destino) {
    const QDateTime agora = Relogio::agora();
    return {
        c.codigoEntidade ? c.codigoEntidade() : 0,
        c.codigoSistema,
        agora.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
        ValorOuPadrao(TamanhoArquivo(arquivo), QStringLiteral("0")).toString().toLongLong(),
        c.horaBackup,
        destino,
        info.StatusSendFTP.toInt(),
        c.versaoAgente,
        info.VersaoDataBase,
        info.PathFTP,
        info.host,
        info.hostExterno,
    };
}

bool EnviaEReporta(ContextoEnvio& c, Tdatabaseinfo& info, const QString& arquivo,
                   const QString& destino, const QString& status) {
    const auto log = [&c](const QString& l) {
        if (c.log) {
            c.log(l);
        }
    };
    const bool ramoBom = status == QLatin1String("0");
    log(QStringLiteral("Enviando o banco para Orvane Sistemas."));
    log(QStringLiteral("      Esta Operação pode demorar alguns minutos, Por Favor Aguarde..."));
    log(QString());
    log(QString());
    QCoreApplication::processEvents();

    if (ramoBom) {
        // Not a scope of its own: the upload clears it on its way out, and the run clears
        // it at its end.
        c.estado.BackupEmAndamento.liga();
    }
    info.StatusSendFTP = status;
    const bool chegou =
        c.FtpUpload && c.FtpUpload(info.nameSystem, c.entidade, destino, arquivo, c.tipoEnvio);
    if (!chegou) {
        info.StatusSendFTP = QStringLiteral("2");
    }
    info.PathFTP = PastaRemotaBackup(c.tipoEnvio != 0 ? c.baseSftp : c.baseFtp,
                                     c.estado.DataReferencia(), info.nameSystem, c.entidade);

    const QVariantList valores = ValoresRelatorio(c, info, arquivo, destino);
    info.relatorioGravado = GravaRelatorio(c, valores,
                                           ramoBom ? QStringLiteral("Tentativa de conxão ")
                                                   : QStringLiteral("Tentativa de conexão "));

    if (!ramoBom) {
        for (int i = 0; i < 7; ++i) {
            log(QString());
        }
        log(QStringLiteral("***************** FIM *****************"));
    }
    return chegou;
}

bool GravaRelatorio(ContextoEnvio& c, const QVariantList& valores, const QString& prefixo) {
    const auto log = [&c](const QString& l) {
        if (c.log) {
            c.log(l);
        }
    };
    const QString caminho = c.central.caixaSaida();
    ConexaoCentral& central = c.central.central();
    if (!c.central) {
        // The connection and the outbox belong to a use further down this thread, still
        // waiting on its worker: the row joins the outbox when that use ends, and the next
        // retry writes it.
        if (!caminho.isEmpty()) {
            central.quandoLivre([&central, valores] { guardaNaCaixa(central, {valores}, {}); });
            log(QStringLiteral(
                "O registro do envio foi guardado para ser gravado na próxima conexão."));
        }
        return false;
    }
    db::MySqlConnection& conexao = c.central.conexao();
    Pendente linha{valores};
    bool gravou = false;
    bool recusado = false; // the server answered, and refused the values
    bool separado = false; // refused twice for the same reason: moved aside
    for (int tentativa = 1; tentativa <= 2 && !gravou && !separado; ++tentativa) {
        try {
            conexao.close();
            runPumping([&] {
                conexao.open(c.central.params());
                // A first attempt whose answer was lost may have written the row.
                insereUmaVez(conexao, valores);
            });
            gravou = true;
        } catch (const std::exception& e) {
            log(prefixo + QString::number(tentativa) + QStringLiteral(": ") +
                QString::fromUtf8(e.what()));
            const auto* erro = dynamic_cast<const db::MySqlError*>(&e);
            if (erro != nullptr && erro->refusedTheValues()) {
                recusado = true;
                separado = contaRecusa(linha, motivoDe(*erro), caminho, c.log);
            }
        }
    }
    if ((gravou || recusado) && conexao.isOpen()) {
        // Rows an earlier report could not write go now, on the same connection.
        esvaziaCaixa(conexao, central, c.log);
    }
    conexao.close();
    if (!gravou && !separado && !caminho.isEmpty()) {
        if (guardaNaCaixa(central, linha, c.log)) {
            log(QStringLiteral(
                "O registro do envio foi guardado para ser gravado na próxima conexão."));
        }
    }
    return gravou;
}

std::vector<RegistroEnvio> GuardaRelatoriosDaMemoria(ConexaoCentral& central,
                                                     std::chrono::milliseconds prazo,
                                                     std::chrono::milliseconds intervalo) {
    const QDeadlineTimer limite(prazo);
    while (!central.naoGuardadas().empty()) {
        ReenviaRelatoriosPendentes(central);
        if (central.naoGuardadas().empty() || limite.hasExpired()) {
            break;
        }
        // A pause that an exit request does not cut short: the loop stays bounded by `prazo`.
        pausePumping(std::min(intervalo, std::chrono::milliseconds(limite.remainingTime())),
                     PauseOnExit::Completes);
    }
    std::vector<RegistroEnvio> perdidos;
    for (const Pendente& p : daMemoria(central.naoGuardadas())) {
        perdidos.push_back({p.valores.value(1).toInt(), p.valores.value(5).toString()});
    }
    return perdidos;
}

std::optional<int> ReenviaRelatoriosPendentes(ConexaoCentral& central) {
    UsoCentral uso(central);
    if (!uso) {
        return std::nullopt;
    }
    const QString& caixaSaida = uso.caixaSaida();
    if (caixaSaida.isEmpty() || (!QFile::exists(caixaSaida) && central.naoGuardadas().empty())) {
        return 0;
    }
    db::MySqlConnection& conexao = uso.conexao();
    try {
        conexao.close();
        runPumping([&] { conexao.open(uso.params()); });
    } catch (const std::exception&) {
        conexao.close();
        return contaPendentes(central);
    }
    const int restam = esvaziaCaixa(conexao, central, {});
    conexao.close();
    return restam;
}

} // namespace backupov
