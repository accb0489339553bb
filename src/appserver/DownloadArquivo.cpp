#include "appserver/DownloadArquivo.h"

#include "appserver/BlockFetcher.h"
#include "appserver/Protocol.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "platform/DetachedProcess.h"
#include "platform/FileModes.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace backupov {

namespace {

const QString TituloLog = QStringLiteral("Download");

QString prefixoSistema() {
    return QStringLiteral("S") + QString::number(CodigoSistema) + QLatin1Char('\\');
}

// Lets pending events run (the text's "let pending window messages run"); only on the
// application's thread.
void processaMensagens() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        QCoreApplication::processEvents();
    }
}

// A time stamp as whole seconds since the epoch; 0 for none (invalid). Local file times
// carry milliseconds, server stamps do not: comparisons are to the second.
qint64 segundos(const QDateTime& t) {
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// The system's text for an error number (thread-safe: used on workers).
QString textoErrno(int erro) {
    return qt_error_string(erro);
}

// The MD5 of a file's content as 32 upper-case hex digits, read streaming on a worker;
// empty optional when it cannot be read.
std::optional<QString> md5Arquivo(const QString& caminho) {
    return runPumping([caminho]() -> std::optional<QString> {
        QFile arquivo(caminho);
        if (!arquivo.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (!hash.addData(&arquivo)) {
            return std::nullopt;
        }
        return QString::fromLatin1(hash.result().toHex().toUpper());
    });
}

// The temporary file of one download. Used from worker threads, one call at a time (a
// runPumping work or the one block write under way); no QObject. Unless concluded, it is
// closed and removed when it goes out of scope.
//
// Each block is one write(2), straight from the decoded reply (no buffer of our own to
// copy it into and flush). Every few megabytes the disk is asked to start writing what has
// been written since, without waiting; the one fsync at the end then waits for little.
class ArquivoSaida {
public:
    ArquivoSaida() = default;
    ArquivoSaida(const ArquivoSaida&) = delete;
    ArquivoSaida& operator=(const ArquivoSaida&) = delete;
    ~ArquivoSaida() { descarta(); }

    // Creates the file, replacing (not following) whatever is at the path. Empty text
    // on success, else the reason.
    QString abre(const QByteArray& nome) {
        nome_ = nome;
        if (::unlink(nome_.constData()) != 0 && errno != ENOENT) {
            return textoErrno(errno);
        }
        // O_EXCL: fails rather than open something that appeared meanwhile. The file is the
        // agent's alone from its creation, whatever the umask.
        fd_ = platform::openWithMode(QFile::decodeName(nome_), O_WRONLY | O_CREAT | O_EXCL,
                                     platform::ModoArquivoPrivado);
        if (fd_ < 0) {
            return textoErrno(errno);
        }
        return {};
    }

    QString escreve(const QByteArray& bytes) {
        if (!escreveTudo(fd_, bytes)) {
            return textoErrno(errno);
        }
        escrito_ += bytes.size();
        if (escrito_ - enviado_ >= TrechoGravacao) {
            platform::startWriteBack(fd_, enviado_, escrito_ - enviado_);
            enviado_ = escrito_;
        }
        return {};
    }

    // Flushes the file to the disk and closes it; it then stays.
    QString conclui() {
        const int fd = std::exchange(fd_, -1);
        const bool escrito = ::fsync(fd) == 0;
        const int erroEscrita = errno;
        const bool fechado = ::close(fd) == 0;
        const int erro = escrito ? errno : erroEscrita;
        if (!escrito || !fechado) {
            ::unlink(nome_.constData());
            nome_.clear();
            return textoErrno(erro);
        }
        concluido_ = true;
        return {};
    }

    void descarta() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
        if (!concluido_ && !nome_.isEmpty()) {
            ::unlink(nome_.constData());
            nome_.clear();
        }
    }

private:
    // How much is written before the disk is asked to start on it.
    static constexpr off_t TrechoGravacao = 4 * 1024 * 1024;

    QByteArray nome_;
    int fd_ = -1;
    off_t escrito_ = 0; // bytes written
    off_t enviado_ = 0; // bytes the disk was asked to start on
    bool concluido_ = false;
};

// The download window while a download runs: shown on construction, closed at the end,
// also after an error.
class JanelaAberta {
public:
    explicit JanelaAberta(ProgressoDownload& progresso) : progresso_(progresso) {
        progresso_.setVisivel(true);
        processaMensagens();
    }
    JanelaAberta(const JanelaAberta&) = delete;
    JanelaAberta& operator=(const JanelaAberta&) = delete;
    ~JanelaAberta() { progresso_.setVisivel(false); }

private:
    ProgressoDownload& progresso_;
};

// Sets the file's last-write and last-access times (Linux keeps no settable creation
// time).
bool defineDatas(const QString& caminho, const QDateTime& data) {
    QFile arquivo(caminho);
    return arquivo.open(QIODevice::ReadOnly) &&
           arquivo.setFileTime(data, QFileDevice::FileModificationTime) &&
           arquivo.setFileTime(data, QFileDevice::FileAccessTime);
}

} // namespace

