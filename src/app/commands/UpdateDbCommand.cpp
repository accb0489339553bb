// `backup-ov update-db`: the configuration database brought up to the application server's
// version by its update scripts.

#include "app/Montagem.h"
#include "app/commands/Commands.h"

#include <QTextStream>

namespace backupov {

namespace {

// `update-db`: the start-up of a one-off command (which brings the configuration database
// up to date itself when the server says it is behind), then, unless that already ran the
// updater: who is updating now, registration of this machine, the update script list, the
// mark cleared. 0 only when the database is up to date afterwards (not behind the server's
// version); 1 otherwise (another machine updating, a script failed or missing so the
// version was not reached, start-up ended).
int executaAtualizacaoBanco(const AgentSettings& settings) {
    const std::unique_ptr<Montagem> m =
        iniciaComando(settings, QStringLiteral("a atualização não foi iniciada"));
    if (!m) {
        return 1;
    }
    QTextStream saida(stderr);
    if (!m->cliente.AtualizacaoAutomatica()) {
        saida << "backup-ov: a atualização automática está congelada no Servidor de Aplicação\n";
        return 1;
    }
    db::FbConnection& conexao = m->principal.Conexao();
    if (m->semJanela.assistentesExecutados() == 0) {
        // The same path as the handshake's: who is updating, then the wizard (registration,
        // the list, the mark cleared) and the report of the new version.
        const QString outra = m->cliente.VerificaAtualizacaoBD();
        if (!outra.isEmpty()) {
            m->telas.telaAtualizandoEmOutraMaquina(TfrmGetFile::HexToStr(outra));
            return 1;
        }
        // The list's own outcome flag is false after a list whose last row had nothing
        // left to run; what counts here is the version the database reached.
        if (!m->cliente.ExecutaAtualizadorBD(conexao)) {
            saida << "backup-ov: a lista de scripts não concluiu a atualização (veja o log do "
                     "programa)\n";
        }
    }
    if (!conexao.isOpen()) {
        conexao.open();
    }
    if (m->cliente.BancoDesatualizado(conexao)) {
        saida << "backup-ov: o banco de configuração continua desatualizado (versão "
              << m->cliente.VersaoBD() << ")\n";
        return 1;
    }
    saida << "backup-ov: banco de configuração atualizado (versão " << m->cliente.VersaoBD()
          << ")\n";
    return 0;
}

} // namespace

int updateDbCommand(Args a) {
    if (!a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("update-db não tem argumentos"));
    }
    return executaAtualizacaoBanco(loadSettings(a));
}

} // namespace backupov
