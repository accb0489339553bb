// Process entry: argument parsing and mode selection.

#include "app/AgentApplication.h"
#include "app/AgentRun.h"
#include "backup/BackupStatus.h"
#include "backup/CentralDatabase.h"
#include "backup/RestauraBanco.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "common/Version.h"
#include "config/ConfigStore.h"
#include "db/DbError.h"
#include "db/FirebirdClient.h"
#include "transfer/RemoteServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTextStream>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

using namespace backupov;

QTextStream& out() {
    static QTextStream s(stdout);
    return s;
}

QTextStream& err() {
    static QTextStream s(stderr);
    return s;
}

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

bool isCommand(const QString& word) {
    return word == QLatin1String("create-config-db") || word == QLatin1String("list-systems") ||
           word == QLatin1String("backup") || word == QLatin1String("test-connection") ||
           word == QLatin1String("resend") || word == QLatin1String("run-script") ||
           word == QLatin1String("update-db") || word == QLatin1String("restore") ||
           word == QLatin1String("status");
}

struct Args {
    QString config;
    QString command;
    QStringList rest;
};

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& m) : std::runtime_error(m.toStdString()) {}
};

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
    args.remove(i, 2);
    return v;
}

AgentSettings loadSettings(const Args& a) {
    const QString exeDir = QCoreApplication::applicationDirPath();
    AgentSettings s = AgentSettings::load(AgentSettings::locate(a.config, exeDir), exeDir);
    ProgramLog::setFolder(s.pastaPrograma);
    RegistraChavesAusentes(s);
    return s;
}

int createConfigDb(const Args& a) {
    if (a.rest.size() != 1) {
        throw UsageError(QStringLiteral("create-config-db precisa de um LOCAL"));
    }
    const AgentSettings s = loadSettings(a);
    criaBancoConfiguracao(a.rest.first(), s.bancoUsuario, s.bancoSenha);
    out() << "Banco de configuração criado: " << a.rest.first() << '\n';
    return 0;
}

QString flagText(bool on) {
    return on ? QStringLiteral("ligado") : QStringLiteral("desligado");
}

int listSystems(Args a) {
    const QString location = takeOption(a.rest, QStringLiteral("--config-db"));
    if (location.isEmpty() || !a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("list-systems precisa de --config-db LOCAL"));
    }
    const AgentSettings s = loadSettings(a);
    if (const QString erro = GaranteDadosIni(s); !erro.isEmpty()) {
        throw ConfigError(erro);
    }

    db::FbConnection conexao;
    db::FbConnectParams params;
    params.location = location;
    params.user = s.bancoUsuario;
    params.password = s.bancoSenha;
    conexao.setParams(params);
    conexao.open();

    RegistroConfiguracao registro;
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
    conexao.close();

    out() << "\nMenu da bandeja:\n";
    for (const RegistroSistema& r : lista.visible()) {
        out() << QStringLiteral("  %1  [tag %2, ícone %3, %4]  %5\n")
                     .arg(r.DESCRICAO, -30)
                     .arg(r.CODIGO)
                     .arg(r.ICONE ? QString::number(*r.ICONE) : QStringLiteral("-"))
                     .arg(r.padrao == 1 ? QStringLiteral("INI do servidor")
                                        : QStringLiteral("dados.ini"))
                     .arg(r.PATH);
    }
    for (const char* item :
         {"-", "Iniciar Backup Geral", "Configurações", "Restaurar", "Verificar Atualizações",
          "Renviar Backup", "-", "Reiniciar Servidor", "-", "Sair"}) {
        out() << "  " << QString::fromUtf8(item) << '\n';
    }

    const auto all = lista.all();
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

