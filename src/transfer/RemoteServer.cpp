/*
 * Runs an upload for any remote session. The file goes to a hidden temporary name, its size on the
 * server is checked, and only then is it renamed to the final name. With a resume registry set, a
 * cut put keeps its piece and a registry entry. The next put of the same unchanged file checks the
 * piece's tail and appends from there. A Vigia thread watches the time of the last progress tick,
 * which informaProgresso updates, and cancels the session when the put stalls. The factory
 * functions pick the FTP or SFTP session, and the connection test runs the blocking calls through
 * runPumping.
 */
#include "transfer/RemoteServer.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "transfer/FtpRemoteServer.h"
#include "transfer/ResumableUploads.h"
#include "transfer/SftpRemoteServer.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace backupov {

namespace {

// A steady clock, so a change of the wall clock neither fires nor postpones the stall watch.
qint64 agoraMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QString SufixoTemporario = QStringLiteral(".enviando");

// Watches a put for progress on a thread of its own: once `prazo` passes with no sign of
// it, the session is cancelled (cancela may come from any thread), once.
class Vigia {
public:
    Vigia(ServidorRemoto& servidor, std::chrono::seconds prazo,
          const std::atomic<qint64>& ultimoSinal)
        : servidor_(servidor), prazoMs_(prazo.count() * 1000), ultimoSinal_(ultimoSinal) {
        // A zero deadline starts no thread, so the watch never fires.
        if (prazoMs_ > 0) {
            thread_ = std::thread([this] { vigia(); });
        }
    }
    ~Vigia() { para(); }
    Vigia(const Vigia&) = delete;
    Vigia& operator=(const Vigia&) = delete;

