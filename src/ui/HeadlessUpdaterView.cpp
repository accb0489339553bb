/*
 * Turns updater pages and script events into console text. A page is reported once until the page
 * changes. The scripts are kept in two lists that grow together, so the index adicionaScript
 * returns addresses both in marcaScript.
 */
#include "ui/HeadlessUpdaterView.h"

#include "common/ProgramLog.h"

#include <QTextStream>

namespace backupov {

namespace {

const QString Titulo = QStringLiteral("Atualização do banco");

void saida(const QString& linha) {
    QTextStream out(stdout);
    out << linha << '\n';
    out.flush();
}

void aviso(const QString& texto) {
    GravaLog(Titulo, texto);
    QTextStream err(stderr);
    err << texto << '\n';
    err.flush();
}

} // namespace

void VisaoSemJanela::mostra(const TelaAtualizador& tela) {
    // mostrou_ lets the very first page show even when it equals the initial Geral.
    if (mostrou_ && tela.pagina == pagina_) {
        return;
    }
    mostrou_ = true;
    pagina_ = tela.pagina;
    switch (tela.pagina) {
    case PaginaAtualizador::Atualizando:
        saida(tela.lblNomeBD);
        break;
    case PaginaAtualizador::JaEstaAtualizando:
        aviso(QStringLiteral("Já existe uma atualização de Banco de Dados em andamento. ") +
              QString(tela.lblDispalyProcesso).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        break;
    case PaginaAtualizador::ScriptNaoEncontrado:
        aviso(tela.memoAtencao);
        break;
    default:
        break;
    }
}

int VisaoSemJanela::adicionaScript(const QString& nome) {
    scripts_ << nome;
    concluidos_ << false;
    saida(QStringLiteral("Script: ") + nome);
    return static_cast<int>(scripts_.size() - 1);
}

void VisaoSemJanela::marcaScript(int linha) {
    // Indices outside the list are ignored.
    if (linha >= 0 && linha < concluidos_.size()) {
        concluidos_[linha] = true;
        saida(QStringLiteral("Concluído: ") + scripts_.at(linha));
    }
}

} // namespace backupov
