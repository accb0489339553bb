// `backup-ov test-connection ftp|sftp|mysql`: the settings window's connection tests.

#include "app/commands/Commands.h"
#include "backup/CentralDatabase.h"
#include "transfer/RemoteServer.h"

#include <exception>

namespace backupov {

int testConnectionCommand(Args a) {
    if (a.rest.size() != 1) {
        throw UsageError(QStringLiteral("test-connection precisa de ftp, sftp ou mysql"));
    }
    const QString tipo = a.rest.first();
    // The type is checked before loading the settings, so an unknown type never reads them.
    if (tipo != QLatin1String("ftp") && tipo != QLatin1String("sftp") &&
        tipo != QLatin1String("mysql")) {
        throw UsageError(QStringLiteral("test-connection: tipo desconhecido: %1").arg(tipo));
    }
    const AgentSettings s = loadSettings(a);
    // The central parameters serve both the MySQL test and the lookup of the FTP configuration.
    const db::MySqlParams central = ParametrosCentral(s);
    if (tipo == QLatin1String("mysql")) {
        db::MySqlConnection conexao;
        // Any std::exception thrown by open or close counts as a failed connection and gives exit
        // 1.
        try {
            conexao.open(central);
            conexao.close();
            out() << "Conexão com MySql OK.\n";
            return 0;
        } catch (const std::exception&) {
            err() << "Não foi possível conectar com MySql. \n"
                     "Verifique a porta 3306 e/ou firewall com o administrador da rede.\n";
            return 1;
        }
    }
    ConfigFtp config;
    db::MySqlConnection conexaoFtp;
    // Argument 0 selects ftp and 1 selects sftp. The lambda, when called, fills config from the
    // central MySQL database through GetConfigFTP, and known_hosts is taken from the program
    // folder.
    const bool ok = TestaConexaoFtp(
        tipo == QLatin1String("ftp") ? 0 : 1, [&] { config = GetConfigFTP(conexaoFtp, central); },
        config, s.programPath(QStringLiteral("known_hosts")));
    if (ok) {
        out() << "Conexão com ftp OK!\n";
        return 0;
    }
    err() << "Não foi possível conectar com o servidor ftp. \nVerifique a porta 21 com o "
             "administrador da rede.\n";
    return 1;
}

} // namespace backupov
