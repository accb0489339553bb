// `backup-ov create-config-db LOCATION`: a configuration database with its tables and the
// default CONFIGURACOES row.

#include "app/commands/Commands.h"
#include "config/ConfigStore.h"

namespace backupov {

int createConfigDbCommand(Args a) {
    if (a.rest.size() != 1) {
        throw UsageError(QStringLiteral("create-config-db precisa de um LOCAL"));
    }
    const AgentSettings s = loadSettings(a);
    criaBancoConfiguracao(a.rest.first(), s.bancoUsuario, s.bancoSenha);
    out() << "Banco de configuração criado: " << a.rest.first() << '\n';
    return 0;
}

} // namespace backupov
