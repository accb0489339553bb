#include "backup/UploadReport.h"

#include "backup/BackupNames.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "transfer/RemoteFolders.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace backupov {

namespace {

const QString SqlInsere = QStringLiteral(
    "insert into envio_autom (id_entidade, id_sistema, datahora_envio, tamanho_banco, "
    "hora_config_backup, "
    "nome_arquivo, corrompido, versao_backup, info_cliente_versao, nome_pasta, host, ip_externo)  "
    "values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const QString SqlExiste = QStringLiteral("select count(*) from envio_autom where id_sistema = ? "
                                         "and datahora_envio = ? and nome_arquivo = ?");

// The outbox: one JSON array of the twelve values per line. Readers and writers hold an
// exclusive lock on the file while they use it, so two processes never lose a row. Inside
// this process it is reached only under the use of its central connection (UsoCentral):
// the lock is never asked for a second time by the thread that holds it.
class CaixaSaida {
public:
    explicit CaixaSaida(const QString& caminho) : caminho_(caminho) {
        fd_ = ::open(QFile::encodeName(caminho).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~CaixaSaida() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    CaixaSaida(const CaixaSaida&) = delete;
    CaixaSaida& operator=(const CaixaSaida&) = delete;

    bool ok() const { return fd_ >= 0; }

    std::vector<QVariantList> linhas() const {
        std::vector<QVariantList> r;
        QFile f(caminho_);
        if (!f.open(QIODevice::ReadOnly)) {
            return r;
        }
        for (const QByteArray& linha : f.readAll().split('\n')) {
            const QJsonDocument d = QJsonDocument::fromJson(linha);
            if (d.isArray() && d.array().size() == 12) {
                r.push_back(d.array().toVariantList());
            }
        }
        return r;
    }

    bool grava(const std::vector<QVariantList>& linhas) const {
        QByteArray texto;
        for (const QVariantList& l : linhas) {
            texto +=
                QJsonDocument(QJsonArray::fromVariantList(l)).toJson(QJsonDocument::Compact) + '\n';
        }
        // Rewritten in place under the lock (a new file would escape the lock).
        return ::ftruncate(fd_, 0) == 0 &&
               ::pwrite(fd_, texto.constData(), static_cast<size_t>(texto.size()), 0) ==
                   texto.size() &&
               ::fsync(fd_) == 0;
    }

private:
    QString caminho_;
    int fd_ = -1;
};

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

// Writes the outbox's rows on an open connection; returns how many still wait.
int esvaziaCaixa(db::MySqlConnection& conexao, const QString& caminho) {
    if (caminho.isEmpty() || !QFile::exists(caminho)) {
        return 0;
    }
    CaixaSaida caixa(caminho);
    if (!caixa.ok()) {
        return 0;
    }
    std::vector<QVariantList> pendentes = caixa.linhas();
    std::vector<QVariantList> restantes;
    for (const QVariantList& l : pendentes) {
        if (!restantes.empty()) {
            restantes.push_back(l);
            continue;
        }
        try {
            runPumping([&] { insereUmaVez(conexao, l); });
        } catch (const std::exception&) {
            restantes.push_back(l);
        }
    }
    if (restantes.size() != pendentes.size()) {
        caixa.grava(restantes);
    }
    return static_cast<int>(restantes.size());
}

// Adds a row to the outbox; false when it could not be kept.
bool guardaNaCaixa(const QString& caminho, const QVariantList& valores) {
    CaixaSaida caixa(caminho);
    std::vector<QVariantList> linhas = caixa.linhas();
    linhas.push_back(valores);
    return caixa.ok() && caixa.grava(linhas);
}

void avisaNaoGuardado(const QString& caminho) {
    GravaLog(QStringLiteral("Envio"),
             QStringLiteral("Não foi possível guardar o registro do envio em ") + caminho);
}

} // namespace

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
    info.PathFTP = PastaRemotaBackup(c.tipoEnvio != 0 ? c.baseSftp : c.baseFtp, c.DataReferencia,
                                     info.nameSystem, c.entidade);

    const QDateTime agora = c.agora ? c.agora() : QDateTime::currentDateTime();
    const QVariantList valores = {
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
    if (!c.central) {
        // The connection and the outbox belong to a use further down this thread, still
        // waiting on its worker: the row joins the outbox when that use ends, and the next
        // retry writes it.
        if (!caminho.isEmpty()) {
            c.central.central().quandoLivre([caminho, valores] {
                if (!guardaNaCaixa(caminho, valores)) {
                    avisaNaoGuardado(caminho);
                }
            });
            log(QStringLiteral(
                "O registro do envio foi guardado para ser gravado na próxima conexão."));
        }
        return false;
    }
    db::MySqlConnection& conexao = c.central.conexao();
    bool gravou = false;
    for (int tentativa = 1; tentativa <= 2 && !gravou; ++tentativa) {
        try {
            conexao.close();
            runPumping([&] {
                conexao.open(c.central.params());
                // A first attempt whose answer was lost may have written the row.
                insereUmaVez(conexao, valores);
            });
            gravou = true;
            // Rows an earlier report could not write go now, on the same connection.
            esvaziaCaixa(conexao, caminho);
            conexao.close();
        } catch (const std::exception& e) {
            conexao.close();
            if (!gravou) {
                log(prefixo + QString::number(tentativa) + QStringLiteral(": ") +
                    QString::fromUtf8(e.what()));
            }
        }
    }
    if (!gravou && !caminho.isEmpty()) {
        if (guardaNaCaixa(caminho, valores)) {
            log(QStringLiteral(
                "O registro do envio foi guardado para ser gravado na próxima conexão."));
        } else {
            avisaNaoGuardado(caminho);
        }
    }
    return gravou;
}

std::optional<int> ReenviaRelatoriosPendentes(ConexaoCentral& central) {
    UsoCentral uso(central);
    if (!uso) {
        return std::nullopt;
    }
    const QString& caixaSaida = uso.caixaSaida();
    if (caixaSaida.isEmpty() || !QFile::exists(caixaSaida)) {
        return 0;
    }
    db::MySqlConnection& conexao = uso.conexao();
    try {
        conexao.close();
        runPumping([&] { conexao.open(uso.params()); });
        const int restam = esvaziaCaixa(conexao, caixaSaida);
        conexao.close();
        return restam;
    } catch (const std::exception&) {
        conexao.close();
        CaixaSaida caixa(caixaSaida);
        return static_cast<int>(caixa.linhas().size());
    }
}

} // namespace backupov