    void para() {
        {
            const std::lock_guard<std::mutex> trava(lock_);
            parar_ = true;
        }
        fim_.notify_all();
        // para runs both explicitly and from the destructor; joinable keeps the second call from
        // joining again.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool disparou() const { return disparou_.load(); }

private:
    void vigia() {
        std::unique_lock<std::mutex> trava(lock_);
        while (!parar_) {
            // For example, with the last tick at 10 000 ms, a 30 s deadline and now at 25 000 ms,
            // 15 000 ms are left. The thread then waits at most 250 ms, or until para notifies it,
            // and recomputes from the latest tick.
            const qint64 resta = ultimoSinal_.load() + prazoMs_ - agoraMs();
            if (resta <= 0) {
                disparou_.store(true);
                // Fires only once: the thread returns right after cancelling.
                servidor_.cancela();
                return;
            }
            fim_.wait_for(trava, std::chrono::milliseconds(std::min<qint64>(resta, 250)));
        }
    }

    ServidorRemoto& servidor_;
    const qint64 prazoMs_;
    const std::atomic<qint64>& ultimoSinal_;
    std::mutex lock_;
    std::condition_variable fim_;
    bool parar_ = false;
    std::atomic<bool> disparou_{false};
    std::thread thread_;
};

qint64 modificadoEmMs(const QFileInfo& info) {
    return info.lastModified().toMSecsSinceEpoch();
}

} // namespace

void ServidorRemoto::setProgresso(Progresso progresso, QObject* destino) {
    progresso_ = std::move(progresso);
    // destino_ is not owned here. When it is set, callbacks are queued to its thread instead of
    // being called on the transfer thread.
    destino_ = destino;
}

void ServidorRemoto::informaProgresso(qint64 enviados, qint64 total) const {
    ultimoSinal_.store(agoraMs());
    // alcance_ never drops during a put: a tick with fewer bytes leaves it as it is.
    if (enviados > alcance_.load()) {
        alcance_.store(enviados);
    }
    if (!progresso_) {
        return;
    }
    if (destino_ == nullptr) {
        progresso_(enviados, total);
        return;
    }
    QMetaObject::invokeMethod(
        destino_, [p = progresso_, enviados, total] { p(enviados, total); }, Qt::QueuedConnection);
}

QString NomeTemporarioEnvio(const QString& nomeRemoto) {
    // "db.zip" gives ".db.zip.enviando".
    return QLatin1Char('.') + nomeRemoto + SufixoTemporario;
}

QString NomeFinalDoTemporario(const QString& nome) {
    // The reverse of NomeTemporarioEnvio: ".db.zip.enviando" gives "db.zip". Names without both
    // the dot and the suffix, or with nothing between them, give an empty string.
    if (nome.size() <= 1 + SufixoTemporario.size() || !nome.startsWith(QLatin1Char('.')) ||
        !nome.endsWith(SufixoTemporario)) {
        return {};
    }
    return nome.mid(1, nome.size() - 1 - SufixoTemporario.size());
}

void ServidorRemoto::envia(const QString& arquivoLocal, const QString& nomeRemoto) {
    const QString temporario = NomeTemporarioEnvio(nomeRemoto);
    const QFileInfo antes(arquivoLocal);
    const qint64 tamanhoLocal = antes.size();
    const qint64 modificadoAntes = modificadoEmMs(antes);
    // Read before the put, because the registry files entries by server, folder and remote name.
    const QString pasta = pastaAtual();
    inicio_.store(0);
    alcance_.store(0);
    semRespostaNoEnvio_.store(false);
    // Local work, however long the file: before the watch for progress begins.
    const QByteArray hash = retomada_.isEmpty() || !antes.isFile()
                                ? QByteArray()
                                : md5(antes.absoluteFilePath(), tamanhoLocal, modificadoAntes);
    // The watch counts from here, after the hash. With no registry, or when the local path is not
    // a regular file, the hash is empty and the put starts from byte 0.
    ultimoSinal_.store(agoraMs());
    Vigia vigia(*this, prazoSemProgresso_, ultimoSinal_);
    try {
        qint64 inicio = 0;
        if (!hash.isEmpty()) {
            inicio = preparaRetomada(antes, nomeRemoto, temporario, pasta, hash);
            // Checking the piece may take a while, so the mark restarts the deadline for the
            // sending itself.
            ultimoSinal_.store(agoraMs());
        }
        inicio_.store(inicio);
        alcance_.store(inicio);
        // inicio is 0 for a fresh put, below the local size for an append from inicio, and equal
        // to it when nothing is left to send; pedacoConfere never returns more than the local
        // size.
        if (inicio == 0) {
            poe(arquivoLocal, temporario, 0);
        } else if (inicio < tamanhoLocal) {
            try {
                poe(arquivoLocal, temporario, inicio);
            } catch (const std::exception&) {
                // A lost session or a stall is rethrown unchanged. Only a server that is still
                // connected and refused the append gets the whole file again.
                if (!conectado() || vigia.disparou()) {
                    throw;
                }
                // The server refused to go on with the piece (a server without APPE):
                // the whole file, once.
                inicio_.store(0);
                alcance_.store(0);
                poe(arquivoLocal, temporario, 0);
            }
        } else {
            // The whole file is there already: only the checks are left.
            informaProgresso(tamanhoLocal, tamanhoLocal);
        }
        // Checks the resumed and the already-complete case alike. A mismatch raises, and the
        // handler below decides whether the piece is kept.
        const qint64 noServidor = tamanho(temporario);
        if (noServidor != tamanhoLocal) {
            throw ErroServidorRemoto(
                QStringLiteral("Envio de %1 incompleto: o servidor tem %2 bytes de %3")
                    .arg(nomeRemoto)
                    .arg(noServidor)
                    .arg(tamanhoLocal));
        }
        // The rename comes only after the sizes matched, so the final name is never given to a
        // short file.
        renomeia(temporario, nomeRemoto);
    } catch (...) {
        // The watch is stopped before cleanup, so it cannot cancel the cleanup's own calls.
        vigia.para();
        semRespostaNoEnvio_.store(vigia.disparou() || semResposta());
        // A piece a cut or a cancel left of a file that has not changed is what the next
        // put goes on from.
        const QFileInfo depois(arquivoLocal);
        // The piece is kept only when four things hold: the put is resumable, the session dropped,
        // and the local file still has the same size and modification time. Any failure on a live
        // session discards it.
        const bool guarda = !retomada_.isEmpty() && !conectado() && depois.exists() &&
                            depois.size() == tamanhoLocal &&
                            modificadoEmMs(depois) == modificadoAntes;
        if (!guarda) {
            descartaParcial(temporario);
        }
        // A stall is reported as its own error, naming the deadline, instead of the error the
        // cancel produced.
        if (vigia.disparou()) {
            throw ErroServidorRemoto(
                QStringLiteral("Envio de %1 interrompido: nenhum progresso em %2 s")
                    .arg(nomeRemoto)
                    .arg(prazoSemProgresso_.count()));
        }
        throw;
    }
    vigia.para();
    // After a successful put its registry entry is no longer needed.
    if (!retomada_.isEmpty()) {
        EnviosRetomaveis(retomada_).remove(identificacao(), pasta, nomeRemoto);
    }
}

qint64 ServidorRemoto::preparaRetomada(const QFileInfo& arquivoLocal, const QString& nomeRemoto,
                                       const QString& temporario, const QString& pasta,
                                       const QByteArray& hash) {
    EnviosRetomaveis registro(retomada_);
    const QString servidor = identificacao();
    // Leftover temporaries are deleted first, sparing this put's own and those of other pending
    // entries.
    removeSobras(temporario, pasta);
    const QString local = arquivoLocal.absoluteFilePath();
    const qint64 tamanhoLocal = arquivoLocal.size();
    const qint64 modificado = modificadoEmMs(arquivoLocal);
    const std::optional<EnvioRetomavel> anterior = registro.procura(servidor, pasta, nomeRemoto);
    // A put resumes only when the same local path, size, modification time and MD5 were recorded.
    // Otherwise a new entry is written and the put starts from 0.
    if (anterior && anterior->arquivoLocal == local &&
        anterior->mesmoArquivo(tamanhoLocal, modificado) && anterior->md5 == hash) {
        return pedacoConfere(local, temporario, tamanhoLocal);
    }
    try {
        // Written before any byte is sent, so an entry exists if the put is cut.
        registro.grava({servidor, pasta, nomeRemoto, local, tamanhoLocal, modificado, hash});
    } catch (const std::exception& e) {
        // The put goes on; only a later one cannot take it up.
        GravaLog(QStringLiteral("Envio retomável"), QString::fromUtf8(e.what()));
    }
    return 0;
}

qint64 ServidorRemoto::pedacoConfere(const QString& arquivoLocal, const QString& temporario,
                                     qint64 tamanhoLocal) {
    const qint64 pedaco = tamanho(temporario);
    // An empty piece, or one longer than the local file, cannot be a prefix of it, so the put
    // starts from 0.
    if (pedaco <= 0 || pedaco > tamanhoLocal) {
        return 0;
    }
    // Only the last TrechoConferido bytes of the piece are compared; a shorter piece is compared
    // whole. If TrechoConferido were 4096, a 10 000-byte piece would be read from byte 5904.
    const qint64 de = std::max<qint64>(0, pedaco - TrechoConferido);
    QByteArray remoto;
    try {
        remoto = leTrecho(temporario, de, pedaco - de);
    } catch (const std::exception&) {
        // A read failure on a live session only rules out resuming. Over a dropped session it is
        // rethrown to fail the put.
        if (!conectado()) {
            throw;
        }
        return 0;
    }
    QFile f(arquivoLocal);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(de)) {
        return 0;
    }
    const QByteArray local = f.read(pedaco - de);
    // A short remote read counts as a mismatch.
    return remoto.size() == pedaco - de && remoto == local ? pedaco : 0;
}

