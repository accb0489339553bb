/*
 * Reads and updates the central MySQL database, always through runPumping, so the main thread
 * keeps handling events while a statement waits. Each operation opens the connection afresh and
 * closes it on the way out, through the FechaAoSair guard or the end of a UsoCentral.
 * GetConfigFTPGuardada wraps GetConfigFTP with a saved-file fallback. AtualizaEntidade and
 * DataReferenciaReenvio both read the central clock through RelogioCentral and fall back to
 * today's local date at 00:00. VerificaSolicitacao takes a UsoCentral, lets it go while the
 * requested backups run, then takes it again to mark them.
 */
#include "backup/CentralDatabase.h"

#include "common/Clock.h"
#include "common/CodificaSenha.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "transfer/TransferSettingsFile.h"

#include <QDate>
#include <QTime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace backupov {

namespace {

// Closes the connection when the scope ends, however it ends. Catches nothing.
class FechaAoSair {
public:
    // Holds only a reference, so the connection must outlive the guard; each caller declares the
    // guard after the connection it names.
    explicit FechaAoSair(db::MySqlConnection& conexao) : conexao_(conexao) {}
    ~FechaAoSair() { conexao_.close(); }
    FechaAoSair(const FechaAoSair&) = delete;
    FechaAoSair& operator=(const FechaAoSair&) = delete;

private:
    db::MySqlConnection& conexao_;
};

// "Close and reopen": every operation starts on a fresh connection.
void reabre(db::MySqlConnection& conexao, const db::MySqlParams& params) {
    // Closing first means open always starts a new session, whatever the previous operation left
    // behind.
    conexao.close();
    conexao.open(params);
}

// A column's value as text; NULL gives empty text.
QString texto(const db::SqlResult& r, int linha, const QString& coluna) {
    const QVariant& v = r.value(linha, coluna);
    return v.isNull() ? QString() : v.toString();
}

// The index of the first row whose ID is `id`, or -1.
int linhaDoId(const db::SqlResult& r, int id) {
    for (int i = 0; i < r.rowCount(); ++i) {
        const QVariant& v = r.value(i, QStringLiteral("ID"));
        bool ok = false;
        // The ok check matters: a text ID such as "abc" converts to 0 with ok false, so it never
        // matches id 0.
        if (!v.isNull() && v.toLongLong(&ok) == id && ok) {
            return i;
        }
    }
    return -1;
}

GrupoFtp preencheGrupo(const db::SqlResult& r, int id) {
    // The first row with that ID wins; later duplicates are ignored.
    const int i = linhaDoId(r, id);
    if (i < 0) {
        throw ConfigError(QStringLiteral("bkp_config: falta a linha ID %1").arg(id));
    }
    GrupoFtp g;
    const QVariant& passiva = r.value(i, QStringLiteral("conexaopassiva"));
    bool ok = false;
    // Passive mode only for a numeric 1; NULL, 0, 2 or non-numeric text all give false.
    g.conexaoPassiva = !passiva.isNull() && passiva.toLongLong(&ok) == 1 && ok;
    g.host = texto(r, i, QStringLiteral("servidorftp"));
    g.usuario = texto(r, i, QStringLiteral("usuarioftp"));
    g.senha = DecodificaSenha(texto(r, i, QStringLiteral("senhaftp")));
    g.porta = texto(r, i, QStringLiteral("porta_ftp"));
    g.caminho = texto(r, i, QStringLiteral("caminho"));
    g.hostSsh = texto(r, i, QStringLiteral("servidor_Sftp"));
    g.usuarioSsh = texto(r, i, QStringLiteral("user_Sftp"));
    g.portaSsh = texto(r, i, QStringLiteral("porta_Sftp"));
    // DecodificaSenha gives codes 0 to 255 only: one byte each.
    g.chavePrivada = DecodificaSenha(texto(r, i, QStringLiteral("chave_privada"))).toLatin1();
    return g;
}

// A MySQL identifier in backticks, a backtick inside doubled.
QString identificadorMySql(const QString& nome) {
    QString s = nome;
    // Identifiers cannot be bound parameters, so the name is quoted instead: a`b becomes `a``b`,
    // and a backtick in it cannot end the quote.
    s.replace(QLatin1Char('`'), QStringLiteral("``"));
    return QLatin1Char('`') + s + QLatin1Char('`');
}

// The zero of the original's date-time type (30 Dec 1899): the central clock counts only
// when it is later.
const QDateTime& zeroDataHora() {
    // A function-local static, built once on first use, so every call returns the same object.
    static const QDateTime zero(QDate(1899, 12, 30), QTime(0, 0));
    return zero;
}

// Rethrowing is the only way to reach what() through an exception_ptr; anything not derived from
// std::exception gets the fixed text.
QString mensagemDe(std::exception_ptr erro) {
    try {
        std::rethrow_exception(erro);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Erro desconhecido");
    }
}

} // namespace

