// `backup-ov backup --system CODE` and `backup-ov backup --all`: one backup run of a
// system, or the run over all selected systems, after the start-up of a one-off command.

#include "app/Montagem.h"
#include "app/commands/Commands.h"
#include "backup/BackupAll.h"
#include "backup/BackupStatus.h"

#include <QTextStream>
#include <optional>

namespace backupov {

namespace {

// The report rows this command could not keep anywhere (guardaRelatoriosAntesDeSair): each
// run whose row it is counts it as lost, in its result and in the state file (status shows
// report_lost). A row of no run here is named on standard error.
void contaRelatoriosPerdidos(Montagem& m, std::vector<ResultadoSistema*> execucoes) {
    for (const RegistroEnvio& perdido : m.guardaRelatoriosAntesDeSair()) {
        bool daExecucao = false;
        for (ResultadoSistema* e : execucoes) {
            ResultadoBackup& r = e->second;
            if (e->first.CODIGO == perdido.codigoSistema && r.tentouEnviar && !r.reportado &&
                r.destino == perdido.arquivo) {
                r.relatorioPerdido = true;
                MarcaRelatorioPerdido(m.settings, e->first.CODIGO, r.arquivo);
                daExecucao = true;
            }
        }
        if (!daExecucao) {
            QTextStream(stderr) << "backup-ov: o registro do envio de " << perdido.arquivo
                                << " se perdeu: nem o banco central nem a caixa de saída puderam "
                                   "guardá-lo\n";
        }
    }
}

// `backup --system CODE`: the start-up of a one-off command (holding the single-instance
// lock), then one backup run of the first visible system with that code, its run log on
// standard output. 0 when the run produced a verified archive; 1 when it did not (or the
// start-up ended); 2 when no visible system has that code.
int executaBackupSistema(const AgentSettings& settings, int codigo) {
    const std::unique_ptr<Montagem> m =
        iniciaComando(settings, QStringLiteral("o backup não foi iniciado"));
    if (!m) {
        return 1;
    }
    std::optional<RegistroSistema> registro;
    for (const RegistroSistema& r : m->principal.CDS_SISTEMAS().visible()) {
        if (r.CODIGO == codigo) {
            registro = r;
            break;
        }
    }
    if (!registro) {
        QTextStream(stderr) << "backup-ov: nenhum sistema selecionado para backup tem o código "
                            << codigo << '\n';
        return 2;
    }
    ResultadoSistema execucao{*registro, m->executa(*registro)};
    contaRelatoriosPerdidos(*m, {&execucao});
    const ResultadoBackup& r = execucao.second;
    QTextStream saida(stderr);
    if (!r.alcancado) {
        saida << "backup-ov: o banco não respondeu; nenhum backup foi feito\n";
        return 1;
    }
    if (r.verificado() && !SucessoBackup(r)) {
        saida << "backup-ov: o backup foi verificado, mas " << MotivoFalha(r) << ": " << r.arquivo
              << '\n';
        return 1;
    }
    if (!r.verificado()) {
        saida << "backup-ov: o backup não foi verificado";
        if (r.corrompido) {
            saida << " (a restauração de teste falhou; a cópia do banco foi compactada)";
        } else if (!r.falha.isEmpty()) {
            saida << " (" << r.falha << "; veja o log)";
        }
        saida << '\n';
        return 1;
    }
    saida << "backup-ov: backup verificado e compactado: " << r.arquivo << '\n';
    return 0;
}

// `backup --all`: the run over all selected systems once after start-up. 0 only when every
// selected system produced a verified archive that was uploaded and reported (or verified
// when nothing is sent); 1 otherwise.
int executaBackupGeral(const AgentSettings& settings) {
    const std::unique_ptr<Montagem> m =
        iniciaComando(settings, QStringLiteral("o backup não foi iniciado"));
    if (!m) {
        return 1;
    }
    ContextoGeral c = m->contextoGeral();
    std::vector<ResultadoSistema> resultados = IniciarBackupGeral(c, true);
    std::vector<ResultadoSistema*> execucoes;
    for (ResultadoSistema& e : resultados) {
        execucoes.push_back(&e);
    }
    contaRelatoriosPerdidos(*m, execucoes);
    QTextStream saida(stderr);
    int falhas = 0;
    for (const auto& [registro, r] : resultados) {
        if (SucessoBackup(r)) {
            saida << "backup-ov: " << registro.CODIGO << " " << registro.DESCRICAO << ": "
                  << r.arquivo << '\n';
        } else {
            ++falhas;
            saida << "backup-ov: " << registro.CODIGO << " " << registro.DESCRICAO << ": "
                  << MotivoFalha(r) << '\n';
        }
    }
    if (resultados.empty()) {
        saida << "backup-ov: nenhum sistema selecionado para backup\n";
        return 1;
    }
    return falhas == 0 ? 0 : 1;
}

} // namespace

int backupCommand(Args a) {
    if (a.rest == QStringList{QStringLiteral("--all")}) {
        return executaBackupGeral(loadSettings(a));
    }
    const QString codigo = takeOption(a.rest, QStringLiteral("--system"));
    if (codigo.isEmpty() || !a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("backup precisa de --system CODIGO ou --all"));
    }
    bool ok = false;
    const int numero = codigo.toInt(&ok);
    if (!ok) {
        throw UsageError(QStringLiteral("código de sistema inválido: %1").arg(codigo));
    }
    const AgentSettings s = loadSettings(a);
    return executaBackupSistema(s, numero);
}

} // namespace backupov
