#include "backup/UploadQueue.h"

#include "backup/BackupRun.h"
#include "backup/BackupStatus.h"
#include "common/Clock.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "common/StopRequest.h"
#include "common/TransferSchedule.h"
#include "platform/FileModes.h"
#include "platform/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace backupov {

namespace {

constexpr int VersaoFormato = 1;
// A queue file larger than this is not one the agent wrote.
constexpr qint64 TamanhoMaximo = 16 * 1024 * 1024;
const QString TituloLog = QStringLiteral("Reenvio automático");

QString texto(const QDateTime& t) {
    return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QString();
}

QDateTime momento(const QJsonValue& v) {
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t.isValid() ? t.toLocalTime() : QDateTime();
}

QString horaLegivel(const QDateTime& t) {
    return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QJsonObject paraJson(const EntradaFilaEnvio& e) {
    return QJsonObject{{QStringLiteral("arquivo"), e.arquivo},
                       {QStringLiteral("codigoSistema"), e.codigoSistema},
                       {QStringLiteral("sistema"), e.sistema},
                       {QStringLiteral("entidade"), e.entidade},
                       {QStringLiteral("destino"), e.destino},
                       {QStringLiteral("dataReferencia"), texto(e.dataReferencia)},
                       {QStringLiteral("quando"), texto(e.quando)},
                       {QStringLiteral("tamanho"), static_cast<double>(e.tamanho)},
                       {QStringLiteral("versaoBanco"), e.versaoBanco},
                       {QStringLiteral("host"), e.host},
                       {QStringLiteral("hostExterno"), e.hostExterno},
                       {QStringLiteral("manterLocal"), e.manterLocal},
                       {QStringLiteral("enfileirado"), texto(e.enfileirado)},
                       {QStringLiteral("tentativas"), e.tentativas},
                       {QStringLiteral("ultimoErro"), e.ultimoErro},
                       {QStringLiteral("proximaTentativa"), texto(e.proximaTentativa)}};
}

std::optional<EntradaFilaEnvio> deJson(const QJsonObject& o) {
    EntradaFilaEnvio e;
    e.arquivo = o.value(QStringLiteral("arquivo")).toString();
    e.codigoSistema = o.value(QStringLiteral("codigoSistema")).toInt();
    e.sistema = o.value(QStringLiteral("sistema")).toString();
    e.entidade = o.value(QStringLiteral("entidade")).toString();
    e.destino = o.value(QStringLiteral("destino")).toString();
    e.dataReferencia = momento(o.value(QStringLiteral("dataReferencia")));
    e.quando = momento(o.value(QStringLiteral("quando")));
    e.tamanho = static_cast<qint64>(o.value(QStringLiteral("tamanho")).toDouble(-1));
    e.versaoBanco = o.value(QStringLiteral("versaoBanco")).toString();
    e.host = o.value(QStringLiteral("host")).toString();
    e.hostExterno = o.value(QStringLiteral("hostExterno")).toString();
    e.manterLocal = o.value(QStringLiteral("manterLocal")).toBool();
    e.enfileirado = momento(o.value(QStringLiteral("enfileirado")));
    e.tentativas = o.value(QStringLiteral("tentativas")).toInt();
    e.ultimoErro = o.value(QStringLiteral("ultimoErro")).toString();
    e.proximaTentativa = momento(o.value(QStringLiteral("proximaTentativa")));
    // An entry that cannot be sent to its place is not one.
    if (e.arquivo.isEmpty() || e.destino.isEmpty() || e.sistema.isEmpty() ||
        !e.dataReferencia.isValid()) {
        return std::nullopt;
    }
    return e;
}

// The entries of the queue's text; empty when it is not a queue.
std::optional<std::vector<EntradaFilaEnvio>> deTexto(const QByteArray& dados) {
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(dados, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject() ||
        doc.object().value(QStringLiteral("versao")).toInt() != VersaoFormato) {
        return std::nullopt;
    }
    std::vector<EntradaFilaEnvio> fila;
    for (const QJsonValue& v : doc.object().value(QStringLiteral("entradas")).toArray()) {
        if (std::optional<EntradaFilaEnvio> e = deJson(v.toObject())) {
            fila.push_back(std::move(*e));
        }
    }
    return fila;
}

QByteArray paraTexto(const std::vector<EntradaFilaEnvio>& fila) {
    QJsonArray entradas;
    for (const EntradaFilaEnvio& e : fila) {
        entradas.append(paraJson(e));
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("versao"), VersaoFormato},
                                     {QStringLiteral("entradas"), entradas}})
        .toJson(QJsonDocument::Indented);
}