void ServidorRemoto::removeSobras(const QString& temporario, const QString& pasta) {
    QStringList nomes;
    try {
        nomes = lista();
    } catch (const std::exception&) {
        return; // housekeeping only: the put tells what is wrong with the session
    }
    // Temporaries of other puts that can still be resumed are kept.
    const QStringList pendentes = EnviosRetomaveis(retomada_).pendentes(identificacao(), pasta);
    for (const QString& nome : nomes) {
        const QString final = NomeFinalDoTemporario(nome);
        if (final.isEmpty() || nome == temporario || pendentes.contains(final)) {
            continue;
        }
        try {
            apaga(nome);
        } catch (const std::exception&) {
            // gone meanwhile, or not ours to delete
        }
    }
}

QByteArray ServidorRemoto::md5(const QString& arquivoLocal, qint64 tamanho, qint64 modificadoEmMs) {
    HashConhecido& h = hashConhecido_;
    // Remembers one file's MD5: a put of the same path, size and modification time reuses it, and
    // any change rehashes.
    if (h.arquivo != arquivoLocal || h.tamanho != tamanho || h.modificadoEmMs != modificadoEmMs ||
        h.md5.isEmpty()) {
        h = {arquivoLocal, tamanho, modificadoEmMs, Md5DoArquivo(arquivoLocal)};
    }
    return h.md5;
}

void ServidorRemoto::descartaParcial(const QString& temporario) {
    // Over a closed session there is nothing to delete.
    if (!conectado()) {
        return;
    }
    try {
        apaga(temporario);
    } catch (const std::exception&) {
        // never made, or already gone: the failure of the put is the one to tell
    }
}

std::unique_ptr<ServidorRemoto> CriaServidorRemoto(int tipo, int perfil, const ConfigFtp& config,
                                                   const QString& arquivoChavesServidores) {
    // tipo 0 gives FTP with the banco or arquivos group, chosen by perfil. Any other tipo gives an
    // SFTP session.
    if (tipo == 0) {
        return std::make_unique<ServidorFtp>(perfil == PerfilBanco ? config.banco
                                                                   : config.arquivos);
    }
    return std::make_unique<ServidorSftp>(perfil, config, arquivoChavesServidores);
}

bool TestaConexaoFtp(int tipo, const std::function<void()>& recarrega, const ConfigFtp& config,
                     const QString& arquivoChavesServidores) {
    // Only tipos 0 and 1 are tested. Any other gives false without calling recarrega.
    if (tipo != 0 && tipo != 1) {
        return false;
    }
    if (recarrega) {
        recarrega();
    }
    // tipo 0 tests the banco group over FTP; tipo 1 tests the arquivos profile over SFTP.
    const std::unique_ptr<ServidorRemoto> servidor =
        tipo == 0 ? CriaServidorRemoto(0, PerfilBanco, config, arquivoChavesServidores)
                  : CriaServidorRemoto(1, PerfilArquivos, config, arquivoChavesServidores);
    const bool conectado = runPumping([&] { return servidor->conecta().conectado(); });
    // Disconnects even after a failed connect, before the session is destroyed.
    runPumping([&] { servidor->desconecta(); });
    return conectado;
}

} // namespace backupov
