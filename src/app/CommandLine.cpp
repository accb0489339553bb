/*
 * Reads the process's arguments, answers --version and --help at once, strips the global options,
 * and then either dispatches to a named command from a static table or starts the agent, which
 * accepts at most "RESET". Commands receive an Args holding the --config file, their own name and
 * the remaining words. They share out() and err(), loadSettings and abreBancoConfiguracao from
 * here. Every failure becomes an exit code in one place: usage errors give 2, settings errors give
 * 1 without a log entry, and any other std::exception gives 1 and is written to the program log.
 */
#include "app/CommandLine.h"

#include "app/AgentStart.h"
#include "app/commands/Commands.h"
#include "common/ProgramLog.h"
#include "common/Version.h"
#include "db/FirebirdClient.h"

#include <QCoreApplication>
#include <exception>

namespace backupov {

namespace {

// Raw string literal, printed unchanged by --help.
const char* const HelpText = R"(Uso: backup-ov [--config ARQUIVO] [--headless] [RESET]
       backup-ov [--config ARQUIVO] COMANDO [ARGUMENTOS]

Agente de backup de bancos Firebird (Backup-OV).

Modos:
  (sem comando)             o agente: conversa com o Servidor de Aplicação, abre o
                            banco de configuração e fica em execução até ser fechado;
                            com área de trabalho ($DISPLAY ou $WAYLAND_DISPLAY) e
                            área de notificação, na bandeja; senão, sem bandeja
  --headless                o agente sem bandeja (servidor sem área de trabalho):
                            avisos vão para o log do programa e a saída de erro;
                            SIGTERM e SIGINT fecham em ordem
  RESET                     esvazia a tabela de sessões (ACESSOS) e ignora a trava
                            de instância única

Opções:
  --config ARQUIVO          arquivo de configuração do agente (padrão: backup-ov.ini
                            na pasta do executável)
  --version                 mostra a versão e sai
  --help                    mostra esta ajuda e sai

Comandos:
  create-config-db LOCAL    cria um banco de configuração em LOCAL (caminho local ou
                            servidor/porta:caminho) com as tabelas e a linha padrão
                            de CONFIGURACOES
  list-systems --config-db LOCAL
                            carrega o registro de configuração e a lista de sistemas
                            (SISTEMAS, INI do cliente do servidor de aplicação e
                            dados.ini) e mostra o menu da bandeja como ficaria
  backup --system CODIGO    faz, uma vez, o backup do primeiro sistema selecionado
                            com esse código (como o item do menu da bandeja): inicia
                            como o agente, sem sessão, sem agendamento e sem monitor
                            de pasta; recusa-se enquanto o agente estiver em execução;
                            mostra o log do backup; termina com 0 quando o backup foi
                            restaurado com sucesso e compactado, 1 quando não, 2 para
                            um código sem sistema selecionado
  backup --all              faz, uma vez, o backup de todos os sistemas selecionados
                            (o "Iniciar Backup Geral"); termina com 0 só quando todos
                            foram verificados (e enviados e registrados, quando o envio
                            está ligado)
  resend ARQUIVO            reenvia um arquivo .zip de backup ("Renviar Backup"); a
                            senha de liberação é lida do terminal ou, sem terminal,
                            da primeira linha da entrada padrão
  update-db                 atualiza o banco de configuração pelos scripts do Servidor
                            de Aplicação (a lista ListaScript.txt do sistema 36):
                            inicia como o agente, sem sessão; pergunta quem está
                            atualizando, registra esta máquina, executa a lista e
                            libera a marca; termina com 0 só quando o banco está na
                            versão do servidor depois disso, 1 quando não (outra
                            máquina atualizando, script que falhou ou faltou)
  test-connection ftp|sftp|mysql
                            testa a conexão como a janela de configurações: ftp com
                            o servidor de backup, sftp com o servidor de arquivos
                            (configurações lidas do banco central), mysql com o banco
                            central; termina com 0 quando conectou, 1 quando não
  run-script ARQUIVO [--config-db LOCAL]
                            executa um script SQL de atualização (o executor do
                            atualizador) no banco de configuração, achado como no
                            backup ou em LOCAL; os comandos que falharem vão para
                            ErroScript.Sql na pasta do programa; termina com 0 quando
                            todos os comandos foram executados, 1 quando algum falhou
                            (ou o script terminou dentro de um comando), 2 para erros
                            de uso (arquivo ausente ou ilegível)
  restore [--servidor HOST/PORTA] --origem ARQUIVO.fbk --destino ARQUIVO.fdb
                            restaura um backup do Firebird pelo gerenciador de
                            serviços, como a janela "Restaurar" (substitui ou cria o
                            banco de destino; ORIGEM e DESTINO são caminhos no
                            servidor; servidor padrão: 127.0.0.1/PortaPadrao); mostra
                            a saída do servidor; termina com 0 quando restaurou, 1
                            quando falhou, 2 para erros de uso (campo vazio)
  status [--json]           mostra, por sistema selecionado, o último backup (quando,
                            resultado: verified, corrupt, unreachable, upload_failed,
                            report_pending ou failed; arquivo e tamanho; se foi enviado
                            e registrado) e a idade do último backup verificado, lidos
                            de estado_backups.json na pasta do programa (gravado por
                            cada backup); termina com 0 quando todo sistema
                            selecionado tem um backup verificado (e enviado, com o
                            envio ligado) mais novo que [Agente] IdadeMaximaBackupHoras
                            (padrão 26), 1 quando não (ou sem arquivo de estado), 2
                            para argumento inválido ou configuração ilegível
)";

// The command line's table: each command's name and the function that runs it.
constexpr Comando TabelaComandos[] = {
    {"create-config-db", createConfigDbCommand}, // commands/CreateConfigDbCommand.cpp
    {"list-systems", listSystemsCommand},        // commands/ListSystemsCommand.cpp
    {"backup", backupCommand},                   // commands/BackupCommand.cpp
    {"resend", resendCommand},                   // commands/ResendCommand.cpp
    {"update-db", updateDbCommand},              // commands/UpdateDbCommand.cpp
    {"test-connection", testConnectionCommand},  // commands/TestConnectionCommand.cpp
    {"run-script", runScriptCommand},            // commands/RunScriptCommand.cpp
    {"restore", restoreCommand},                 // commands/RestoreCommand.cpp
    {"status", statusCommand},                   // commands/StatusCommand.cpp
};

// Linear, case-sensitive match on the first word. The pointer refers into the static table, so it
// stays valid for the whole process; nullptr means "not a command", and the caller then treats the
// words as the agent's.
const Comando* comandoChamado(const QString& palavra) {
    for (const Comando& c : TabelaComandos) {
        if (palavra == QLatin1String(c.nome)) {
            return &c;
        }
    }
    return nullptr;
}

// The agent itself: its only positional argument is "RESET" (its letter case matters to
// the start-up sequence).
int agente(const Args& a, const QStringList& args, bool headless,
           std::optional<AgentApplication>& app, int& argc, char** argv) {
    // Accepts no words at all or exactly one word equal to RESET in any letter case. For example,
    // "backup-ov reset" passes here, while "backup-ov RESET x" fails because there are two words.
    if (args.size() > 1 || (args.size() == 1 && args.first().compare(QLatin1String("RESET"),
                                                                     Qt::CaseInsensitive) != 0)) {
        // Only the first word is named in the message. "backup-ov --bogus" gives "opção
        // desconhecida: --bogus" and "backup-ov foo" gives "comando desconhecido: foo", both with
        // exit code 2.
        throw UsageError(args.first().startsWith(QLatin1String("--"))
                             ? QStringLiteral("opção desconhecida: %1").arg(args.first())
                             : QStringLiteral("comando desconhecido: %1").arg(args.first()));
    }
    // The callback destroys the command line's application object, so the tray agent can build its
    // own QApplication; it runs only on that path.
    return executaModoAgente(loadSettings(a), args, headless, argc, argv, [&app] { app.reset(); });
}

} // namespace

