// `backup-ov list-systems --config-db LOCATION`: the configuration record and the systems
// list loaded as the agent loads them, and the tray menu they make.

#include "app/Montagem.h"
#include "app/commands/Commands.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"

namespace backupov {

namespace {

// Gives the Portuguese word the output uses for a flag: ligado when on, desligado when off.
QString flagText(bool on) {
    return on ? QStringLiteral("ligado") : QStringLiteral("desligado");
}

} // namespace

// takeOption removes --config-db from rest. A missing location, or any word still left over,
// becomes a usage error before the settings are loaded.
int listSystemsCommand(Args a) {
    const QString location = takeOption(a.rest, QStringLiteral("--config-db"));
    if (location.isEmpty() || !a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("list-systems precisa de --config-db LOCAL"));
    }
    const AgentSettings s = loadSettings(a);
    // A non-empty text from GaranteDadosIni stops the command as a ConfigError before any database
    // is opened.
    if (const QString erro = GaranteDadosIni(s); !erro.isEmpty()) {
        throw ConfigError(erro);
    }

    db::FbConnection conexao;
    abreBancoConfiguracao(conexao, s, location);

    RegistroConfiguracao registro;
    // The record's effects are replaced by printers. The flags the configuration record sets are
    // reported as ligado or desligado instead of starting timers or changing start-up.
    EfeitosRegistroConfiguracao efeitos;
    efeitos.timerAgendamento = [](bool on) {
        out() << "Agendamento diário: " << flagText(on) << '\n';
    };
    efeitos.timerSolicitacoes = [](bool on) {
        out() << "Solicitações remotas: " << flagText(on) << '\n';
    };
    efeitos.iniciarComSistema = [](bool on) {
        out() << "Iniciar com o sistema: " << flagText(on) << '\n';
    };
    registro.setEfeitos(efeitos);
    registro.open(conexao);

    const ListaIconesSistema icones;
    ListaSistemas lista;
    CarregaSistemas(conexao, IniServidor(s.programFiles),
                    s.programPath(QStringLiteral("dados.ini")), icones, lista);
    // The connection is closed as soon as the systems are loaded; everything printed below comes
    // from lista in memory.
    conexao.close();

    out() << "\nMenu da bandeja:\n";
    for (const RegistroSistema& r : lista.visible()) {
        // The description is left-aligned in 30 columns. A missing ICONE prints "-", and padrao 1
        // names the server INI as the source while any other value names dados.ini.
        out() << QStringLiteral("  %1  [tag %2, ícone %3, %4]  %5\n")
                     .arg(r.DESCRICAO, -30)
                     .arg(r.CODIGO)
                     .arg(r.ICONE ? QString::number(*r.ICONE) : QStringLiteral("-"))
                     .arg(r.padrao == 1 ? QStringLiteral("INI do servidor")
                                        : QStringLiteral("dados.ini"))
                     .arg(r.PATH);
    }
    // The fixed tray items follow the systems; each "-" entry stands for a separator.
    for (const char* item :
         {"-", "Iniciar Backup Geral", "Configurações", "Restaurar", "Verificar Atualizações",
          "Renviar Backup", "-", "Reiniciar Servidor", "-", "Sair"}) {
        out() << "  " << QString::fromUtf8(item) << '\n';
    }

    const auto all = lista.all();
    // The hidden count is all records minus the visible ones. For example, 5 loaded and 3 visible
    // gives 2, and each record failing passesFilter is listed with its backup value, or vazio when
    // it has none.
    const auto hidden = static_cast<long>(all.size() - lista.visible().size());
    if (hidden > 0) {
        out() << "\nRegistros ocultos pelo filtro (bacKup = 1): " << hidden << '\n';
        for (const RegistroSistema& r : all) {
            if (!ListaSistemas::passesFilter(r)) {
                out() << QStringLiteral("  %1  [código %2, backup %3]  %4\n")
                             .arg(r.DESCRICAO, -30)
                             .arg(r.CODIGO)
                             .arg(r.backup ? QString::number(*r.backup) : QStringLiteral("vazio"))
                             .arg(r.PATH);
            }
        }
    }
    return 0;
}

} // namespace backupov