// ---- ProgressoDownload --------------------------------------------------------------------

void ProgressoDownload::setArquivo(const QString& arquivo) {
    if (arquivo_ != arquivo) {
        arquivo_ = arquivo;
        Q_EMIT arquivoMudou(arquivo_);
    }
}

void ProgressoDownload::setStatus(const QString& status) {
    if (status_ != status) {
        status_ = status;
        Q_EMIT statusMudou(status_);
    }
}

void ProgressoDownload::setMaximo(int maximo) {
    if (maximo_ != maximo) {
        maximo_ = maximo;
        Q_EMIT maximoMudou(maximo_);
    }
}

void ProgressoDownload::setPosicao(int posicao) {
    if (posicao_ != posicao) {
        posicao_ = posicao;
        Q_EMIT posicaoMudou(posicao_);
    }
}

void ProgressoDownload::setVisivel(bool visivel) {
    if (visivel_ != visivel) {
        visivel_ = visivel;
        Q_EMIT visivelMudou(visivel_);
    }
}

// ---- DownloadArquivo: rules ---------------------------------------------------------------

QString DownloadArquivo::CaminhoEnvioFile(const QString& caminhoServidor, bool arquivoSistema) {
    QString caminho = (arquivoSistema ? prefixoSistema() : QStringLiteral("\\")) + caminhoServidor;
    return caminho.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
}

QString DownloadArquivo::CaminhoEnvioDataFile(const QString& caminhoServidor, bool arquivoSistema) {
    QString caminho =
        (arquivoSistema ? QLatin1Char('\\') + prefixoSistema() : QStringLiteral("\\")) +
        caminhoServidor;
    return caminho.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
}

QString DownloadArquivo::PastaAtualizador(const QString& pastaPrograma) {
    QString pasta = pastaPrograma.trimmed();
    if (!pasta.endsWith(QLatin1Char('/'))) {
        pasta += QLatin1Char('/');
    }
    const QString orvane = QStringLiteral("orvane/");
    const qsizetype posicao = pasta.indexOf(orvane, 0, Qt::CaseInsensitive);
    if (posicao >= 0) {
        pasta = pasta.left(posicao + orvane.size() - 1);
    } else {
        pasta.chop(1);
        pasta = pasta.left(pasta.lastIndexOf(QLatin1Char('/')) + 1);
    }
    pasta += QStringLiteral("/Utilitarios/");
    return pasta.replace(QStringLiteral("//"), QStringLiteral("/"));
}

QString DownloadArquivo::NomeArquivoServidor(const QString& caminhoServidor) {
    const qsizetype barra = std::max(caminhoServidor.lastIndexOf(QLatin1Char('\\')),
                                     caminhoServidor.lastIndexOf(QLatin1Char('/')));
    return caminhoServidor.mid(barra + 1);
}