// Function-local statics: each stream is built on first use and shared by every command for the
// rest of the process.
QTextStream& out() {
    static QTextStream s(stdout);
    return s;
}

QTextStream& err() {
    static QTextStream s(stderr);
    return s;
}

// Only the first occurrence is taken. For ["--config", "a.ini", "backup"] this returns "a.ini" and
// leaves ["backup"]; a second "--config" stays among the words.
QString takeOption(QStringList& args, const QString& name) {
    const qsizetype i = args.indexOf(name);
    if (i < 0) {
        return {};
    }
    // An empty value is no value: "--config ''" must not fall back to the default file.
    if (i + 1 >= args.size() || args.at(i + 1).isEmpty()) {
        throw UsageError(QStringLiteral("a opção %1 precisa de um valor").arg(name));
    }
    const QString v = args.at(i + 1);
    // Removes the name and its value together, so the value can never be mistaken for a command or
    // a positional argument.
    args.remove(i, 2);
    return v;
}

// Throws if the settings file cannot be located or read; executaLinhaDeComando turns that into
// exit code 1.
AgentSettings loadSettings(const Args& a) {
    const QString exeDir = QCoreApplication::applicationDirPath();
    AgentSettings s = AgentSettings::load(AgentSettings::locate(a.config, exeDir), exeDir);
    // Sets the log folder before the missing-key check, so the check's program-log lines land in
    // this settings' program folder.
    ProgramLog::setFolder(s.pastaPrograma);
    RegistraChavesAusentes(s);
    return s;
}

