#include "transfer/UploadDriver.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "common/StopRequest.h"
#include "transfer/FtpClient.h"
#include "transfer/RemoteFolders.h"
#include "transfer/RemoteServer.h"

#include <QCoreApplication>

namespace backupov {

namespace {

QString mes(const QDateTime& data) {
    return QStringLiteral("%1").arg(data.date().month(), 2, 10, QLatin1Char('0'));
}

} // namespace

QString NomeRecusado(const QString& sistema, const QString& entidade, const QString& arquivo) {
    const std::pair<QString, QString> nomes[] = {
        {QStringLiteral("sistema"), sistema},
        {QStringLiteral("entidade"), entidade},
        {QStringLiteral("arquivo"), arquivo},
    };
    for (const auto& [papel, nome] : nomes) {
        if (!NivelRemotoValido(nome)) {
            return QStringLiteral("O nome de %1 '%2' não pode ser pasta ou arquivo no servidor: "
                                  "nada foi enviado")
                .arg(papel, NivelLegivel(nome));
        }
    }
    return QString();
}

TFrm_Progress::TFrm_Progress(Contexto contexto) : c_(std::move(contexto)) {}

TFrm_Progress::~TFrm_Progress() {
    if (servidor_) {
        runPumping([this] { servidor_->desconecta(); });
    }
}

bool TFrm_Progress::FtpUpload(const QString& SISTEMA, const QString& ENTIDADE,
                              const QString& DESTINO, const QString& Arq, int aTypeFtp) {
    FSISTEMA = SISTEMA;
    FENTIDADE = ENTIDADE;
    FDESTINO = DESTINO;
    FArq = Arq;
    erro_.clear();
    const bool resposta = envia(aTypeFtp);
    c_.estado.BackupEmAndamento.desliga();
    return resposta;
}

void AvisaErroUpload(Avisos& avisos, const QString& erro) {
    avisos.balao(QStringLiteral("Error!!"), QStringLiteral(" Erro ao fazer Upload:") + erro, 0,
                 Avisos::Balao::Erro);
    GravaLog(QStringLiteral("Error!! Erro ao fazer Upload:"), erro);
}

void TFrm_Progress::falhaEnvio(const QString& erro) {
    erro_ = erro;
    AvisaErroUpload(c_.avisos, erro);
}

void TFrm_Progress::progresso(qint64 enviados, qint64 total) {
    // Work begins: the FTP session tells the size with its first report, (0, size), or
    // (piece, size) for a put that goes on from a piece. The SFTP session never does (its
    // bar stays empty).
    if (enviados == 0 || (!tamanhoInformado_ && ftp_)) {
        maximo_ = total;
        tamanhoInformado_ = true;
        c_.andamento.envioProgresso(QString(), 0, maximo_);
        if (enviados == 0) {
            return;
        }
    }
    c_.andamento.envioProgresso(QStringLiteral("Transferindo: ") +
                                    QString::number(enviados / 1024) + QStringLiteral("/kb."),
                                enviados, maximo_);
}

bool TFrm_Progress::reconecta(const std::exception& falha, qint64& alcance, QString& erroConexao) {
    // The session was cut (not a refusal: that leaves the session, or is the server's
    // answer) after the put moved bytes further than any try before it.
    const auto* ftp = dynamic_cast<const ErroFtp*>(&falha);
    const qint64 alcancado = servidor_->alcanceUltimoEnvio();
    const bool avancou = alcancado > servidor_->inicioUltimoEnvio() && alcancado > alcance;
    if (paradaPedida() || servidor_->semRespostaNoUltimoEnvio() || servidor_->conectado() ||
        (ftp != nullptr && ftp->recusada()) || !avancou) {
        return false;
    }
    alcance = alcancado;
    GravaLog(QStringLiteral("Conexão interrompida no envio"),
             QStringLiteral("reconectando para continuar %1 do byte %2: %3")
                 .arg(FDESTINO)
                 .arg(alcancado)
                 .arg(QString::fromUtf8(falha.what())));
    const ResultadoConexao conexao = runPumping([this] {
        servidor_->desconecta();
        return servidor_->conecta();
    });
    erroConexao = conexao.erro;
    return conexao.conectado() && !paradaPedida();
}

bool TFrm_Progress::envia(int tipo) {
    if (servidor_) {
        runPumping([this] { servidor_->desconecta(); });
        servidor_.reset();
    }
    const QString recusado = NomeRecusado(FSISTEMA, FENTIDADE, FDESTINO);
    if (!recusado.isEmpty()) {
        // Nothing is sent: the name would leave the dated folder tree or split on a server.
        if (c_.memo) {
            c_.memo(QStringLiteral("Error!! Erro ao fazer Upload:") + recusado);
        }
        falhaEnvio(recusado);
        return false;
    }
    if (c_.GetConfigFTP) {
        try {
            c_.GetConfigFTP();
        } catch (const std::exception& e) {
            const QString erro = QString::fromUtf8(e.what());
            const GrupoFtp& banco = c_.config.banco;
            if ((tipo == static_cast<int>(TtypeFtp::TFftp) ? banco.host : banco.hostSsh)
                    .isEmpty()) {
                // Never read: there is no server to send to. A failed connection, told so.
                erro_ = erro;
                if (c_.memo) {
                    c_.memo(QStringLiteral("Error!! Não conectou :") + erro);
                }
                c_.avisos.balao(QStringLiteral("Error!!"), QStringLiteral("Não conectou : ") + erro,
                                0, Avisos::Balao::Erro);
                GravaLog(QStringLiteral("Error!! Não conectou :"), erro);
                c_.estado.FalhaEnvio.liga();
                return false;
            }
            // The settings read before still name the server.
            GravaLog(QStringLiteral("Configurações de transferência"),
                     QStringLiteral("não recarregadas, ficam as anteriores: ") + erro);
        }
    }
    servidor_ = CriaServidorRemoto(tipo, PerfilBanco, c_.config,
                                   c_.settings.programPath(QStringLiteral("known_hosts")));
    servidor_->setLimiteEnvio(qint64{c_.settings.limiteEnvioKiBs} * 1024);
    servidor_->setPrazoSemProgresso(std::chrono::seconds(c_.settings.prazoSemProgressoS));
    // A cut put goes on where it stopped, in this attempt or the next one.
    if (!c_.settings.pastaPrograma.isEmpty()) {
        servidor_->setRetomada(
            c_.settings.programPath(QString::fromLatin1(ArquivoEnviosRetomaveis)));
    }
    // Reported on the worker that runs the transfer, shown on this thread.
    servidor_->setProgresso([this](qint64 enviados, qint64 total) { progresso(enviados, total); },
                            &contexto_);
    c_.andamento.envioInicia();
    maximo_ = 0;
    tamanhoInformado_ = false;
    ftp_ = tipo == static_cast<int>(TtypeFtp::TFftp);
    const QString ano = QString::number(c_.estado.DataReferencia().date().year());
    const QString mesTexto = mes(c_.estado.DataReferencia());

    // The agent's stop cancels the session (a connect, a transfer) at once: the archive
    // stays for the next attempt, the server's temporary piece for the next upload.
    ServidorRemoto* const servidor = servidor_.get();
    const AoPedirParada aoParar([servidor] { servidor->cancela(); });
    const ResultadoConexao conexao = runPumping([this] { return servidor_->conecta(); });
    if (conexao.conectado() && tipo == static_cast<int>(TtypeFtp::TFftp)) {
        // The FTP server is given time to settle after the login.
        for (int i = 0; i < 11; ++i) {
            pausePumping(c_.pausaConexao);
        }
    }
    // A changed host key means a server that is not the one we know: the operator must
    // hear of it even though the connect has logged it.
    if (!conexao.conectado() &&
        (!conexao.jaInformada || conexao.estado == EstadoConexao::ChaveMudou)) {
        if (c_.memo) {
            c_.memo(QStringLiteral("Error!! Não conectou :") + conexao.erro);
        }
        c_.avisos.balao(QStringLiteral("Error!!"), QStringLiteral("Não conectou : ") + conexao.erro,
                        0, Avisos::Balao::Erro);
        if (!conexao.jaInformada) {
            GravaLog(QStringLiteral("Error!! Não conectou :"), conexao.erro);
        }
    }
    if (!servidor_->conectado()) {
        // Not connected, or the server ended the session during the pause: nothing was sent.
        erro_ = conexao.conectado() ? QStringLiteral("o servidor encerrou a sessão") : conexao.erro;
        c_.estado.FalhaEnvio.liga();
        return false;
    }

    bool resposta = true;
    // The furthest any try of this attempt got: a try that gets no further ends it.
    qint64 alcance = -1;
    for (;;) {
        try {
            runPumping([&] {
                // A base folder that cannot be entered leaves the session where the walk
                // stopped; the dated folders go on from there.
                servidor_->entraBase();
                for (const QString& nivel : {ano, mesTexto, FSISTEMA, FENTIDADE}) {
                    servidor_->entraOuCriaPasta(nivel);
                }
                // An archive of the same name is replaced, never appended to.
                servidor_->envia(FArq, FDESTINO);
            });
            QCoreApplication::sendPostedEvents(&contexto_);
            if (c_.memo) {
                c_.memo(QStringLiteral("Fim do envio"));
            }
            if (tamanhoInformado_) {
                c_.andamento.envioProgresso(QString(), maximo_, maximo_);
            }
            break;
        } catch (const std::exception& e) {
            QString erroConexao;
            if (!reconecta(e, alcance, erroConexao)) {
                resposta = false;
                QString erro = QString::fromUtf8(e.what());
                if (!erroConexao.isEmpty()) {
                    erro += QStringLiteral("; ao reconectar: ") + erroConexao;
                }
                falhaEnvio(erro);
                break;
            }
        }
    }
    runPumping([this] { servidor_->desconecta(); });
    return resposta;
}

} // namespace backupov