QStringList DownloadArquivo::ArgumentosAtualizador(const QString& executavel, const QString& ip,
                                                   int portaAtualizador,
                                                   const QString& nomeExecutavel) {
    return {executavel,
            ip.trimmed(),
            QString::number(portaAtualizador),
            prefixoSistema() + nomeExecutavel,
            QString::fromLatin1(MarcadorSenhaAtualizador),
            QStringLiteral("1")};
}

std::optional<QByteArray> DownloadArquivo::DecodificaBloco(QStringView hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto valor = [](char16_t c) { return hexDigito(QChar(c)); };
    QByteArray bytes(hex.size() / 2, Qt::Uninitialized);
    char* saida = bytes.data();
    const QChar* entrada = hex.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int alto = valor(entrada[2 * i].unicode());
        const int baixo = valor(entrada[2 * i + 1].unicode());
        if (alto < 0 || baixo < 0) {
            return std::nullopt;
        }
        saida[i] = static_cast<char>((alto << 4) | baixo);
    }
    return bytes;
}

bool DownloadArquivo::DecodificaBlocoNoLugar(QByteArray& hex) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    // One look-up per byte: the table is indexed by the two digits' bytes as they lie in
    // memory and gives the byte, or a value with bit 8 set for a pair that is not two hex
    // digits. The bits of every pair are gathered and tested once at the end, so the loop
    // has no branch.
    static const std::vector<quint16> tabela = [] {
        std::array<int, 256> digito{};
        digito.fill(-1);
        for (int c = 0; c < 10; ++c) {
            digito['0' + c] = c;
        }
        for (int c = 0; c < 6; ++c) {
            digito['a' + c] = digito['A' + c] = 10 + c;
        }
        std::vector<quint16> t(65536, 0x100);
        for (int alto = 0; alto < 256; ++alto) {
            for (int baixo = 0; baixo < 256; ++baixo) {
                if (digito[alto] < 0 || digito[baixo] < 0) {
                    continue;
                }
                const std::array<unsigned char, 2> par{static_cast<unsigned char>(alto),
                                                       static_cast<unsigned char>(baixo)};
                quint16 indice = 0;
                std::memcpy(&indice, par.data(), sizeof indice);
                t[indice] = static_cast<quint16>((digito[alto] << 4) | digito[baixo]);
            }
        }
        return t;
    }();
    const qsizetype n = hex.size() / 2;
    char* d = hex.data();
    const quint16* t = tabela.data();
    unsigned juntos = 0;
    // Each byte goes where its two digits began or before it, so the digits still to be
    // read are never overwritten.
    for (qsizetype i = 0; i < n; ++i) {
        quint16 indice = 0;
        std::memcpy(&indice, d + 2 * i, sizeof indice);
        const unsigned valor = t[indice];
        juntos |= valor;
        d[i] = static_cast<char>(valor);
    }
    if ((juntos & 0x100U) != 0) {
        return false;
    }
    hex.truncate(n);
    return true;
}

// ---- DownloadArquivo: operations ----------------------------------------------------------

DownloadArquivo::DownloadArquivo(TfrmGetFile& cliente, const AgentSettings& settings,
                                 Avisos& avisos, std::function<void()> limpaAcessos)
    : cliente_(cliente), settings_(settings), avisos_(avisos),
      limpaAcessos_(std::move(limpaAcessos)),
      nomeExecutavel_(QFileInfo(QCoreApplication::applicationFilePath()).fileName()) {}

QString DownloadArquivo::executavel() const {
    return QDir::cleanPath(settings_.pastaPrograma + QLatin1Char('/') + nomeExecutavel_);
}

QDateTime DownloadArquivo::fb_DataFile(const QString& caminhoServidor, bool arquivoSistema) {
    const QString valor =
        cliente_.PropertsFile(CaminhoEnvioDataFile(caminhoServidor, arquivoSistema));
    if (valor.isEmpty()) {
        return {};
    }
    const QDateTime data = LePropertsFile(valor).data;
    if (!data.isValid()) {
        cliente_.ShowMsg(QString(), QStringLiteral("Erro ao verificar o Arquivo no servidor!"));
        return {};
    }
    return data;
}

