#include "transfer/UploadDriver.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "transfer/FtpClient.h"
#include "transfer/RemoteFolders.h"
#include "transfer/SftpClient.h"
#include "transfer/SftpProfile.h"
#include "transfer/SftpRoutines.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace backupov {

namespace {

void pausa(std::chrono::milliseconds tempo) {
    if (tempo.count() <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(tempo, &loop, &QEventLoop::quit);
    loop.exec();
}

QString mes(const QDateTime& data) {
    return QStringLiteral("%1").arg(data.date().month(), 2, 10, QLatin1Char('0'));
}

} // namespace

int PortaDeTexto(const QString& texto) {
    bool ok = false;
    const int porta = texto.trimmed().toInt(&ok);
    if (!ok) {
        throw std::runtime_error(
            QStringLiteral("'%1' is not a valid integer value").arg(texto).toStdString());
    }
    return porta;
}

TFrm_Progress::TFrm_Progress(Contexto contexto)
    : c_(std::move(contexto)), IdFTP1(std::make_unique<ClienteFtp>()) {
    IdFTP1->setProgresso([this](qint64 enviados, qint64 total) {
        // On the worker that runs the transfer: shown on the main thread.
        QMetaObject::invokeMethod(
            &contexto_, [this, enviados, total] { progresso(enviados, total); },
            Qt::QueuedConnection);
    });
}

TFrm_Progress::~TFrm_Progress() {
    runPumping([this] { IdFTP1->Disconnect(); });
}

bool TFrm_Progress::FtpUpload(const QString& SISTEMA, const QString& ENTIDADE,
                              const QString& DESTINO, const QString& Arq, int aTypeFtp) {
    FSISTEMA = SISTEMA;
    FENTIDADE = ENTIDADE;
    FDESTINO = DESTINO;
    FArq = Arq;
    const bool resposta = aTypeFtp == static_cast<int>(TtypeFtp::TFftp) ? enviaFtp() : enviaSftp();
    c_.estado.BackupEmAndamento.desliga();
    return resposta;
}

void AvisaErroUpload(OperatorUi& ui, const QString& erro) {
    ui.balao(QStringLiteral("Error!!"), QStringLiteral(" Erro ao fazer Upload:") + erro, 0,
             OperatorUi::Balao::Erro);
    GravaLog(QStringLiteral("Error!! Erro ao fazer Upload:"), erro);
}

void TFrm_Progress::falhaEnvio(const QString& erro) {
    AvisaErroUpload(c_.ui, erro);
}

void TFrm_Progress::progresso(qint64 enviados, qint64 total) {
    if (enviados == 0) {
        // Work begins.
        maximo_ = total;
        c_.ui.envioProgresso(QString(), 0, maximo_);
        return;
    }
    c_.ui.envioProgresso(QStringLiteral("Transferindo: ") + QString::number(enviados / 1024) +
                             QStringLiteral("/kb."),
                         enviados, maximo_);
}

bool TFrm_Progress::enviaFtp() {
    runPumping([this] { IdFTP1->Disconnect(); });
    if (c_.GetConfigFTP) {
        c_.GetConfigFTP();
    }
    const GrupoFtp& g = c_.config.banco;
    IdFTP1->setPassive(g.conexaoPassiva);
    IdFTP1->setHost(g.host);
    IdFTP1->setUsername(g.usuario);
    IdFTP1->setPassword(g.senha);
    IdFTP1->setPort(PortaDeTexto(g.porta));

    c_.ui.envioInicia();
    const QString ano = QString::number(c_.DataReferencia.date().year());
    const QString mesTexto = mes(c_.DataReferencia);

    bool resposta = true;
    try {
        runPumping([this] { IdFTP1->Connect(); });
        for (int i = 0; i < 11; ++i) {
            pausa(c_.pausaConexao);
        }
    } catch (const std::exception& e) {
        resposta = false;
        const QString erro = QString::fromUtf8(e.what());
        if (c_.memo) {
            c_.memo(QStringLiteral("Error!! Não conectou :") + erro);
        }
        c_.ui.balao(QStringLiteral("Error!!"), QStringLiteral("Não conectou : ") + erro, 0,
                    OperatorUi::Balao::Erro);
        GravaLog(QStringLiteral("Error!! Não conectou :"), erro);
    }
    if (!IdFTP1->Connected()) {
        c_.estado.FalhaEnvio.liga();
        return resposta;
    }

    try {
        runPumping([&] {
            if (!IdFTP1->ChangeDir(QStringLiteral("/"))) {
                throw ErroFtp(QStringLiteral("Não foi possível entrar na pasta /"));
            }
            MudaPastaFtp(*IdFTP1, g.caminho, true);
            for (const QString& nivel : {ano, mesTexto, FSISTEMA, FENTIDADE}) {
                if (!IdFTP1->ChangeDir(nivel)) {
                    IdFTP1->MakeDir(nivel);
                    if (!IdFTP1->ChangeDir(nivel)) {
                        throw ErroFtp(
                            QStringLiteral("Não foi possível entrar na pasta %1").arg(nivel));
                    }
                }
            }
            // STOR: an archive of the same name is replaced, never appended to.
            IdFTP1->Put(FArq, FDESTINO);
        });
        QCoreApplication::sendPostedEvents();
        if (c_.memo) {
            c_.memo(QStringLiteral("Fim do envio"));
        }
        c_.ui.envioProgresso(QString(), maximo_, maximo_);
    } catch (const std::exception& e) {
        resposta = false;
        falhaEnvio(QString::fromUtf8(e.what()));
    }
    runPumping([this] { IdFTP1->Disconnect(); });
    return resposta;
}

bool TFrm_Progress::enviaSftp() {
    TSFTPClient cliente;
    if (c_.GetConfigFTP) {
        c_.GetConfigFTP();
    }
    ConfiguraSFTP(cliente, 0, c_.config, c_.settings.programPath(QStringLiteral("known_hosts")));
    cliente.OnTransferProgress = [this](TSSH2Client&, const QString&, quint64 enviados,
                                        quint64 total) {
        QMetaObject::invokeMethod(
            &contexto_,
            [this, enviados, total] {
                progresso(static_cast<qint64>(enviados), static_cast<qint64>(total));
            },
            Qt::QueuedConnection);
    };
    c_.ui.envioInicia();
    maximo_ = 0;
    const QString ano = QString::number(c_.DataReferencia.date().year());
    const QString mesTexto = mes(c_.DataReferencia);

    QString chaveMudou;
    bool resposta = ConectaSFTP(cliente, &chaveMudou);
    if (!cliente.Connected()) {
        c_.estado.FalhaEnvio.liga();
        if (!chaveMudou.isEmpty()) {
            // A server that is not the one we know: the operator must hear of it.
            if (c_.memo) {
                c_.memo(QStringLiteral("Error!! Não conectou :") + chaveMudou);
            }
            c_.ui.balao(QStringLiteral("Error!!"), QStringLiteral("Não conectou : ") + chaveMudou,
                        0, OperatorUi::Balao::Erro);
        }
        return resposta;
    }
    try {
        // The base folder is joined to the start folder as it is; when it cannot be
        // entered the session stays where it is.
        const QString base = cliente.CurrentDirectory() + c_.config.banco.caminho;
        runPumping([&] { cliente.setCurrentDirectory(base); });
        for (const QString& nivel : {ano, mesTexto, FSISTEMA, FENTIDADE}) {
            const QString alvo = cliente.CurrentDirectory() + QLatin1Char('/') + nivel;
            runPumping([&] {
                cliente.setCurrentDirectory(alvo);
                if (!cliente.LastDirChangedOK()) {
                    cliente.MakeDir(alvo, 0755);
                    cliente.setCurrentDirectory(alvo);
                }
            });
            if (!cliente.LastDirChangedOK()) {
                throw ESSH2Exception(
                    QStringLiteral("Não foi possível entrar na pasta %1").arg(alvo));
            }
        }
        EnviaArquivoSFTP(cliente, FArq, FDESTINO);
        QCoreApplication::sendPostedEvents(&contexto_);
        if (c_.memo) {
            c_.memo(QStringLiteral("Fim do envio"));
        }
    } catch (const std::exception& e) {
        resposta = false;
        falhaEnvio(QString::fromUtf8(e.what()));
    }
    runPumping([&] { cliente.Disconnect(); });
    return resposta;
}

} // namespace backupov
