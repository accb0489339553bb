/*
 * Writes updater progress as "Atualizando: N% time" lines on one shared stdout stream, at most one
 * a second except the first line and any at 100 or above. The elapsed time is only stored and
 * appears with the next progress line. Errors go to standard error; simple messages go to the
 * program log and standard error.
 */
#include "ui/HeadlessUpdaterDisplay.h"

#include "common/Clock.h"
#include "common/ProgramLog.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

namespace backupov {

namespace {

QTextStream& saida() {
    static QTextStream s(stdout);
    return s;
}

} // namespace

void ExibicaoSemJanela::escreve(bool forca) {
    const qint64 agora = Relogio::marcaMs();
    // While the optional is empty no line has been written, so the first line always goes out.
    if (!forca && ultimaLinhaMs_ && agora - *ultimaLinhaMs_ < 1000) {
        return;
    }
    ultimaLinhaMs_ = agora;
    // The initial position -1 prints as 0.
    saida() << QStringLiteral("Atualizando: %1% %2\n").arg(qMax(posicao_, 0)).arg(tempo_);
    saida().flush();
}

void ExibicaoSemJanela::progresso(int posicao) {
    // A repeated position writes nothing, even at 100.
    if (posicao == posicao_) {
        return;
    }
    posicao_ = posicao;
    // The end is always shown; steps in between at most once a second.
    escreve(posicao >= 100);
}

void ExibicaoSemJanela::tempoDecorrido(const QString& texto) {
    tempo_ = texto;
}

void ExibicaoSemJanela::linhaDetalhes(const QString& /*linha*/) {}

void ExibicaoSemJanela::processaEventos() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::processEvents();
    }
}

bool ExibicaoSemJanela::telaErroAtualizacao(const QString& memoText) {
    // Nobody to ask: the safe answer is to stop ("&Fechar").
    QTextStream(stderr) << memoText << '\n';
    return false;
}

void ExibicaoSemJanela::abreEditor(const QString& path) {
    GravaLog(QStringLiteral("Atualização do banco"),
             QStringLiteral("Script de erros não aberto (sem área de trabalho): %1").arg(path));
}

void ExibicaoSemJanela::mensagemSimples(const QString& texto) {
    GravaLog(QStringLiteral("Atualização do banco"), texto);
    QTextStream(stderr) << texto << '\n';
}

void ExibicaoSemJanela::pedeEncerramento() {
    encerramentoPedido_ = true;
    // Without an application object only the flag records the request.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::exit(1);
    }
}

} // namespace backupov