bool DownloadArquivo::fb_File(const QString& caminhoServidor, const QString& caminhoLocal,
                              bool arquivoSistema) {
    if (!cliente_.AtualizacaoAutomatica()) {
        return true;
    }
    progresso_.setArquivo(NomeArquivoServidor(caminhoServidor));
    progresso_.setStatus(QString::fromLatin1(ProgressoDownload::Analisando));
    progresso_.setPosicao(0);
    processaMensagens();

    const QString envio = CaminhoEnvioFile(caminhoServidor, arquivoSistema);
    const QFileInfo local(caminhoLocal);
    bool presente = local.exists();
    if (presente && local.size() == 0) {
        // The text's rule: an exact comparison with the local digest in upper case.
        const QString md5Servidor = cliente_.Md5Arquivo(envio);
        if (md5Servidor != md5Arquivo(caminhoLocal).value_or(QString())) {
            presente = false;
        }
    }

    const QString valor = cliente_.PropertsFile(envio);
    if (valor.isEmpty() && !presente) {
        cliente_.ShowMsg(QString(), QStringLiteral("Arquivo não encontrado no servidor!"));
        return true;
    }
    QDateTime dataServidor;
    int blocos = 0;
    if (!valor.isEmpty()) {
        const PropriedadesArquivo propriedades = LePropertsFile(valor);
        if (propriedades.data.isValid() && propriedades.blocos) {
            dataServidor = propriedades.data;
            blocos = *propriedades.blocos;
        }
    }
    const qint64 segundosLocal = presente ? segundos(local.lastModified()) : 0;
    if (segundosLocal >= segundos(dataServidor)) {
        // Equal: in step. Newer: a local copy newer than the server's is left alone.
        return true;
    }

    const JanelaAberta janela(progresso_);
    if (!platform::createFolders(local.absolutePath(), platform::ModoPastaPrivada)) {
        GravaLog(TituloLog, QStringLiteral("Não foi possível criar a pasta ") +
                                local.absolutePath() + QStringLiteral(" para ") + envio);
        return false;
    }
    progresso_.setMaximo(blocos);
    const QString temporario = caminhoLocal + QLatin1Char('_');
    if (!BaixaArquivo(envio, temporario, blocos)) {
        return false;
    }
    progresso_.setStatus(QString::fromLatin1(ProgressoDownload::FinalizandoDownload));
    processaMensagens();
    if (!QFileInfo::exists(temporario)) {
        return true;
    }
    return concluiArquivo(envio, caminhoLocal, dataServidor);
}

bool DownloadArquivo::concluiArquivo(const QString& caminhoEnvio, const QString& caminhoLocal,
                                     const QDateTime& dataServidor) {
    const QString temporario = caminhoLocal + QLatin1Char('_');

    // Safe form: the downloaded bytes must be the server's copy before they replace
    // anything.
    const QString md5Servidor = cliente_.Md5Arquivo(caminhoEnvio);
    const std::optional<QString> md5Baixado = md5Arquivo(temporario);
    if (md5Servidor.isEmpty() || !md5Baixado ||
        QString::compare(md5Servidor, *md5Baixado, Qt::CaseInsensitive) != 0) {
        GravaLog(TituloLog, QStringLiteral("O arquivo baixado de ") + caminhoEnvio +
                                (md5Servidor.isEmpty()
                                     ? QStringLiteral(" não pôde ser conferido (o servidor não "
                                                      "informou o MD5)")
                                     : QStringLiteral(" não confere com o MD5 do servidor")) +
                                QStringLiteral("; o arquivo local foi mantido."));
        QFile::remove(temporario);
        return false;
    }

    if (segundos(dataServidor) > 0 && !defineDatas(temporario, dataServidor)) {
        cliente_.ShowMsg(QString(), QStringLiteral("Erro ao atualizar o Arquivo!"));
        return true;
    }
    if (QFileInfo::exists(caminhoLocal)) {
        QFile::setPermissions(temporario, QFile::permissions(caminhoLocal));
    }
    // One rename replaces the old file (no moment without a file, nothing to retry).
    std::error_code erro;
    std::filesystem::rename(std::filesystem::path(QFile::encodeName(temporario).toStdString()),
                            std::filesystem::path(QFile::encodeName(caminhoLocal).toStdString()),
                            erro);
    if (erro) {
        avisos_.mensagem(QStringLiteral("Aviso"),
                         QStringLiteral("Erro ao atualizar o Arquivo!\nO Arquivo pode estar sendo "
                                        "utilizado em outro processo."),
                         Avisos::Icone::Aviso);
    }
    return true;
}