// Sets the location and the account from settings and opens the connection in one step; any error
// from open() reaches the caller.
void abreBancoConfiguracao(db::FbConnection& conexao, const AgentSettings& settings,
                           const QString& local) {
    db::FbConnectParams params;
    params.location = local;
    params.user = settings.bancoUsuario;
    params.password = settings.bancoSenha;
    conexao.setParams(params);
    conexao.open();
}

// Hands out a read-only view of the static table, in its declared order.
std::span<const Comando> Comandos() {
    return TabelaComandos;
}

// Must run after the application object exists, because the arguments are read from
// QCoreApplication.
int executaLinhaDeComando(std::optional<AgentApplication>& app, int& argc, char** argv) {
    // mid(1) drops the program's own path, so args[0] is the first real word.
    QStringList args = QCoreApplication::arguments().mid(1);
    try {
        // Checked before any other parsing, anywhere on the line: "backup-ov backup --version"
        // only prints the version and returns 0.
        if (args.contains(QStringLiteral("--version"))) {
            out() << VersaoPrograma() << '\n';
            return 0;
        }
        if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
            out() << QString::fromUtf8(HelpText);
            return 0;
        }
        Args a;
        // Taken out before the command is chosen, so "--config a.ini backup" and "backup --config
        // a.ini" both reach the backup command.
        a.config = takeOption(args, QStringLiteral("--config"));
        // Removed in every mode. Args has no field for it, so a command never sees --headless.
        const bool headless = args.removeAll(QStringLiteral("--headless")) > 0;
        // With no words left, or a first word that is not in the table, the agent path runs and
        // validates the words itself.
        const Comando* comando = args.isEmpty() ? nullptr : comandoChamado(args.first());
        if (comando == nullptr) {
            return agente(a, args, headless, app, argc, argv);
        }
        // The command name is removed; only the words after it reach the command as a.rest.
        a.command = args.takeFirst();
        a.rest = args;
        return comando->executa(a);
    } catch (const UsageError& e) {
        err() << "backup-ov: " << QString::fromStdString(e.what()) << "\n(veja backup-ov --help)\n";
        return 2;
    } catch (const SettingsError& e) {
        // Without settings there is no program folder, so no program log either.
        err() << "backup-ov: " << QString::fromStdString(e.what()) << '\n';
        return 1;
    } catch (const std::exception& e) {
        // Any other exception is both written to the program log under TituloErro and echoed on
        // standard error.
        const QString message = QString::fromStdString(e.what());
        GravaLog(QString::fromLatin1(TituloErro), message);
        err() << "backup-ov: " << message << '\n';
        return 1;
    }
}

} // namespace backupov
