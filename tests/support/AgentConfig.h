#pragma once

// The agent settings file for tests that run the agent as a process: the shipped file
// with the program folder and ProgramFiles inside the test's folder, the release-password
// stand-in, and the accounts of the harness servers.

#include "common/CodificaSenha.h"
#include "db/MySqlConnection.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QFileInfo>
#include <QString>

namespace backupov::test {

// Sets `chave` of `[secao]` in the INI text to `valor`; the key must be there.
inline void trocaChave(QString& ini, const QString& secao, const QString& chave,
                       const QString& valor) {
    const qsizetype s = ini.indexOf(QLatin1Char('[') + secao + QLatin1Char(']'));
    const qsizetype k = s < 0 ? -1 : ini.indexOf(QLatin1Char('\n') + chave + QLatin1Char('='), s);
    if (k < 0) {
        throw std::runtime_error(("no key " + chave + " in [" + secao + "]").toStdString());
    }
    const qsizetype fim = ini.indexOf(QLatin1Char('\n'), k + 1);
    ini.replace(k + 1, (fim < 0 ? ini.size() : fim) - k - 1, chave + QLatin1Char('=') + valor);
}

// The settings text: folders "programa" and "pf" below the settings file's folder, the
// Firebird test server's account and port, the central database `central` (may be null:
// the shipped central settings stay), and the public-address page of the simulator on
// `portaSimulador` (0: the shipped address stays).
inline QString configuracaoAgente(const CentralDb* central, int portaSimulador) {
    QString ini = readFile(QStringLiteral(BACKUPOV_SOURCE_DIR "/config/backup-ov.ini"));
    trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("PastaPrograma"),
               QStringLiteral("programa"));
    trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("ProgramFiles"), QStringLiteral("pf"));
    trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("BibliotecaSenha"),
               QStringLiteral(TEKAL_DOUBLE_DIR "/libTekalBKP.so"));
    trocaChave(ini, QStringLiteral("BancoConfiguracao"), QStringLiteral("Usuario"), firebirdUser());
    trocaChave(ini, QStringLiteral("BancoConfiguracao"), QStringLiteral("Senha"),
               firebirdPassword());
    trocaChave(ini, QStringLiteral("Firebird"), QStringLiteral("SenhaBancos"), firebirdPassword());
    trocaChave(ini, QStringLiteral("Firebird"), QStringLiteral("PortaPadrao"),
               setting(QStringLiteral("Firebird"), QStringLiteral("Porta")));
    if (central != nullptr) {
        trocaChave(ini, QStringLiteral("Central"), QStringLiteral("Servidor"),
                   central->params().host);
        trocaChave(ini, QStringLiteral("Central"), QStringLiteral("Porta"),
                   QString::number(central->params().port));
        trocaChave(ini, QStringLiteral("Central"), QStringLiteral("Banco"), central->name());
        trocaChave(ini, QStringLiteral("Central"), QStringLiteral("Usuario"),
                   central->params().user);
        trocaChave(ini, QStringLiteral("Central"), QStringLiteral("Senha"),
                   central->params().password);
    }
    if (portaSimulador != 0) {
        // So no request leaves the machine.
        trocaChave(ini, QStringLiteral("Web"), QStringLiteral("EnderecoIp"),
                   QStringLiteral("http://127.0.0.1:%1/backup/ip.php").arg(portaSimulador));
    }
    return ini;
}

// Both rows of bkp_config (transfer settings of the backup server and of the mirror
// server), pointing at nothing in particular.
inline void preencheConfigFtp(const CentralDb& central) {
    db::MySqlConnection c;
    central.connect(c);
    for (int id : {1, 2}) {
        c.execute(
            QStringLiteral(
                "INSERT INTO bkp_config (ID, conexaopassiva, servidorftp, usuarioftp, senhaftp, "
                "caminho) VALUES (?, 1, '127.0.0.1', 'u', ?, '/bkp')"),
            {id, CodificaSenha(QStringLiteral("segredo"))});
    }
}

// Both rows of bkp_config pointing at the harness servers: FTP of group banco at the FTP
// server (its password, `base` as the base folder); SFTP of both groups at the sftp
// server, logging in with the harness's ed25519 key (the key of group arquivos).
inline void preencheConfigFtpHarness(const CentralDb& central, const QString& base) {
    db::MySqlConnection c;
    central.connect(c);
    const QString chave = readFile(QFileInfo(testRoot()).absoluteFilePath() +
                                   QStringLiteral("/services/sshd/client/id_ed25519"));
    for (int id : {1, 2}) {
        c.execute(
            QStringLiteral(
                "INSERT INTO bkp_config (ID, conexaopassiva, servidorftp, usuarioftp, senhaftp, "
                "porta_ftp, caminho, servidor_Sftp, user_Sftp, porta_Sftp, chave_privada) "
                "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {id, setting(QStringLiteral("Ftp"), QStringLiteral("Host")),
             setting(QStringLiteral("Ftp"), QStringLiteral("Usuario")),
             CodificaSenha(setting(QStringLiteral("Ftp"), QStringLiteral("Senha"))),
             setting(QStringLiteral("Ftp"), QStringLiteral("Porta")), base,
             setting(QStringLiteral("Sftp"), QStringLiteral("Host")),
             setting(QStringLiteral("Sftp"), QStringLiteral("Usuario")),
             setting(QStringLiteral("Sftp"), QStringLiteral("Porta")), CodificaSenha(chave)});
    }
}

} // namespace backupov::test