// The queue's lock file, held (flock) while it lives.
class TravaFila {
public:
    explicit TravaFila(const QString& fila) {
        fd_ = openWithMode(fila + QStringLiteral(".lock"), O_RDWR | O_CREAT, ModoArquivoPrivado);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~TravaFila() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    TravaFila(const TravaFila&) = delete;
    TravaFila& operator=(const TravaFila&) = delete;

private:
    int fd_ = -1;
};

// The name a file that is not a queue is set aside under.
QString nomeSeparado(const QString& fila) {
    return fila + QStringLiteral(".invalido-") +
           Relogio::agora().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

std::mt19937& sorteDoProcesso() {
    static std::mt19937 sorte{std::random_device{}()};
    return sorte;
}

// Lines added to the system's run log (the file the last run saved), 0600. Only after an
// arrival: the upload took the system's name as one remote level (no "/", no ".."), so it
// is one file name in the program folder.
void acrescentaAoLogExecucao(const AgentSettings& settings, const QString& sistema,
                             const QStringList& linhas) {
    const QString arquivo = settings.programPath(NomeLogExecucao(sistema));
    const int fd = openWithMode(arquivo, O_WRONLY | O_APPEND | O_CREAT, ModoArquivoPrivado);
    if (fd < 0) {
        GravaLog(TituloLog,
                 QStringLiteral("O log de execução %1 não pôde ser aberto").arg(arquivo));
        return;
    }
    escreveTudo(fd, (linhas.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    ::close(fd);
}

} // namespace

QString CaminhoFilaEnvio(const AgentSettings& settings) {
    return settings.programPath(QStringLiteral("fila_envio.json"));
}

std::vector<EntradaFilaEnvio> LeFilaEnvio(const QString& arquivo, QString* erro) {
    QString motivo;
    bool semArquivo = false;
    const std::optional<QByteArray> dados = platform::leArquivoRegular(
        arquivo, TamanhoMaximo, platform::Links::Segue, &motivo, &semArquivo);
    if (!dados) {
        if (erro != nullptr) {
            *erro = semArquivo ? QString() : motivo;
        }
        return {};
    }
    std::optional<std::vector<EntradaFilaEnvio>> fila = deTexto(*dados);
    if (!fila) {
        if (erro != nullptr) {
            *erro = QStringLiteral("%1 não é uma fila de envio válida").arg(arquivo);
        }
        return {};
    }
    if (erro != nullptr) {
        erro->clear();
    }
    return *std::move(fila);
}

bool AlteraFilaEnvio(const QString& arquivo,
                     const std::function<bool(std::vector<EntradaFilaEnvio>&)>& muda) {
    QString motivo;
    if (!createFolders(QFileInfo(arquivo).absolutePath(), ModoPastaPrivada, &motivo)) {
        GravaLog(TituloLog, QStringLiteral("Não foi possível gravar %1: %2").arg(arquivo, motivo));
        return false;
    }
    const TravaFila trava(arquivo);
    QString erro;
    std::vector<EntradaFilaEnvio> fila = LeFilaEnvio(arquivo, &erro);
    if (!erro.isEmpty() && QFileInfo::exists(arquivo)) {
        // Not a queue: kept aside for a look, and the queue starts again.
        const QString separado = nomeSeparado(arquivo);
        if (QFile::rename(arquivo, separado)) {
            GravaLog(TituloLog, erro + QStringLiteral(": foi separado como ") + separado +
                                    QStringLiteral(" e a fila recomeça vazia"));
        } else {
            GravaLog(TituloLog, erro + QStringLiteral(": não pôde ser separado; a fila não foi "
                                                      "alterada"));
            return false;
        }
    }
    if (!muda(fila)) {
        return true;
    }
    if (!saveFile(arquivo, paraTexto(fila), ModoArquivoPrivado, &motivo)) {
        GravaLog(TituloLog, QStringLiteral("Não foi possível gravar %1: %2").arg(arquivo, motivo));
        return false;
    }
    return true;
}

bool EnfileiraEnvio(const QString& fila, const EntradaFilaEnvio& entrada) {
    return AlteraFilaEnvio(fila, [&](std::vector<EntradaFilaEnvio>& entradas) {
        std::erase_if(entradas,
                      [&](const EntradaFilaEnvio& e) { return e.arquivo == entrada.arquivo; });
        entradas.push_back(entrada);
        return true;
    });
}

void RetiraDaFila(const QString& fila, const QString& arquivo) {
    if (!QFileInfo::exists(fila)) {
        return;
    }
    const QString alvo = QFileInfo(arquivo).absoluteFilePath();
    AlteraFilaEnvio(fila, [&](std::vector<EntradaFilaEnvio>& entradas) {
        return std::erase_if(entradas, [&](const EntradaFilaEnvio& e) {
                   return QFileInfo(e.arquivo).absoluteFilePath() == alvo;
               }) > 0;
    });
}

std::optional<std::size_t> ProximaDaFila(const std::vector<EntradaFilaEnvio>& fila,
                                         const QDateTime& agora, const JanelaEnvio& janela) {
    if (!janela.contem(agora.time())) {
        return std::nullopt;
    }
    std::optional<std::size_t> escolhida;
    for (std::size_t i = 0; i < fila.size(); ++i) {
        const EntradaFilaEnvio& e = fila[i];
        if (e.proximaTentativa.isValid() && e.proximaTentativa > agora) {
            continue;
        }
        if (!escolhida || e.quando > fila[*escolhida].quando) {
            escolhida = i;
        }
    }
    return escolhida;
}

QJsonArray FilaEnvioJson(const std::vector<EntradaFilaEnvio>& fila) {
    const auto iso = [](const QDateTime& t) {
        return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate))
                           : QJsonValue(QJsonValue::Null);
    };
    QJsonArray lista;
    for (const EntradaFilaEnvio& e : fila) {
        lista.append(QJsonObject{{QStringLiteral("archive"), e.arquivo},
                                 {QStringLiteral("code"), e.codigoSistema},
                                 {QStringLiteral("system"), e.sistema},
                                 {QStringLiteral("run"), iso(e.quando)},
                                 {QStringLiteral("queued_at"), iso(e.enfileirado)},
                                 {QStringLiteral("attempts"), e.tentativas},
                                 {QStringLiteral("last_error"), e.ultimoErro.isEmpty()
                                                                    ? QJsonValue(QJsonValue::Null)
                                                                    : QJsonValue(e.ultimoErro)},
                                 {QStringLiteral("next_attempt"), iso(e.proximaTentativa)}});
    }
    return lista;
}

QDateTime ProximaTentativa(const AgentSettings& settings, int tentativas, const QDateTime& agora,
                           std::mt19937* sorte) {
    const std::chrono::seconds espera =
        EsperaAntesDaTentativa(settings.reenvioEsperas, tentativas, settings.reenvioDispersaoPct,
                               sorte != nullptr ? *sorte : sorteDoProcesso());
    return agora.addSecs(espera.count());
}

PassoFila ReenviaDaFila(ContextoFilaEnvio& c) {
    const QString caminho = CaminhoFilaEnvio(c.settings);
    if (!QFileInfo::exists(caminho)) {
        return PassoFila::Nada;
    }
    // The entries whose archive is gone leave; the one to send now is chosen.
    std::optional<EntradaFilaEnvio> escolhida;
    AlteraFilaEnvio(caminho, [&](std::vector<EntradaFilaEnvio>& fila) {
        const std::size_t antes = fila.size();
        std::erase_if(fila, [](const EntradaFilaEnvio& e) {
            if (QFileInfo::exists(e.arquivo)) {
                return false;
            }
            GravaLog(TituloLog, QStringLiteral("%1 saiu da fila de envio: o arquivo não existe "
                                               "mais")
                                    .arg(e.arquivo));
            return true;
        });
        if (const std::optional<std::size_t> i =
                ProximaDaFila(fila, Relogio::agora(), c.settings.janelaEnvio)) {
            escolhida = fila[*i];
        }
        return fila.size() != antes;
    });
    if (!escolhida || !c.envia) {
        return PassoFila::Nada;
    }
    const EntradaFilaEnvio e = *escolhida;
    const int tentativa = e.tentativas + 1;

    const FlagLigada emAndamento(c.estado.ReenvioEmAndamento);
    const QDateTime referenciaAntes = c.estado.DataReferencia();
    c.estado.defineDataReferencia(e.dataReferencia);
    QStringList linhas;
    QString erro;
    bool reportado = false;
    bool chegou = false;
    try {
        chegou = c.envia(e, erro, reportado, [&linhas](const QString& l) { linhas << l; });
    } catch (const std::exception& falha) {
        erro = QString::fromUtf8(falha.what());
    }
    c.estado.defineDataReferencia(referenciaAntes);

    if (chegou) {
        RetiraDaFila(caminho, e.arquivo);
        const QString agora = horaLegivel(Relogio::agora());
        linhas << QStringLiteral("Reenvio automático: o arquivo %1 foi enviado em %2 (tentativa "
                                 "%3).")
                      .arg(e.arquivo, agora)
                      .arg(tentativa);
        GravaLog(TituloLog, QStringLiteral("%1 chegou ao servidor na tentativa %2%3")
                                .arg(e.arquivo)
                                .arg(tentativa)
                                .arg(reportado ? QString()
                                               : QStringLiteral(" (o registro do envio ficou na "
                                                                "caixa de saída)")));
        MarcaChegada(c.settings, e.codigoSistema, e.arquivo, reportado);
        if (!e.manterLocal) {
            // As a run removes an archive it sent.
            if (platform::removeFileIn(QFileInfo(e.arquivo).path(),
                                       QFileInfo(e.arquivo).fileName())) {
                linhas << QStringLiteral("Arquivo enviado removido: ") + e.arquivo;
            }
        }
        acrescentaAoLogExecucao(c.settings, e.sistema, linhas);
        return PassoFila::Chegou;
    }
    if (paradaPedida()) {
        // The agent's stop cut it: not an attempt of the server's.
        return PassoFila::Falhou;
    }
    const QDateTime proxima = ProximaTentativa(c.settings, tentativa, Relogio::agora(), c.sorte);
    AlteraFilaEnvio(caminho, [&](std::vector<EntradaFilaEnvio>& fila) {
        for (EntradaFilaEnvio& f : fila) {
            if (f.arquivo == e.arquivo) {
                f.tentativas = tentativa;
                f.ultimoErro = erro;
                f.proximaTentativa = proxima;
                return true;
            }
        }
        return false;
    });
    GravaLog(TituloLog,
             QStringLiteral("O envio de %1 falhou na tentativa %2: %3. Próxima tentativa em %4.")
                 .arg(e.arquivo)
                 .arg(tentativa)
                 .arg(erro.isEmpty() ? QStringLiteral("erro desconhecido") : erro,
                      horaLegivel(proxima)));
    return PassoFila::Falhou;
}

} // namespace backupov