int testConnection(const Args& a) {
    if (a.rest.size() != 1) {
        throw UsageError(QStringLiteral("test-connection precisa de ftp, sftp ou mysql"));
    }
    const QString tipo = a.rest.first();
    if (tipo != QLatin1String("ftp") && tipo != QLatin1String("sftp") &&
        tipo != QLatin1String("mysql")) {
        throw UsageError(QStringLiteral("test-connection: tipo desconhecido: %1").arg(tipo));
    }
    const AgentSettings s = loadSettings(a);
    const db::MySqlParams central = ParametrosCentral(s);
    if (tipo == QLatin1String("mysql")) {
        db::MySqlConnection conexao;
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

int backupSystem(Args a) {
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

int runScript(Args a) {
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

int restore(Args a) {
    PedidoRestauracao pedido;
    const bool comServidor = a.rest.contains(QStringLiteral("--servidor"));
    pedido.servidor = takeOption(a.rest, QStringLiteral("--servidor"));
    pedido.origem = takeOption(a.rest, QStringLiteral("--origem"));
    pedido.destino = takeOption(a.rest, QStringLiteral("--destino"));
    if (!a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("restore: argumento desconhecido: %1").arg(a.rest.first()));
    }
    const AgentSettings s = loadSettings(a);
    if (!comServidor) {
        pedido.servidor = RestauraBanco::ServidorPadrao(s.portaPadrao);
    }
    // The window's checks and texts; a refused field is a usage error.
    if (const auto recusa = RestauraBanco::Verifica(pedido)) {
        err() << RestauraBanco::TituloAtencao << ' ' << recusa->mensagem << '\n';
        return 2;
    }
    RestauraBanco restauracao;
    RestauraBanco::Saida saida;
    saida.adicionaLinha = [](const QString& linha) {
        out() << linha << '\n';
        out().flush();
    };
    if (restauracao.Restaura(pedido, s.senhaRestauracao, saida)) {
        err() << RestauraBanco::TextoSucesso << '\n';
        return 0;
    }
    err() << RestauraBanco::TituloErro << ' ' << RestauraBanco::TextoFalha << '\n'
          << restauracao.erro() << '\n';
    return 1;
}

// `status`: how the backups stand, from the state file the backup runs write
// (backup/BackupStatus.h judges it). For a monitor (Zabbix, Nagios, a systemd timer): exit 0
// only when every selected system has a recent good backup.
int status(Args a) {
    const bool json = a.rest.removeAll(QStringLiteral("--json")) > 0;
    if (!a.rest.isEmpty()) {
        throw UsageError(QStringLiteral("status aceita só --json"));
    }
    AgentSettings s;
    try {
        // No program-log line here: a monitor asks every few minutes.
        const QString exeDir = QCoreApplication::applicationDirPath();
        s = AgentSettings::load(AgentSettings::locate(a.config, exeDir), exeDir);
    } catch (const SettingsError& e) {
        err() << "backup-ov: " << QString::fromStdString(e.what()) << '\n';
        return 2;
    }
    const StatusBackups status = AvaliaArquivoDeEstado(
        EstadoBackups::caminho(s), s.idadeMaximaBackupHoras, QDateTime::currentDateTime());
    if (json) {
        out() << QJsonDocument(status.json).toJson(QJsonDocument::Indented);
    } else {
        out() << status.texto;
    }
    if (!status.falha.isEmpty()) {
        err() << "backup-ov: " << status.falha << '\n';
    }
    return status.ok ? 0 : 1;
}

// Why the agent runs without the tray, or empty when it may show itself there (a display
// to reach; the tray host is checked once the display is open).
QString motivoSemBandeja(bool headless) {
    if (headless) {
        return QStringLiteral("pedido com --headless.");
    }
#ifdef BACKUPOV_WITH_TRAY
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return QStringLiteral("nenhuma área de trabalho ($DISPLAY e $WAYLAND_DISPLAY vazios).");
    }
    return {};
#else
    return QStringLiteral("esta compilação não tem a bandeja (BACKUPOV_BUILD_GUI desligado).");
#endif
}

} // namespace

int main(int argc, char** argv) {
    // Replaced by the tray agent's own application object when that face is chosen.
    std::optional<AgentApplication> app;
    app.emplace(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Backup-OV"));
    QCoreApplication::setApplicationVersion(VersaoPrograma());

    QStringList args = QCoreApplication::arguments().mid(1);
    try {
        if (args.contains(QStringLiteral("--version"))) {
            out() << VersaoPrograma() << '\n';
            return 0;
        }
        if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
            out() << QString::fromUtf8(HelpText);
            return 0;
        }
        Args a;
        a.config = takeOption(args, QStringLiteral("--config"));
        const bool headless = args.removeAll(QStringLiteral("--headless")) > 0;
        if (args.isEmpty() || !isCommand(args.first())) {
            // The agent itself.
            // The only positional argument of the agent is "RESET" (its letter case matters
            // to the start-up sequence).
            if (args.size() > 1 ||
                (args.size() == 1 &&
                 args.first().compare(QLatin1String("RESET"), Qt::CaseInsensitive) != 0)) {
                throw UsageError(
                    args.first().startsWith(QLatin1String("--"))
                        ? QStringLiteral("opção desconhecida: %1").arg(args.first())
                        : QStringLiteral("comando desconhecido: %1").arg(args.first()));
            }
            const AgentSettings s = loadSettings(a);
            const QString motivo = motivoSemBandeja(headless);
#ifdef BACKUPOV_WITH_TRAY
            if (motivo.isEmpty()) {
                app.reset();
                return executaAgenteBandeja(s, args, argc, argv);
            }
#endif
            // The program folder (and the log in it) exists from here on.
            GaranteDadosIni(s);
            GravaLog(QStringLiteral("Backup-OV"), QStringLiteral("Agente sem bandeja: ") + motivo);
            return executaAgente(s, args);
        }
        a.command = args.takeFirst();
        a.rest = args;
        if (a.command == QLatin1String("create-config-db")) {
            return createConfigDb(a);
        }
        if (a.command == QLatin1String("list-systems")) {
            return listSystems(a);
        }
        if (a.command == QLatin1String("backup")) {
            return backupSystem(a);
        }
        if (a.command == QLatin1String("resend")) {
            if (a.rest.size() != 1) {
                throw UsageError(QStringLiteral("resend precisa de um ARQUIVO"));
            }
            return executaReenvio(loadSettings(a), a.rest.first());
        }
        if (a.command == QLatin1String("run-script")) {
            return runScript(a);
        }
        if (a.command == QLatin1String("update-db")) {
            if (!a.rest.isEmpty()) {
                throw UsageError(QStringLiteral("update-db não tem argumentos"));
            }
            return executaAtualizacaoBanco(loadSettings(a));
        }
        if (a.command == QLatin1String("restore")) {
            return restore(a);
        }
        if (a.command == QLatin1String("test-connection")) {
            return testConnection(a);
        }
        if (a.command == QLatin1String("status")) {
            return status(a);
        }
        throw UsageError(QStringLiteral("comando desconhecido: %1").arg(a.command));
    } catch (const UsageError& e) {
        err() << "backup-ov: " << QString::fromStdString(e.what()) << "\n(veja backup-ov --help)\n";
        return 2;
    } catch (const SettingsError& e) {
        // Without settings there is no program folder, so no program log either.
        err() << "backup-ov: " << QString::fromStdString(e.what()) << '\n';
        return 1;
    } catch (const std::exception& e) {
        const QString message = QString::fromStdString(e.what());
        GravaLog(QStringLiteral("Alerta de Erro!!"), message);
        err() << "backup-ov: " << message << '\n';
        return 1;
    }
}
