/*
 * Guards a headless update of the configuration database. A safety copy is taken, then a locked
 * marker file is written. After the list runs, its outcome is checked, and the database is put
 * back from the copy when the update did not complete. MarcaAtualizacao holds the marker's file
 * descriptor, and the flock on that descriptor tells a live update from one whose process died.
 * The expected order is: RecuperaAtualizacaoInterrompida (through prepara) deals with any left
 * marker, prepara takes the copy and writes the marker, and conclui removes the marker or calls
 * desfaz to restore. Each outcome that is not complete is written as a FalhaAtualizacao record,
 * which AvisoAtualizacaoBanco reads back together with the marker for `status`.
 */
#include "updater/UpdateGuard.h"

#include "common/Clock.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "config/ConfigStore.h"
#include "db/DatabaseLocation.h"
#include "platform/FileModes.h"
#include "updater/SafetyBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov {

namespace {

const QString TituloLog = QStringLiteral("Atualização do banco");

// The most a marker may hold; anything longer is not one.
constexpr qsizetype TamanhoMaximoMarca = 64 * 1024;
// A marker's lock met taken is asked for again this many times, this far apart: `status`
// holds it for a moment when it looks.
constexpr int TentativasTrava = 5;
// With 5 tries and 50 ms pauses, a busy lock is waited on for about 200 ms in all before the
// marker counts as held by a live update.
constexpr unsigned long PausaTravaMs = 50;

QString textoErrno(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

void informa(QString* destino, const QString& texto) {
    if (destino != nullptr) {
        *destino = texto;
    }
}

QString momentoIso(const QDateTime& t) {
    // Converting to a fixed offset makes the ISO text carry its UTC offset, so deJson and carrega
    // can parse it back to the same instant before turning it into local time.
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate);
}

QString momentoTexto(const QDateTime& t) {
    return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// What a folder lists reaches the disk (a name made or removed survives a power cut).
void sincronizaPasta(const QString& pasta) {
    // O_DIRECTORY makes the open fail on anything but a folder; a failed open is silently skipped,
    // so syncing is best effort.
    const int fd = ::open(QFile::encodeName(pasta).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Reads the whole file from offset 0, whatever the descriptor's position. The result is empty when
// seeking fails or the content grows past TamanhoMaximoMarca; deJson then rejects it, so an
// oversized file reads as not a marker.
QByteArray leDescritor(int fd) {
    QByteArray conteudo;
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return conteudo;
    }
    char bloco[4096];
    for (;;) {
        const ssize_t n = ::read(fd, bloco, sizeof bloco);
        // A read cut by a signal is retried rather than taken as end of file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        conteudo.append(bloco, n);
        if (conteudo.size() > TamanhoMaximoMarca) {
            return {};
        }
    }
    return conteudo;
}

// `temporario` under the name `final`, only where there is no file of that name.
bool poeNoLugar(const QByteArray& temporario, const QByteArray& final, int* erro) {
    // RENAME_NOREPLACE fails with EEXIST when `final` exists, which is how grava refuses a second
    // marker.
    if (::renameat2(AT_FDCWD, temporario.constData(), AT_FDCWD, final.constData(),
                    RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only "unsupported" errors fall back; EEXIST and any other failure are returned in `erro`.
    if (errno != EINVAL && errno != ENOSYS) {
        *erro = errno;
        return false;
    }
    // A file system without the exclusive rename: a link is as exclusive.
    if (::link(temporario.constData(), final.constData()) != 0) {
        *erro = errno;
        return false;
    }
    ::unlink(temporario.constData());
    return true;
}

// The application server still records this machine as the one updating the database
// (its update was cut before it said it had ended): that record is cleared. A record of
// another machine is left alone.
void liberaMarcaDestaMaquina(TfrmGetFile* cliente) {
    if (cliente == nullptr) {
        return;
    }
    if (cliente->identificadorCliente().isEmpty()) {
        // The client's identifier is built first when it is still empty, before the server is
        // asked.
        cliente->montaIdentificador();
    }
    // The server's answer comes hex-encoded and is decoded before it is compared with this
    // machine's name. Only an exact match, after trimming, gets "." sent in its place.
    const QString maquina = TfrmGetFile::HexToStr(cliente->VerificaAtualizacaoBD()).trimmed();
    if (!maquina.isEmpty() && maquina == cliente->Nome_Computador().trimmed()) {
        cliente->SistemaAtualizandoBanco(QStringLiteral("."));
    }
}

// The log line and the record of an update that was not applied at all.
void naoAplicada(const AgentSettings& settings, const QString& motivo, const QString& versao,
                 const QString& copia) {
    GravaLog(TituloLog,
             QStringLiteral("A atualização do banco de configuração não foi aplicada: %1. O agente "
                            "segue com o banco como está e tenta de novo na próxima verificação.")
                 .arg(motivo));
    // The version passed here is the one the database was left at; an empty `versao` makes
    // AvisoAtualizacaoBanco say "as it was".
    FalhaAtualizacao{Relogio::agora(), motivo, versao, copia, true}.grava(settings);
}

// The log line and the record of an update put back from its copy. `como`: how the update
// ended, as the line tells it; `motivo`: the same for the record; `depois`: what follows.
void restaurada(const AgentSettings& settings, const QString& como, const QString& motivo,
                const DadosMarca& d, const QString& depois) {
    GravaLog(TituloLog, QStringLiteral("A atualização do banco de configuração %1; o banco foi "
                                       "restaurado da cópia de segurança %2 (versão %3)%4")
                            .arg(como, d.copia, d.versaoAnterior, depois));
    FalhaAtualizacao{Relogio::agora(), motivo, d.versaoAnterior, d.copia, true}.grava(settings);
}

// The same for an update whose put back failed (`erro`).
void naoRestaurada(const AgentSettings& settings, const QString& como, const QString& motivo,
                   const QString& copia, const QString& erro) {
    GravaLog(TituloLog,
             QStringLiteral("A atualização do banco de configuração %1 e o banco NÃO pôde ser "
                            "restaurado da cópia de segurança %2: %3. Nenhuma atualização é "
                            "aplicada até que a restauração funcione (nova tentativa a cada "
                            "início e a cada verificação).")
                 .arg(como, copia, erro));
    // The version stays empty and bancoComoAntes is false: the database's state is unknown after a
    // failed restore.
    FalhaAtualizacao{Relogio::agora(),
                     QStringLiteral("%1; a restauração falhou: %2").arg(motivo, erro), QString(),
                     copia, false}
        .grava(settings);
}

} // namespace

// ---- DadosMarca ---------------------------------------------------------------------------

QByteArray DadosMarca::json() const {
    // The pid is written for people reading the file; deJson does not read it back.
    return QJsonDocument(QJsonObject{{QStringLiteral("banco"), banco},
                                     {QStringLiteral("copia"), copia},
                                     {QStringLiteral("versao_anterior"), versaoAnterior},
                                     {QStringLiteral("inicio"), momentoIso(inicio)},
                                     {QStringLiteral("pid"), qint64(::getpid())}})
        .toJson(QJsonDocument::Indented);
}

std::optional<DadosMarca> DadosMarca::deJson(const QByteArray& texto) {
    QJsonParseError erro{};
    const QJsonDocument doc = QJsonDocument::fromJson(texto, &erro);
    if (erro.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    DadosMarca d;
    d.banco = o.value(QStringLiteral("banco")).toString();
    d.copia = o.value(QStringLiteral("copia")).toString();
    d.versaoAnterior = o.value(QStringLiteral("versao_anterior")).toString();
    // An absent or malformed "inicio" gives an invalid QDateTime but does not reject the marker.
    d.inicio = QDateTime::fromString(o.value(QStringLiteral("inicio")).toString(), Qt::ISODate)
                   .toLocalTime();
    // "banco" and "copia" must be non-empty. "versao_anterior" only has to be a string, so an
    // empty version still makes a valid marker.
    if (d.banco.isEmpty() || d.copia.isEmpty() ||
        !o.value(QStringLiteral("versao_anterior")).isString()) {
        return std::nullopt;
    }
    return d;
}

// ---- MarcaAtualizacao ---------------------------------------------------------------------

MarcaAtualizacao::MarcaAtualizacao(QString arquivo) : arquivo_(std::move(arquivo)) {}

MarcaAtualizacao::~MarcaAtualizacao() {
    solta();
}

QString MarcaAtualizacao::caminho(const AgentSettings& settings) {
    return settings.programPath(QString::fromLatin1(NomeArquivo));
}

MarcaAtualizacao::Situacao MarcaAtualizacao::situacao(const QString& arquivo, DadosMarca* dados) {
    // O_NOFOLLOW makes a symlink at the marker's name fail to open (not ENOENT), so it counts as
    // Ilegivel. O_NONBLOCK keeps the open from waiting on a special file.
    const int fd = ::open(QFile::encodeName(arquivo).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? Situacao::Ausente : Situacao::Ilegivel;
    }
    // A shared, non-blocking lock fails only while some process holds the exclusive one, meaning a
    // live update. The shared lock is dropped at close, so this check leaves nothing held.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return Situacao::EmAndamento;
    }
    const std::optional<DadosMarca> d = DadosMarca::deJson(leDescritor(fd));
    ::close(fd);
    if (!d) {
        return Situacao::Ilegivel;
    }
    if (dados != nullptr) {
        *dados = *d;
    }
    return Situacao::Deixada;
}

MarcaAtualizacao::Situacao MarcaAtualizacao::assume(DadosMarca* dados, QString* erro) {
    // Any lock this object held before is let go, so a retake never leaves two descriptors open.
    solta();
    const QByteArray nativo = QFile::encodeName(arquivo_);
    for (int tentativa = 1; tentativa <= TentativasTrava; ++tentativa) {
        const int fd =
            ::open(nativo.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) {
                // A file that vanished between tries, after its writer removed it, also ends here
                // as Ausente.
                return Situacao::Ausente;
            }
            informa(erro, QStringLiteral("%1: %2").arg(arquivo_, textoErrno(errno)));
            return Situacao::Ilegivel;
        }
        // The exclusive lock succeeds only when no live writer and no `status` reader holds the
        // file. A reader's brief shared lock is why a failure is retried rather than taken at once
        // as EmAndamento.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            if (tentativa < TentativasTrava) {
                QThread::msleep(PausaTravaMs);
                continue;
            }
            return Situacao::EmAndamento;
        }
        // The name must still be this file: its writer may have removed it (and another
        // made a new one) between the opening and the lock.
        struct stat aberto {};
        struct stat nome {};
        if (::fstat(fd, &aberto) != 0 || ::stat(nativo.constData(), &nome) != 0 ||
            aberto.st_ino != nome.st_ino || aberto.st_dev != nome.st_dev) {
            ::close(fd);
            // A stale name costs one of the TentativasTrava tries; the loop reopens whatever the
            // name now points at.
            continue;
        }
        // The descriptor is kept before parsing, so an Ilegivel marker stays locked and the
        // caller's remove can unlink it.
        fd_ = fd;
        const std::optional<DadosMarca> d = DadosMarca::deJson(leDescritor(fd));
        if (!d) {
            informa(erro, QStringLiteral("%1: não é uma marca de atualização").arg(arquivo_));
            return Situacao::Ilegivel;
        }
        *dados = *d;
        return Situacao::Deixada;
    }
    // Reached only when every try found the name swapped under it.
    return Situacao::Ausente;
}

bool MarcaAtualizacao::grava(const DadosMarca& dados, QString* erro) {
    solta();
    const QFileInfo info(arquivo_);
    // The temporary file sits in the marker's own folder, so rename or link stays on one file
    // system. The pid in its name keeps two processes' temporaries apart; for example,
    // ".atualizacao_banco.json.1234.tmp".
    const QString temporario = info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                               QStringLiteral(".%1.tmp").arg(::getpid());
    const QByteArray nativo = QFile::encodeName(temporario);
    ::unlink(nativo.constData());
    const int fd = openWithMode(temporario, O_RDWR | O_CREAT | O_EXCL, ModoArquivoPrivado);
    if (fd < 0) {
        informa(erro, QStringLiteral("%1: %2").arg(temporario, textoErrno(errno)));
        return false;
    }
    // Locked before it has its name: nobody ever finds it unlocked while this process
    // lives.
    int falha = 0;
    // fsync runs before the file gets its name, so the marker never appears half written. The lock
    // belongs to the open file, so it stays held under the final name.
    if (::flock(fd, LOCK_EX) != 0 || !escreveTudo(fd, dados.json()) || ::fsync(fd) != 0) {
        falha = errno;
    } else if (!poeNoLugar(nativo, QFile::encodeName(arquivo_), &falha)) {
        // falha set
    }
    if (falha != 0) {
        ::close(fd);
        ::unlink(nativo.constData());
        informa(erro,
                falha == EEXIST
                    ? QStringLiteral("%1 já existe (outra atualização em andamento)").arg(arquivo_)
                    : QStringLiteral("%1: %2").arg(arquivo_, textoErrno(falha)));
        return false;
    }
    // Syncing the folder makes the new name itself survive a power cut, so recovery can find the
    // marker.
    sincronizaPasta(info.absolutePath());
    // Keeping the descriptor keeps the exclusive lock until remove or solta; when the process
    // dies, the kernel lets it go.
    fd_ = fd;
    return true;
}

bool MarcaAtualizacao::remove(QString* erro) {
    // Without a held lock nothing is removed, not even a marker another process owns. A call after
    // solta, or after a failed grava, is a successful no-op.
    if (fd_ < 0) {
        return true;
    }
    bool ok = true;
    // The file is unlinked while the lock is still held, so no other process can take it over
    // between the unlink and the close. A name already gone counts as removed.
    if (::unlink(QFile::encodeName(arquivo_).constData()) != 0 && errno != ENOENT) {
        informa(erro, QStringLiteral("%1: %2").arg(arquivo_, textoErrno(errno)));
        ok = false;
    }
    sincronizaPasta(QFileInfo(arquivo_).absolutePath());
    solta();
    return ok;
}

void MarcaAtualizacao::solta() {
    if (fd_ >= 0) {
        ::close(fd_); // the only descriptor: the lock goes with it
        fd_ = -1;
    }
}

// ---- The put back -------------------------------------------------------------------------

bool RestauraCopiaSeguranca(const DadosMarca& marca, const QString& usuario, const QString& senha,
                            QString* erro) {
    try {
        // runPumping returns the lambda's result. Anything the lambda throws reaches the catch
        // below as a failure with its message.
        const QString versao = runPumping([&marca, &usuario, &senha] {
            const db::DatabaseLocation local = db::DatabaseLocation::parse(marca.banco);
            db::FbServices servicos;
            servicos.attach(local.serverString(), usuario, senha);
            db::FbRestoreOptions opcoes;
            // `replace` overwrites the database file in place, and `create` lets the restore work
            // even when that file is gone.
            opcoes.replace = true;
            opcoes.create = true;
            opcoes.interrompivel = false; // a stop waits for the database to be whole again
            servicos.restore(marca.copia, local.path, opcoes);
            servicos.detach();
            db::FbConnection conexao;
            db::FbConnectParams p;
            p.location = marca.banco;
            p.user = usuario;
            p.password = senha;
            conexao.setParams(p);
            // The version is read over a fresh connection: opening it also shows that the restored
            // database opens.
            const QString v = VersaoBancoConfiguracao(conexao);
            conexao.close();
            return v;
        });
        // A restore that ran but landed at another version still counts as failed, so the marker
        // is kept.
        if (versao != marca.versaoAnterior) {
            informa(erro, QStringLiteral("o banco restaurado está na versão %1, não na %2")
                              .arg(versao, marca.versaoAnterior));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        informa(erro, QString::fromUtf8(e.what()));
        return false;
    }
}

namespace {

// Puts the database back from the copy the marker names and says how it went (log line and
// record); the marker goes once the database is whole again, and is only let go (left for
// the next start) when the put back failed.
bool poeDeVolta(const AgentSettings& settings, const DadosMarca& d, MarcaAtualizacao& marca,
                const QString& como, const QString& motivo, const QString& depois) {
    QString erro;
    // The database's account comes from the agent's settings, not from the marker.
    if (!RestauraCopiaSeguranca(d, settings.bancoUsuario, settings.bancoSenha, &erro)) {
        naoRestaurada(settings, como, motivo, d.copia, erro);
        // The marker's file stays on disk and only its lock is let go. The next start or check
        // finds it as Deixada and tries the restore again.
        marca.solta();
        return false;
    }
    // The marker goes only after a verified restore; a failure to remove it is logged and does not
    // undo the success.
    if (!marca.remove(&erro)) {
        GravaLog(TituloLog, erro);
    }
    restaurada(settings, como, motivo, d, depois);
    return true;
}

} // namespace

Recuperacao RecuperaAtualizacaoInterrompida(const AgentSettings& settings,
                                            const std::function<void()>& fechaConexoes,
                                            TfrmGetFile* cliente) {
    MarcaAtualizacao marca(MarcaAtualizacao::caminho(settings));
    DadosMarca d;
    QString erro;
    // `assume` holds the marker's lock from Deixada on, so no other process can start a recovery
    // or an update at the same time.
    switch (marca.assume(&d, &erro)) {
    case MarcaAtualizacao::Situacao::Ausente:
        return Recuperacao::Nenhuma;
    case MarcaAtualizacao::Situacao::EmAndamento:
        GravaLog(TituloLog, QStringLiteral("Uma atualização do banco de configuração está em "
                                           "andamento em outro processo (%1); nenhuma outra é "
                                           "aplicada agora.")
                                .arg(MarcaAtualizacao::caminho(settings)));
        return Recuperacao::EmAndamento;
    case MarcaAtualizacao::Situacao::Ilegivel:
        GravaLog(TituloLog, QStringLiteral("Marca de atualização inválida removida: %1").arg(erro));
        // The lock taken on an Ilegivel marker lets remove unlink it. QFile::remove also covers
        // the case where it could not even be opened, so no fd was held.
        marca.remove(nullptr);
        QFile::remove(MarcaAtualizacao::caminho(settings));
        return Recuperacao::Nenhuma;
    case MarcaAtualizacao::Situacao::Deixada:
        break;
    }
    // Connections are closed before the restore replaces the database file, so it does not run
    // under the agent's own open attachments.
    if (fechaConexoes) {
        fechaConexoes();
    }
    // The same moment, formatted once, appears both in the log line (`como`) and in the failure
    // record (`motivo`).
    const QString quando = momentoTexto(d.inicio);
    const QString como = QStringLiteral("iniciada em %1 foi interrompida").arg(quando);
    const QString motivo = QStringLiteral("interrompida em %1").arg(quando);
    if (!poeDeVolta(settings, d, marca, como, motivo,
                    QStringLiteral(" e a atualização será tentada de novo."))) {
        return Recuperacao::Falhou;
    }
    // The server's record is cleared only after a successful restore. When the restore fails, the
    // record stays and later checks still see this machine as updating.
    liberaMarcaDestaMaquina(cliente);
    return Recuperacao::Restaurada;
}

// ---- AtualizacaoProtegida -----------------------------------------------------------------

AtualizacaoProtegida::AtualizacaoProtegida(ContextoAtualizador contexto, db::FbConnection& banco)
    : contexto_(std::move(contexto)), banco_(banco),
      marca_(MarcaAtualizacao::caminho(*contexto_.settings)) {}

QString AtualizacaoProtegida::pastaCopias(const QString& caminhoBanco) {
    return QFileInfo(caminhoBanco).absolutePath() + QLatin1Char('/') +
           QString::fromLatin1(PastaCopias);
}

bool AtualizacaoProtegida::prepara() {
    const AgentSettings& s = *contexto_.settings;
    // The updater's own connection is closed as well as the agent's other connections, since a
    // restore may replace the database beneath it.
    const auto fecha = [this] {
        banco_.close();
        if (contexto_.fechaConexoes) {
            contexto_.fechaConexoes();
        }
    };
    const Recuperacao r = RecuperaAtualizacaoInterrompida(s, fecha, contexto_.cliente);
    // Nenhuma and Restaurada both let the update go ahead; a restored database is at its earlier
    // version, ready for the list.
    if (r == Recuperacao::EmAndamento || r == Recuperacao::Falhou) {
        return false;
    }
    // Data from a previous run or from recovery is cleared, so the new marker names only this
    // run's database and copy.
    dados_ = DadosMarca{};
    dados_.banco = banco_.params().location;
    QString erro;
    try {
        // The version is read before anything is changed, so the marker holds the version restores
        // must reach.
        dados_.versaoAnterior = runPumping([this] { return VersaoBancoConfiguracao(banco_); });
    } catch (const std::exception& e) {
        naoAplicada(s,
                    QStringLiteral("a versão do banco não pôde ser lida: %1")
                        .arg(QString::fromUtf8(e.what())),
                    QString(), QString());
        return false;
    }
    // The copy is made before the marker, so every marker names a copy that exists. A copy left
    // behind by a failed grava is pruned later like any older copy.
    if (!fazCopia(&erro)) {
        naoAplicada(s, QStringLiteral("a cópia de segurança não pôde ser feita: %1").arg(erro),
                    dados_.versaoAnterior, QString());
        return false;
    }
    // The start moment is taken after the copy, so it marks when the database could first have
    // been changed.
    dados_.inicio = Relogio::agora();
    if (!marca_.grava(dados_, &erro)) {
        naoAplicada(s, QStringLiteral("a marca de atualização não pôde ser gravada: %1").arg(erro),
                    dados_.versaoAnterior, dados_.copia);
        return false;
    }
    return true;
}

bool AtualizacaoProtegida::fazCopia(QString* erro) {
    const AgentSettings& s = *contexto_.settings;
    try {
        const db::DatabaseLocation local = db::DatabaseLocation::parse(dados_.banco);
        const QString pasta = pastaCopias(local.path);
        // createFolderFor is given the database path, which it uses when it creates the copies
        // folder.
        if (!platform::createFolderFor(pasta, local.path, erro)) {
            return false;
        }
        const QString base = QFileInfo(local.path).completeBaseName();
        const QString momento = Relogio::agora().toString(QStringLiteral("yyyyMMdd_HHmmss"));
        QString nome = QStringLiteral("%1_%2.fbk").arg(base, momento);
        // The name gets a suffix until it is free: if "CONFIG_<moment>.fbk" exists,
        // "CONFIG_<moment>_2.fbk" is tried, then "_3", and so on.
        for (int n = 2; QFileInfo::exists(pasta + QLatin1Char('/') + nome); ++n) {
            nome = QStringLiteral("%1_%2_%3.fbk").arg(base, momento).arg(n);
        }
        dados_.copia = pasta + QLatin1Char('/') + nome;
        try {
            runPumping([this, &s] {
                CopiaSegurancaServicos(dados_.banco, dados_.copia, s.bancoUsuario, s.bancoSenha);
            });
        } catch (...) {
            // A partial copy left by a failed backup is deleted before the error goes on to the
            // outer catch.
            QFile::remove(dados_.copia);
            throw;
        }
        // The server made it as its own account; where the agent may, it is closed to all
        // but its owner (the folder keeps others out either way).
        if (QFileInfo::exists(dados_.copia)) {
            platform::setMode(dados_.copia, ModoArquivoPrivado);
        }
        // Pruning runs only after this run's copy is complete, so a failed copy never costs an
        // older good one.
        removeCopiasAntigas(pasta, base);
        return true;
    } catch (const std::exception& e) {
        informa(erro, QString::fromUtf8(e.what()));
        return false;
    }
}

void AtualizacaoProtegida::removeCopiasAntigas(const QString& pasta, const QString& base) {
    // Only names this code produces match: the escaped base, an 8-digit date, a 6-digit time, an
    // optional "_n" suffix and ".fbk".
    const QRegularExpression nomeCopia(
        QStringLiteral("^%1_\\d{8}_\\d{6}(_\\d+)?\\.fbk$").arg(QRegularExpression::escape(base)));
    QStringList copias;
    for (const QString& nome : QDir(pasta).entryList(QDir::Files)) {
        if (nomeCopia.match(nome).hasMatch()) {
            copias << nome;
        }
    }
    // The moment in the name sorts them; the newest first.
    std::sort(copias.begin(), copias.end(), std::greater<>());
    const QString atual = QFileInfo(dados_.copia).fileName();
    // With CopiasMantidas at 3 and five matching copies, the current one is skipped, the next two
    // newest bring the count to 3, and the remaining two are removed.
    int mantidas = 1; // this run's
    for (const QString& nome : copias) {
        if (nome == atual) {
            continue;
        }
        if (mantidas < CopiasMantidas) {
            ++mantidas;
            continue;
        }
        const QString caminho = pasta + QLatin1Char('/') + nome;
        // A copy that cannot be removed is skipped silently; only removals are logged.
        if (QFile::remove(caminho)) {
            GravaLog(TituloLog,
                     QStringLiteral("Cópia de segurança antiga removida: %1").arg(caminho));
        }
    }
}

AtualizacaoProtegida::Desfecho AtualizacaoProtegida::conclui(AtualizadorBD::FimExecucao fim) {
    const AgentSettings& s = *contexto_.settings;
    QString erro;
    switch (fim) {
    case AtualizadorBD::FimExecucao::NaoExecutada:
        // A list that never ran changed nothing, so the marker is removed without a restore and
        // the failure record is left as it was.
        if (!marca_.remove(&erro)) {
            GravaLog(TituloLog, erro);
        }
        return Desfecho::NaoIniciada;
    case AtualizadorBD::FimExecucao::ComFalha:
        return desfaz(QStringLiteral("a lista parou numa falha: um comando que falhou (veja "
                                     "ErroScript.Sql), um arquivo recusado ou um erro"));
    case AtualizadorBD::FimExecucao::Interrompida:
        return desfaz(QStringLiteral("a lista parou antes do fim: um script ausente no servidor "
                                     "ou a atualização cancelada"));
    case AtualizadorBD::FimExecucao::Percorrida:
        break;
    }
    bool atras = false;
    try {
        runPumping([this] {
            // The list run may leave the connection closed; it is reopened, and a failure to open
            // counts as an incomplete update.
            if (!banco_.isOpen()) {
                banco_.open();
            }
        });
        // Without a client there is nothing to compare with the server's version, so the check
        // counts as passed.
        atras = contexto_.cliente != nullptr && contexto_.cliente->BancoDesatualizado(banco_);
    } catch (const std::exception& e) {
        return desfaz(QStringLiteral("o banco não abre depois da lista: %1")
                          .arg(QString::fromUtf8(e.what())));
    }
    if (atras) {
        return desfaz(QStringLiteral("a lista terminou e o banco continua atrás da versão do "
                                     "servidor"));
    }
    if (!marca_.remove(&erro)) {
        GravaLog(TituloLog, erro);
    }
    // Only a complete update clears the record of an earlier failure.
    FalhaAtualizacao::remove(s);
    return Desfecho::Concluida;
}

AtualizacaoProtegida::Desfecho AtualizacaoProtegida::desfaz(const QString& motivo) {
    const AgentSettings& s = *contexto_.settings;
    // Closing happens before poeDeVolta, because the restore replaces the database file.
    banco_.close();
    if (contexto_.fechaConexoes) {
        contexto_.fechaConexoes();
    }
    const QString como = QStringLiteral("não foi concluída (%1)").arg(motivo);
    if (!poeDeVolta(s, dados_, marca_, como, motivo,
                    QStringLiteral(". O agente segue com ele e tenta a atualização de novo na "
                                   "próxima verificação."))) {
        return Desfecho::NaoDesfeita;
    }
    return Desfecho::Desfeita;
}

// ---- FalhaAtualizacao ---------------------------------------------------------------------

QString FalhaAtualizacao::caminho(const AgentSettings& settings) {
    return settings.programPath(QString::fromLatin1(AtualizacaoProtegida::NomeFalha));
}

void FalhaAtualizacao::grava(const AgentSettings& settings) const {
    const QByteArray texto =
        QJsonDocument(QJsonObject{{QStringLiteral("quando"), momentoIso(quando)},
                                  {QStringLiteral("motivo"), motivo},
                                  {QStringLiteral("versao"), versao},
                                  {QStringLiteral("copia"), copia},
                                  {QStringLiteral("banco_como_antes"), bancoComoAntes}})
            .toJson(QJsonDocument::Indented);
    QString erro;
    // A failure to save is only logged; the caller's outcome does not change.
    if (!saveFile(caminho(settings), texto, ModoArquivoPrivado, &erro)) {
        GravaLog(TituloLog, erro);
    }
}

void FalhaAtualizacao::remove(const AgentSettings& settings) {
    QFile::remove(caminho(settings));
}

std::optional<FalhaAtualizacao> FalhaAtualizacao::carrega(const AgentSettings& settings) {
    QFile f(caminho(settings));
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // At most TamanhoMaximoMarca bytes are read. Unreadable or non-object JSON gives an empty
    // object, which is treated as no record.
    const QJsonObject o = QJsonDocument::fromJson(f.read(TamanhoMaximoMarca)).object();
    if (o.isEmpty()) {
        return std::nullopt;
    }
    FalhaAtualizacao r;
    r.quando = QDateTime::fromString(o.value(QStringLiteral("quando")).toString(), Qt::ISODate)
                   .toLocalTime();
    r.motivo = o.value(QStringLiteral("motivo")).toString();
    r.versao = o.value(QStringLiteral("versao")).toString();
    r.copia = o.value(QStringLiteral("copia")).toString();
    // A missing "banco_como_antes" reads as false, so AvisoAtualizacaoBanco reports the restore as
    // failed.
    r.bancoComoAntes = o.value(QStringLiteral("banco_como_antes")).toBool();
    return r;
}

QString AvisoAtualizacaoBanco(const AgentSettings& settings) {
    DadosMarca d;
    // A live update's marker (EmAndamento) gives no warning of its own; the last failure record is
    // shown instead.
    switch (MarcaAtualizacao::situacao(MarcaAtualizacao::caminho(settings), &d)) {
    case MarcaAtualizacao::Situacao::Deixada:
        return QStringLiteral("atualização do banco de configuração interrompida (iniciada em "
                              "%1): o banco será restaurado da cópia de segurança %2 no próximo "
                              "início do agente")
            .arg(momentoTexto(d.inicio), d.copia);
    case MarcaAtualizacao::Situacao::Ilegivel:
        return QStringLiteral("marca de atualização do banco de configuração ilegível: %1")
            .arg(MarcaAtualizacao::caminho(settings));
    case MarcaAtualizacao::Situacao::Ausente:
    case MarcaAtualizacao::Situacao::EmAndamento:
        break;
    }
    const std::optional<FalhaAtualizacao> f = FalhaAtualizacao::carrega(settings);
    if (!f) {
        return {};
    }
    const QString inicio = QStringLiteral("atualização do banco de configuração não concluída "
                                          "em %1 (%2)")
                               .arg(momentoTexto(f->quando), f->motivo);
    // A failed restore is reported first, since no update is applied until it succeeds.
    if (!f->bancoComoAntes) {
        return inicio + QStringLiteral("; o banco não pôde ser restaurado da cópia de segurança %1")
                            .arg(f->copia);
    }
    return inicio +
           (f->versao.isEmpty()
                ? QStringLiteral("; o agente segue com o banco como estava")
                : QStringLiteral("; o agente segue com o banco na versão %1").arg(f->versao)) +
           QStringLiteral(" e tenta de novo na próxima verificação");
}

} // namespace backupov