bool DownloadArquivo::BaixaArquivo(const QString& caminhoServidor, const QString& caminhoTemporario,
                                   int blocos) {
    const FlagLigada baixando(baixando_, FlagLigada::seLivre);
    if (!baixando) {
        GravaLog(TituloLog, QStringLiteral("Outro download em andamento; ") + caminhoServidor +
                                QStringLiteral(" não foi baixado."));
        return false;
    }
    return baixaArquivo(caminhoServidor, caminhoTemporario, blocos);
}

bool DownloadArquivo::baixaArquivo(const QString& caminhoServidor, const QString& caminhoTemporario,
                                   int blocos) {
    progresso_.setStatus(QString::fromLatin1(ProgressoDownload::EfetuandoDownload));

    const auto falha = [&](const QString& motivo) {
        GravaLog(TituloLog, QStringLiteral("Falha no download de ") + caminhoServidor +
                                QStringLiteral(": ") + motivo);
        return false;
    };

    ArquivoSaida saida;
    const QByteArray nome = QFile::encodeName(caminhoTemporario);
    QString erro = runPumping([&saida, &nome] { return saida.abre(nome); });
    if (!erro.isEmpty()) {
        return falha(QStringLiteral("não foi possível criar ") + caminhoTemporario +
                     QStringLiteral(" (") + erro + QLatin1Char(')'));
    }

    progresso_.setPosicao(progresso_.posicao() + 1);
    processaMensagens();
    const PedidosGetFile pedidos = cliente_.pedidosGetFile(caminhoServidor);
    const QDateTime carimbo = cliente_.Get_Now();
    // The blocks are fetched one request ahead, decoded and written on a worker while this
    // thread keeps processing its events; the gauge advances here as each block is asked
    // for.
    QObject contexto;
    const auto avanca = [this, &contexto](int bloco) {
        if (bloco > 1) {
            QMetaObject::invokeMethod(
                &contexto, [this] { progresso_.setPosicao(progresso_.posicao() + 1); },
                Qt::QueuedConnection);
        }
    };
    const ResultadoBusca r = runPumping([&] {
        return BuscaBlocos(pedidos, carimbo, blocos, avanca,
                           [&saida](const QByteArray& bytes) { return saida.escreve(bytes); });
    });
    // Gauge steps posted after the wait ended.
    QCoreApplication::sendPostedEvents(&contexto);

    switch (r.fim) {
    case ResultadoBusca::Fim::Fim:
        if (r.recebidos < blocos) {
            return falha(
                QStringLiteral("o servidor entregou %1 de %2 blocos").arg(r.recebidos).arg(blocos));
        }
        erro = runPumping([&saida] { return saida.conclui(); });
        if (!erro.isEmpty()) {
            return falha(QStringLiteral("erro ao gravar ") + caminhoTemporario +
                         QStringLiteral(" (") + erro + QLatin1Char(')'));
        }
        return true;
    case ResultadoBusca::Fim::AlemDaConta:
        return falha(
            QStringLiteral("o servidor entregou mais blocos do que os %1 anunciados").arg(blocos));
    case ResultadoBusca::Fim::NaoHex:
        // The temporary file goes with `saida`.
        throw ErroDownload(
            QStringLiteral("O bloco %1 de %2 recebido do servidor não está em hexadecimal.")
                .arg(r.bloco)
                .arg(caminhoServidor));
    case ResultadoBusca::Fim::ErroEscrita:
        break;
    }
    return falha(QStringLiteral("erro ao gravar ") + caminhoTemporario + QStringLiteral(" (") +
                 r.erro + QLatin1Char(')'));
}

