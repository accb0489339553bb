// Driver of bench/mirror_bench.sh: one pass of the directory monitor over a tree.
//
//   mirror_bench_driver --dir TREE --state STATE_FOLDER [--threads N]
//       Enables a TMonitorDir on TREE with "logdir.bkp" in STATE_FOLDER (read when it is
//       there), every event answered "handled" by a handler that does nothing, which runs
//       one whole pass (search, hashing, comparison, the state saved after each row).
//       Prints "files=F inserts=I edits=E deletes=D read=N seconds=T rows=R load=L peak=P" (N:
//       files the workers read and hashed, the others kept their saved MD5; T: the pass
//       alone; L: setting the folders, where the saved state's reading starts: it goes on
//       on a pool thread during the pass, whose time holds what of it is left; P: the
//       process's peak resident set in KiB so far, taken after the monitor is switched off).
//       Exit status 0 when the pass ran.

#include "mirror/DirMonitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <sys/resource.h>

using namespace backupov;

namespace {

QString opcao(const QStringList& args, const QString& nome) {
    const qsizetype i = args.indexOf(nome);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString arvore = opcao(args, QStringLiteral("--dir"));
    const QString estado = opcao(args, QStringLiteral("--state"));
    if (arvore.isEmpty() || estado.isEmpty()) {
        std::fprintf(stderr, "usage: mirror_bench_driver --dir TREE --state STATE_FOLDER "
                             "[--threads N]\n");
        return 2;
    }
    try {
        QElapsedTimer carga;
        carga.start();
        TMonitorDir monitor;
        monitor.setDiretorio(arvore);
        monitor.setDirLog(estado); // starts reading "logdir.bkp"
        const double segundosCarga = static_cast<double>(carga.nsecsElapsed()) / 1e9;
        if (const QString n = opcao(args, QStringLiteral("--threads")); !n.isEmpty()) {
            monitor.setNumThreads(n.toInt());
        }
        int insercoes = 0;
        int edicoes = 0;
        int remocoes = 0;
        monitor.OnInsertArquivo = [&](TMonitorDir*, const QString&, bool&) { ++insercoes; };
        monitor.OnEditArquivo = [&](TMonitorDir*, const QString&, bool&) { ++edicoes; };
        monitor.OnDeleteArquivo = [&](TMonitorDir*, const QString&, bool&) { ++remocoes; };
        QElapsedTimer relogio;
        relogio.start();
        monitor.setEnabled(true); // loads the state, watches the tree and runs one pass
        const double segundos = static_cast<double>(relogio.nsecsElapsed()) / 1e9;
        monitor.setEnabled(false);
        rusage uso{};
        ::getrusage(RUSAGE_SELF, &uso);
        std::printf("files=%d inserts=%d edits=%d deletes=%d read=%d seconds=%.3f rows=%d "
                    "load=%.3f peak=%ld\n",
                    monitor.estadoSalvo().count(), insercoes, edicoes, remocoes,
                    monitor.arquivosLidos(), segundos, monitor.estadoSalvo().count(), segundosCarga,
                    uso.ru_maxrss);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirror_bench_driver: %s\n", e.what());
        return 1;
    }
}