db::MySqlParams ParametrosCentral(const AgentSettings& settings) {
    db::MySqlParams p;
    p.host = settings.centralServidor;
    p.port = settings.centralPorta;
    p.database = settings.centralBanco;
    p.user = settings.centralUsuario;
    p.password = settings.centralSenha;
    // The timeout is fixed here and not read from the settings.
    p.connectTimeoutSeconds = 60;
    return p;
}

// ---- GetConfigFTP -------------------------------------------------------------------------

ConfigFtp GetConfigFTP(db::MySqlConnection& conexao, const db::MySqlParams& params) {
    // Nothing is caught; the guard only closes the connection on the way out (also when
    // an error leaves: no connection stays open between operations).
    const FechaAoSair fecha(conexao);
    const db::SqlResult r = runPumping([&conexao, &params] {
        reabre(conexao, params);
        return conexao.query(QStringLiteral("select *") + QStringLiteral("\r\n") +
                             QStringLiteral("from bkp_config"));
    });
    ConfigFtp config;
    // A missing row 2 throws ConfigError before row 1 is looked at; either way no partial config
    // is returned.
    config.arquivos = preencheGrupo(r, 2);
    config.banco = preencheGrupo(r, 1);
    return config;
}

ConfigFtp GetConfigFTPGuardada(db::MySqlConnection& conexao, const db::MySqlParams& params,
                               const QString& arquivoGuardado,
                               const std::function<void(const QString&)>& aviso) {
    ConfigFtp config;
    try {
        config = GetConfigFTP(conexao, params);
    } catch (const db::DbError& e) {
        const std::optional<ConfigFtpGuardada> guardada = LeConfigFtp(arquivoGuardado);
        if (!guardada) {
            throw db::DbError(QStringLiteral("sem configurações de transferência: o banco central "
                                             "não respondeu e nenhuma foi lida antes (%1)")
                                  .arg(e.message()));
        }
        if (aviso) {
            aviso(QStringLiteral("Banco central inacessível (%1): usadas as configurações de "
                                 "transferência lidas em %2.")
                      .arg(e.message(),
                           guardada->lidaEm.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"))));
        }
        // The saved settings are returned without being written back, so lidaEm keeps the time of
        // the last successful read.
        return guardada->config;
    }
    // Runs only after a successful read; a failed save is reported through aviso and the settings
    // just read are still returned.
    try {
        GravaConfigFtp(arquivoGuardado, config, QDateTime::currentDateTime());
    } catch (const std::exception& e) {
        if (aviso) {
            aviso(QString::fromUtf8(e.what()));
        }
    }
    return config;
}

// ---- The central clock: AtualizaEntidade and the resend's reference date -----------------

QDateTime RelogioCentral(db::MySqlConnection& conexao) {
    const db::SqlResult r =
        runPumping([&conexao] { return conexao.query(QStringLiteral("select now()")); });
    // An empty answer, or one with no columns, gives an invalid QDateTime, which both callers
    // treat as no clock.
    return r.rowCount() > 0 && r.columnCount() > 0 ? r.value(0, 0).toDateTime() : QDateTime();
}

QDateTime DataReferenciaReenvio(UsoCentral& central) {
    db::MySqlConnection& mysql = central.conexao();
    const db::MySqlParams& params = central.params();
    const FechaAoSair fecha(mysql);
    // The reopen is outside the try: a connection error reaches the caller instead of falling back
    // to the local date.
    runPumping([&mysql, &params] { reabre(mysql, params); });
    QDateTime agora;
    try {
        agora = RelogioCentral(mysql);
    } catch (const std::exception& e) {
        GravaLog(QStringLiteral("Renviar Backup"),
                 QStringLiteral("O relógio do servidor central não respondeu (%1): a data de "
                                "referência é a local.")
                     .arg(QString::fromUtf8(e.what())));
    }
    // Example: a clock reading of 1899-12-30 fails year > 1899, so the result is today's local
    // date at 00:00.
    return agora.isValid() && agora.date().year() > 1899
               ? agora
               : QDateTime(Relogio::agora().date(), QTime(0, 0));
}

// ---- AtualizaEntidade ---------------------------------------------------------------------

QDateTime AtualizaEntidade(ContextoEntidade& contexto) {
    // The fallback is today's date at midnight, not the current local time.
    const auto dataLocal = [] { return QDateTime(Relogio::agora().date(), QTime(0, 0)); };
    const auto registraErro = [&contexto](std::exception_ptr erro) {
        if (contexto.log) {
            contexto.log(mensagemDe(erro));
        }
    };

    // A use that was not obtained skips every step, including the rename, and gives the local
    // date.
    if (!contexto.central) {
        if (contexto.log) {
            contexto.log(QStringLiteral(
                "A conexão com o servidor central está em uso: a data de referência é a local."));
        }
        return dataLocal();
    }
    db::MySqlConnection& central = contexto.central.conexao();
    const db::MySqlParams& params = contexto.central.params();
    const FechaAoSair fecha(central);
    QDateTime resultado;
    bool falhou = false;

    try {
        // 1. The central clock.
        runPumping([&central, &params] { reabre(central, params); });
        const QDateTime valor = RelogioCentral(central);
        // A clock no later than 1899-12-30 00:00 gives the local date, but the rename steps still
        // run.
        resultado = valor.isValid() && valor > zeroDataHora() ? valor : dataLocal();

        // 2. The renames.
        const QString sqlRenomeacoes = QStringLiteral("select id, ent_ant,ent_nova from ") +
                                       identificadorMySql(params.database) +
                                       QStringLiteral(".ent_temp  group by id, ent_ant,ent_nova");
        const db::SqlResult renomeacoes =
            runPumping([&central, &sqlRenomeacoes] { return central.query(sqlRenomeacoes); });

        // 3. The rename, then the configuration record reopened in any case.
        if (!renomeacoes.isEmpty()) {
            std::exception_ptr erroRenomeacao;
            try {
                const QString entidade = contexto.registro.text(QStringLiteral("ENTIDADEFTP"));
                std::optional<int> linha;
                for (int i = 0; i < renomeacoes.rowCount(); ++i) {
                    // Exact comparison with no trimming; the first matching row is used even when
                    // later rows also match.
                    if (texto(renomeacoes, i, QStringLiteral("ent_ant")) == entidade) {
                        linha = i;
                        break;
                    }
                }
                if (linha) {
                    const QString entAnt = texto(renomeacoes, *linha, QStringLiteral("ent_ant"));
                    const QString entNova = texto(renomeacoes, *linha, QStringLiteral("ent_nova"));
                    // A row that maps the entity to itself changes nothing, though the record is
                    // still reopened below.
                    if (entNova != entidade) {
                        contexto.registro.close();
                        db::FbConnection& local = contexto.local;
                        // Both updates run in one pumped call, local first: if the central update
                        // throws, the local ENTIDADEFTP has already changed.
                        runPumping([&local, &central, &entAnt, &entNova] {
                            if (!local.isOpen()) {
                                local.open();
                            }
                            local.execute(
                                QStringLiteral("UPDATE CONFIGURACOES SET ENTIDADEFTP = ?"),
                                {entNova});
                            central.execute(QStringLiteral("update bkp_entidades set entidade = "
                                                           "? where entidade = ?"),
                                            {entNova, entAnt});
                        });
                    }
                }
            } catch (...) {
                // The error is kept rather than rethrown so that the reopen below still runs.
                erroRenomeacao = std::current_exception();
            }
            // The record is reopened also after a failed rename, so the agent is never
            // left with it closed; the rename's error is logged first.
            if (erroRenomeacao) {
                registraErro(erroRenomeacao);
                falhou = true;
            }
            db::FbConnection& local = contexto.local;
            // Opens the configuration database only when needed, so the record can be reopened
            // even if the rename never ran or failed before opening it.
            if (!local.isOpen()) {
                runPumping([&local] { local.open(); });
            }
            // An error here falls to the outer catch and gives the local date.
            contexto.registro.open(local);
        }
    } catch (...) {
        registraErro(std::current_exception());
        falhou = true;
    }

    // Any failure gives the local date, even when the clock was read first: a good clock followed
    // by a failed rename still returns today at 00:00.
    return falhou ? dataLocal() : resultado;
}

// ---- VerificaSolicitacao ------------------------------------------------------------------

bool VerificaSolicitacao(ConexaoCentral& central, const QString& entidade,
                         const ListaSistemas& sistemas,
                         const std::function<void(const RegistroSistema&)>& executaBackup) {
    // Held in an optional so the use can be released and taken again within the same scope.
    std::optional<UsoCentral> uso;
    uso.emplace(central);
    // Another use holds the connection: nothing is read or marked, and the caller learns the poll
    // did not run.
    if (!*uso) {
        return false;
    }
    try {
        std::vector<SolicitacaoBackup> solicitacoes;
        const QString entidadeAparada = entidade.trimmed();
        db::MySqlConnection& conexao = uso->conexao();
        const db::MySqlParams& params = uso->params();
        runPumping([&conexao, &params, &entidadeAparada, &solicitacoes] {
            conexao.open(params);
            const db::SqlResult r =
                conexao.query(QStringLiteral("select bkp_id, bkp_codsis from app_bkp where "
                                             "bkp_entidade = ? and bkp_recebido = 0 and "
                                             "bkp_cancelado = 0"),
                              {entidadeAparada});
            // No ok check: a NULL or non-numeric bkp_id or bkp_codsis becomes 0.
            for (int i = 0; i < r.rowCount(); ++i) {
                SolicitacaoBackup s;
                s.id = r.value(i, QStringLiteral("bkp_id")).toLongLong();
                s.codigoSistema = r.value(i, QStringLiteral("bkp_codsis")).toInt();
                solicitacoes.push_back(s);
            }
            // All requests read are marked received in the same pumped call, before any backup
            // runs.
            for (const SolicitacaoBackup& s : solicitacoes) {
                conexao.execute(QStringLiteral("update app_bkp set bkp_recebido = 1, "
                                               "bkp_hrrecebimento = now() where bkp_id = ?"),
                                {s.id});
            }
            conexao.close();
        });

        // No connection is held across the backups: each run takes it for itself. An
        // exception from a backup ends the poll like a database error: the requests stay
        // picked up, none is marked processed.
        uso.reset();
        for (const SolicitacaoBackup& s : solicitacoes) {
            std::optional<RegistroSistema> registro;
            // A request whose code matches no visible record runs nothing, but it is still marked
            // processed below.
            for (const RegistroSistema& r : sistemas.visible()) {
                if (r.CODIGO == s.codigoSistema) {
                    registro = r;
                    break;
                }
            }
            if (registro && executaBackup) {
                executaBackup(*registro);
            }
        }

        // Free again: whatever ran in the backups' waits has ended before they did.
        uso.emplace(central);
        // This logic_error is caught below and logged like a connection failure.
        if (!*uso) {
            throw std::logic_error("a conexão central continua em uso");
        }
        db::MySqlConnection& marcacao = uso->conexao();
        // params still refers into central, not into the released use, so it stays valid here.
        runPumping([&marcacao, &params, &solicitacoes] {
            marcacao.open(params);
            for (const SolicitacaoBackup& s : solicitacoes) {
                if (s.cancelado) {
                    marcacao.execute(
                        QStringLiteral("update app_bkp set bkp_cancelado = 1 where bkp_id = ?"),
                        {s.id});
                } else {
                    marcacao.execute(QStringLiteral("update app_bkp set bkp_enviado = 1, "
                                                    "bkp_cancelado = 0 where bkp_id = ?"),
                                     {s.id});
                }
            }
        });
    } catch (...) {
        // Only the time is logged; the exception's own text is dropped.
        GravaLog(QStringLiteral("Erro ao conectar com o servidor MYSQL!"),
                 QLatin1Char('\'') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                     QLatin1Char('\''));
    }
    // True whenever the use was obtained, even after an error: it means the poll ran, not that it
    // succeeded.
    return true;
}

} // namespace backupov