bool DownloadArquivo::AtualizaExecutavel() {
    const QString exe = executavel();
    const QString exeAntigo = exe + QStringLiteral("_old");
    if (QFileInfo::exists(exeAntigo)) {
        QFile::remove(exeAntigo);
    }
    const QFileInfo infoExe(exe);
    if (!infoExe.isFile()) {
        // Nothing there for the updater to replace (the program folder does not hold the
        // executable): no self-update.
        GravaLog(QStringLiteral("Atualização"),
                 QStringLiteral("Executável não encontrado em ") + exe +
                     QStringLiteral("; a atualização do executável foi ignorada."));
        return true;
    }
    const qint64 local = segundos(infoExe.lastModified());
    const qint64 servidor = segundos(fb_DataFile(nomeExecutavel_, true));
    // The server's copy must be newer by at least one minute.
    if (servidor - local < 60) {
        return true;
    }

    const QString pasta = PastaAtualizador();
    const QString atualizador = pasta + QString::fromLatin1(NomeAtualizador);
    QFile::remove(atualizador + QStringLiteral("_old"));
    const QFileInfo infoAtualizador(atualizador);
    const qint64 localAtualizador =
        infoAtualizador.exists() ? segundos(infoAtualizador.lastModified()) : 0;
    const QString servidorAtualizador = QString::fromLatin1(CaminhoServidorAtualizador);
    if (localAtualizador < segundos(fb_DataFile(servidorAtualizador, false))) {
        // Replaced in one rename once verified; a failed download keeps the old updater.
        fb_File(servidorAtualizador, atualizador, false);
    }

    if (limpaAcessos_) {
        try {
            limpaAcessos_();
        } catch (const std::exception& e) {
            GravaLog(QStringLiteral("Alerta de Erro!!"), QString::fromUtf8(e.what()));
        }
    }
    Q_EMIT cliente_.pedeEncerramento();

    if (QFileInfo::exists(atualizador)) {
        iniciaAtualizador(atualizador);
    } else {
        GravaLog(QStringLiteral("Atualização"), QStringLiteral("Atualizador não encontrado em ") +
                                                    atualizador +
                                                    QStringLiteral("; o agente encerra sem ele."));
    }
    return false;
}

void DownloadArquivo::iniciaAtualizador(const QString& atualizador) {
    const QFile::Permissions permissoes = QFile::permissions(atualizador);
    if (!permissoes.testFlag(QFile::ExeOwner)) {
        QFile::setPermissions(atualizador, permissoes | QFile::ExeOwner | QFile::ExeUser);
    }
    const QStringList argumentos = ArgumentosAtualizador(
        executavel(), cliente_.ip(), cliente_.portaAtualizador(), nomeExecutavel_);
    const platform::DetachedProcess::Launch inicio = platform::DetachedProcess::start(
        atualizador, argumentos, QString::fromLatin1(VariavelSenhaAtualizador),
        settings_.senhaAtualizador);
    // The arguments hold no secret (the password travels in the environment).
    if (inicio) {
        GravaLog(QStringLiteral("Atualização"),
                 QStringLiteral("Atualizador iniciado (pid %1): ").arg(inicio.pid) + atualizador +
                     QLatin1Char(' ') + argumentos.join(QLatin1Char(' ')));
    } else {
        GravaLog(QStringLiteral("Atualização"), QStringLiteral("Não foi possível iniciar ") +
                                                    atualizador + QStringLiteral(": ") +
                                                    inicio.error);
    }
}

} // namespace backupov
