#pragma once

// The directory monitor's search (mirror/DirMonitor.h): a thread that walks the tree, with a
// second walker when the pass has room for it, and hands every file it lists, with its
// MarcaArquivo, to the monitor on the main thread in batches. Hidden entries, special files
// and names that are not UTF-8 are not listed; links to folders are not followed. A folder
// is listed only once the change notifier watches it.

#include "mirror/MonitorState.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace backupov {

struct CanalPassagem;
class VigiaInicial;

// A file as the search lists it, with its MarcaArquivo (none when it could not be taken).
struct ArquivoListado {
    QString arquivo;
    MarcaArquivo marca;
};

// Walks the tree and queues every file.
class TRecursiveSearchThread : public QThread {
public:
    explicit TRecursiveSearchThread(std::shared_ptr<CanalPassagem> canal);

    const QString& StartDir() const { return FStartDir; }
    void setStartDir(const QString& dir) { FStartDir = dir; }
    // A file never listed (the monitor's own "logdir.bkp", when DirLog lies in the tree).
    void setIgnorado(const QString& arquivo) { ignorado_ = arquivo; }
    // The notifier's first setting of its watches: a folder is listed once it is watched.
    void setVigia(std::shared_ptr<VigiaInicial> vigia) { vigia_ = std::move(vigia); }

    // Walkers besides this thread that share the folders (0: it walks alone).
    void setAjudantes(int ajudantes) { ajudantes_ = ajudantes; }

protected:
    void run() override;

private:
    // What one walker found and has not handed over yet.
    struct Percurso {
        QList<ArquivoListado> arquivos;
        QStringList ilegiveis;
        QList<QByteArray> intraduziveis; // entries whose names are not UTF-8
        int lote = 8;
    };
    // Folders (with "/" at their end) waiting to be listed, shared by the walkers.
    struct PilhaPastas {
        std::mutex m;
        std::condition_variable cv;
        std::vector<QByteArray> pastas;
        int ocupados = 0; // walkers listing a folder (they may push more)
    };
    void caminha(PilhaPastas& pilha, Percurso& percurso);
    void lista(const QByteArray& pasta, Percurso& percurso, std::vector<QByteArray>& subpastas);
    void entrega(Percurso& percurso, bool fim);

    std::shared_ptr<CanalPassagem> canal_;
    QString FStartDir;
    QByteArray raiz_;
    QString ignorado_;
    QByteArray ignoradoBytes_;
    std::shared_ptr<VigiaInicial> vigia_;
    int ajudantes_ = 0;
};

} // namespace backupov
