#include "mirror/FolderSearch.h"

#include "mirror/ChangeNotifier.h"
#include "mirror/DirMonitor.h"
#include "mirror/FolderEntries.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace backupov {

namespace {

// Whether a name given by the system comes back as the same bytes from its QString, the form
// every path of the monitor and of the mirror takes (a name that is not UTF-8 does not: its
// bad bytes turn into U+FFFD, which may even be another file's name).
bool nomeTraduzivel(const char* nome) {
    const char* p = nome;
    while (*p != '\0' && static_cast<unsigned char>(*p) < 0x80) {
        ++p;
    }
    if (*p == '\0') {
        return true; // ASCII reads the same as text
    }
    const QByteArray bytes(nome);
    return QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

// The full path of the entry `nome` of a folder whose path is `pastaTexto`, in one piece (a
// name already known to be UTF-8).
QString textoDe(const QString& pastaTexto, const char* nome) {
    const size_t n = std::strlen(nome);
    if (std::all_of(nome, nome + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        QString texto;
        texto.reserve(pastaTexto.size() + static_cast<qsizetype>(n));
        texto += pastaTexto;
        texto += QLatin1StringView(nome, static_cast<qsizetype>(n)); // ASCII reads the same
        return texto;
    }
    return pastaTexto + QString::fromUtf8(nome, static_cast<qsizetype>(n));
}

// The MarcaArquivo of the regular file (or link to one) `nome` in the folder `pasta`; none
// when it cannot be taken.
MarcaArquivo marcaEntrada(int pasta, const char* nome) {
    struct stat st {};
    if (::fstatat(pasta, nome, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    return marcaDe(st);
}

} // namespace

TRecursiveSearchThread::TRecursiveSearchThread(std::shared_ptr<CanalPassagem> canal)
    : canal_(std::move(canal)) {}

void TRecursiveSearchThread::run() {
    ignoradoBytes_ = QFile::encodeName(QDir::cleanPath(ignorado_));
    raiz_ = QFile::encodeName(comBarraFinal(FStartDir));
    PilhaPastas pilha;
    pilha.pastas.push_back(raiz_);
    Percurso meu;
    if (ajudantes_ > 0) {
        // A second walker shares the folders: a pass over an unchanged tree is a stat per
        // file, and the two cores split them.
        Percurso dele;
        std::thread ajudante([this, &pilha, &dele] {
            caminha(pilha, dele);
            entrega(dele, false);
        });
        caminha(pilha, meu);
        ajudante.join();
        meu.ilegiveis << dele.ilegiveis;
        meu.intraduziveis << dele.intraduziveis;
    } else {
        caminha(pilha, meu);
    }
    entrega(meu, !isInterruptionRequested());
}

void TRecursiveSearchThread::caminha(PilhaPastas& pilha, Percurso& percurso) {
    for (;;) {
        QByteArray pasta;
        {
            std::unique_lock<std::mutex> trava(pilha.m);
            while (pilha.pastas.empty() && pilha.ocupados > 0 && !isInterruptionRequested()) {
                pilha.cv.wait_for(trava, std::chrono::milliseconds(50));
            }
            if (pilha.pastas.empty() || isInterruptionRequested()) {
                pilha.cv.notify_all();
                return;
            }
            pasta = std::move(pilha.pastas.back());
            pilha.pastas.pop_back();
            ++pilha.ocupados;
        }
        std::vector<QByteArray> subpastas;
        lista(pasta, percurso, subpastas);
        {
            const std::lock_guard<std::mutex> trava(pilha.m);
            // Taken from the top: the first sub-folder of a folder is walked next.
            for (auto it = subpastas.rbegin(); it != subpastas.rend(); ++it) {
                pilha.pastas.push_back(std::move(*it));
            }
            --pilha.ocupados;
        }
        pilha.cv.notify_all();
    }
}

void TRecursiveSearchThread::lista(const QByteArray& pasta, Percurso& percurso,
                                   std::vector<QByteArray>& subpastas) {
    if (vigia_ && !vigia_->completa()) {
        // Listed only once watched (the notifier's folders have no "/" at their end).
        vigia_->espera(pasta.size() > 1 ? pasta.first(pasta.size() - 1) : pasta,
                       [this] { return isInterruptionRequested(); });
    }
    DIR* d = ::opendir(pasta.constData());
    if (d == nullptr) {
        // A sub-folder removed since its parent was listed is simply gone; any other
        // failure (and any failure at the root) leaves the folder's content unknown.
        if (pasta == raiz_ || (errno != ENOENT && errno != ENOTDIR)) {
            percurso.ilegiveis << QFile::decodeName(pasta);
        }
        return;
    }
    // The folder's part of each path is turned into text once.
    const QString pastaTexto = QFile::decodeName(pasta);
    const int fdPasta = ::dirfd(d);
    // The one name of this folder that is never listed, when the ignored file lies here.
    const QByteArrayView nomeIgnorado = ignoradoBytes_.size() > pasta.size() &&
                                                ignoradoBytes_.startsWith(pasta) &&
                                                !ignoradoBytes_.sliced(pasta.size()).contains('/')
                                            ? QByteArrayView(ignoradoBytes_).sliced(pasta.size())
                                            : QByteArrayView();
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (isInterruptionRequested()) {
            break;
        }
        const char* nome = e->d_name;
        if (oculto(nome) || (!nomeIgnorado.isEmpty() && nomeIgnorado == QByteArrayView(nome))) {
            errno = 0;
            continue;
        }
        // A plain file or folder is known from the listing alone; a link or an entry of a
        // file system that does not say is looked at.
        const TipoEntrada t = e->d_type == DT_REG   ? TipoEntrada::Arquivo
                              : e->d_type == DT_DIR ? TipoEntrada::Pasta
                                                    : tipoEntrada(pasta + nome, e->d_type);
        if (t != TipoEntrada::Outro && !nomeTraduzivel(nome)) {
            // Neither it nor anything below it can be named on the way to the server.
            percurso.intraduziveis << pasta + nome;
        } else if (t == TipoEntrada::Pasta) {
            subpastas.push_back(pasta + nome + '/');
        } else if (t == TipoEntrada::Arquivo) {
            percurso.arquivos.append({textoDe(pastaTexto, nome), marcaEntrada(fdPasta, nome)});
            if (percurso.arquivos.size() >= percurso.lote) {
                entrega(percurso, false);
            }
        }
        errno = 0;
    }
    if (errno != 0) {
        percurso.ilegiveis << QFile::decodeName(pasta);
    }
    ::closedir(d);
}

void TRecursiveSearchThread::entrega(Percurso& percurso, bool fim) {
    if (!percurso.arquivos.isEmpty()) {
        QList<ArquivoListado> lote;
        lote.swap(percurso.arquivos);
        // Not waited for: the search goes on listing while the main thread takes the batch
        // (a file whose MarcaArquivo is unchanged costs it a look-up, and no worker).
        canal_->posta([this, lote](TMonitorDir& m) { m.recebeArquivos(this, lote); });
        // Small batches first, so hashing starts at once; larger ones later.
        percurso.lote = std::min(percurso.lote * 2, 256);
    }
    if (fim) {
        const QStringList ilegiveis = percurso.ilegiveis;
        const QList<QByteArray> intraduziveis = percurso.intraduziveis;
        canal_->posta([ilegiveis, intraduziveis](TMonitorDir& m) {
            m.buscaTerminou(ilegiveis, intraduziveis);
        });
    }
}

} // namespace backupov
