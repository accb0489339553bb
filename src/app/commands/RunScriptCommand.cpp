// `backup-ov run-script FILE [--config-db LOCATION]`: the update script executor alone on
// the configuration database.

#include "app/Montagem.h"
#include "app/commands/Commands.h"
#include "db/FirebirdClient.h"
#include "platform/FileModes.h"
#include "ui/HeadlessUpdaterDisplay.h"
#include "updater/ScriptExecutor.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QTime>

namespace backupov {

namespace {

// Lines of a text file as the list runner counts them, read in blocks.
int contaLinhas(const QString& caminho) {
    QFile f(caminho);
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int linhas = 0;
    char ultimo = '\n';
    QByteArray bloco;
    while (!(bloco = f.read(1 << 16)).isEmpty()) {
        linhas += static_cast<int>(bloco.count('\n'));
        ultimo = bloco.back();
    }
    return ultimo == '\n' ? linhas : linhas + 1;
}

int rodaScript(const AgentSettings& settings, db::FbConnection& conexao, const QString& arquivo) {
    EstadoAtualizador estado;
    estado.Banco = &conexao;
    estado.QtosArquivosLista = 1;
    estado.ArquivoListaExecutado = 1;
    estado.NumLinhas = contaLinhas(arquivo) - 1;
    estado.Tempo_Inicial = QTime::currentTime();
    ExibicaoSemJanela exibicao;
    ExecutorScript executor(estado, exibicao,
                            ExecutorScript::caminhoPadraoErroScript(settings.pastaPrograma));
    const int linhas = executor.ExecutaScript(arquivo);
    QTextStream saida(stderr);
    if (executor.terminadorInvalido()) {
        saida << "backup-ov: o script parou na linha " << linhas << ": SET TERM sem terminador\n";
        return 1;
    }
    if (!executor.recusa().isEmpty()) {
        saida << "backup-ov: " << executor.recusa() << '\n';
        return 1;
    }
    if (executor.houveFalhas()) {
        saida << "backup-ov: comandos do script falharam (último erro: " << executor.ultimoErro()
              << ")\nbackup-ov: script de erros: " << executor.caminhoErroScript() << '\n';
        return 1;
    }
    if (executor.comandoIncompleto()) {
        saida << "backup-ov: o script terminou dentro de um comando (sem terminador); ele não "
                 "foi executado\n";
        return 1;
    }
    saida << "backup-ov: script executado: " << linhas << " linhas\n";
    return 0;
}

// The script on the configuration database found by the start-up of a one-off command (as
// for a backup), or at `local` when given. 0 when every statement ran; 1 when a statement
// failed (the error script is named on standard error), the script ended inside a
// statement, or the database could not be reached.
int executaScriptAvulso(const AgentSettings& settings, const QString& arquivo,
                        const QString& local) {
    if (!local.isEmpty()) {
        createFolders(settings.pastaPrograma, ModoPastaPrivada);
        db::FbConnection conexao;
        abreBancoConfiguracao(conexao, settings, local);
        return rodaScript(settings, conexao, arquivo);
    }
    const std::unique_ptr<Montagem> m =
        iniciaComando(settings, QStringLiteral("o script não foi executado: o agente não iniciou"));
    if (!m) {
        return 1;
    }
    return rodaScript(settings, m->principal.Conexao(), arquivo);
}

} // namespace

int runScriptCommand(Args a) {
    const QString local = takeOption(a.rest, QStringLiteral("--config-db"));
    if (a.rest.size() != 1) {
        throw UsageError(QStringLiteral("run-script precisa de um ARQUIVO"));
    }
    // The file first: nothing starts for a script that is not there.
    const QString arquivo = a.rest.first();
    const QFileInfo info(arquivo);
    if (!info.isFile() || !info.isReadable()) {
        throw UsageError(QStringLiteral("script ausente ou ilegível: %1").arg(arquivo));
    }
    return executaScriptAvulso(loadSettings(a), info.absoluteFilePath(), local);
}

} // namespace backupov
