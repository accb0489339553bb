#include "ui/HeadlessUi.h"

#include "common/ProgramLog.h"
#include "ui/HeadlessUpdaterView.h"
#include "updater/UpdateGuard.h"

#include <QDateTime>
#include <QTextStream>
#include <termios.h>
#include <unistd.h>

namespace backupov {

namespace {

void toStderr(const QString& line) {
    QTextStream err(stderr);
    err << line << '\n';
    err.flush();
}

void toStdout(const QString& line) {
    QTextStream out(stdout);
    out << line << '\n';
    out.flush();
}

} // namespace

void HeadlessUi::andamentoTitulo(const QString& titulo) {
    toStdout(QStringLiteral("== ") + titulo);
}

void HeadlessUi::andamentoLinha(const QString& linha) {
    toStdout(linha);
}

void HeadlessUi::envioInicia() {
    ultimoProgressoMs_ = 0;
}

void HeadlessUi::envioProgresso(const QString& status, qint64 posicao, qint64 maximo) {
    const qint64 agora = QDateTime::currentMSecsSinceEpoch();
    if (status.isEmpty() || (agora - ultimoProgressoMs_ < 1000 && posicao < maximo)) {
        return;
    }
    ultimoProgressoMs_ = agora;
    toStdout(status);
}

void HeadlessUi::balao(const QString& titulo, const QString& texto, int, Balao) {
    GravaLog(titulo.trimmed(), texto);
    toStderr(titulo.trimmed() + QStringLiteral(": ") + texto);
}

void HeadlessUi::mensagem(const QString& titulo, const QString& texto, Icone) {
    GravaLog(titulo, texto);
    toStderr(titulo + QStringLiteral(": ") + texto);
}

bool HeadlessUi::confirma(const QString& titulo, const QString& texto) {
    toStderr(titulo + QStringLiteral(": ") + texto + QStringLiteral(" (sem operador: não)"));
    return false;
}

std::optional<QString> HeadlessUi::pedeSenha(const QString& titulo, const QString& pergunta) {
    if (!senhaDoTerminal_) {
        return std::nullopt;
    }
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios antes{};
    if (terminal) {
        toStderr(titulo + QStringLiteral(" - ") + pergunta + QStringLiteral(": "));
        ::tcgetattr(STDIN_FILENO, &antes);
        termios semEco = antes;
        semEco.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &semEco);
    }
    QByteArray linha;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        linha += c;
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &antes);
        toStderr(QString());
    }
    if (linha.endsWith('\r')) {
        linha.chop(1);
    }
    if (linha.isEmpty()) {
        return std::nullopt;
    }
    return QString::fromUtf8(linha);
}

void HeadlessUi::dicaBandeja(const QString& texto) {
    dica_ = texto;
}

void HeadlessUi::itensSistemas(const std::vector<ItemMenuSistema>&) {}

TelasAtualizador::RespostaCongelada HeadlessUi::telaAtualizacaoCongelada() {
    toStderr(QStringLiteral("Atualização automática congelada: o agente segue sem atualizar."));
    return RespostaCongelada::ManteveCongelada;
}

void HeadlessUi::telaArquivoConexao(const QString& mensagem) {
    GravaLog(QStringLiteral("Servidor de Aplicação"), mensagem);
    toStderr(mensagem);
}

void HeadlessUi::telaAtualizandoEmOutraMaquina(const QString& maquina) {
    // The text of the wizard's "JaEstaAtualizando" page.
    const QString text =
        QStringLiteral("Já existe uma atualização de Banco de Dados em andamento. O processo "
                       "está sendo executado pela máquina: ") +
        maquina;
    GravaLog(QStringLiteral("Atualização do banco"), text);
    toStderr(text);
}

bool HeadlessUi::assistenteAtualizacao(db::FbConnection& banco) {
    segueSemAtualizacao_ = false;
    if (!atualizador_) {
        const QString text = QStringLiteral(
            "O banco de dados precisa ser atualizado, o que não é feito sem operador.");
        GravaLog(QStringLiteral("Atualização do banco"), text);
        toStderr(text);
        return false;
    }
    // The wizard's normal path is its auto-press: registration, the list run, the outcome.
    ++assistentesExecutados_;
    AtualizacaoProtegida protecao(*atualizador_, banco);
    if (!protecao.prepara()) {
        // No list applied (the program log says why): the agent goes on with the database
        // it has.
        segueSemAtualizacao_ = true;
        return false;
    }
    VisaoSemJanela visao;
    AtualizadorBD assistente(*atualizador_, &banco, visao);
    const bool concluiu = assistente.executaModal(true);
    const AtualizacaoProtegida::Desfecho desfecho = protecao.conclui(assistente.fimExecucao());
    // A list that never ran (another machine updating) ends the start as before; after any
    // other outcome the agent goes on: with the updated database, the one put back from
    // the copy, or (the put back failed) the one it has, applying nothing more until a
    // later start or check has put it back.
    segueSemAtualizacao_ = desfecho != AtualizacaoProtegida::Desfecho::NaoIniciada;
    return concluiu && desfecho == AtualizacaoProtegida::Desfecho::Concluida;
}

} // namespace backupov
