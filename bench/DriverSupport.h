#pragma once

// What the benchmark drivers that run the agent's own parts share: the options of their
// command line, and an operator that writes every notice to standard error (a benchmark
// has nobody to ask: every question gets the safe answer).

#include "common/Notices.h"
#include "common/RunProgress.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

namespace backupov::bench {

// The value after the option `nome`; empty when it is not there.
inline QString opcao(const QStringList& args, const QString& nome) {
    const qsizetype i = args.indexOf(nome);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

class OperadorDeBancada : public Avisos, public AndamentoExecucao {
public:
    void balao(const QString& titulo, const QString& texto, int, Balao) override {
        std::fprintf(stderr, "%s %s\n", qPrintable(titulo), qPrintable(texto));
    }
    void mensagem(const QString& titulo, const QString& texto, Icone) override {
        std::fprintf(stderr, "%s %s\n", qPrintable(titulo), qPrintable(texto));
    }
    bool confirma(const QString&, const QString&) override { return false; }
    std::optional<QString> pedeSenha(const QString&, const QString&) override { return {}; }
};

} // namespace backupov::bench
