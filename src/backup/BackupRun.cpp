#include "backup/BackupRun.h"

#include "backup/AdicionaAoZip.h"
#include "backup/BackupNames.h"
#include "backup/BackupStatus.h"
#include "backup/UploadQueue.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "common/StopRequest.h"
#include "common/TransferSchedule.h"
#include "platform/ExecutaComSaida.h"
#include "platform/FileModes.h"
#include "platform/SingleInstanceLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <optional>

namespace backupov {

namespace {

const QString Inicio = QStringLiteral("***************** INICIO *****************");
const QString Fim = QStringLiteral("***************** FIM *****************");

QString aspas(const QString& texto) {
    return QLatin1Char('"') + texto + QLatin1Char('"');
}

QString flagTexto(bool valor) {
    return valor ? QStringLiteral("-1") : QStringLiteral("0");
}

QString tituloBackup(const Tdatabaseinfo& info) {
    return QStringLiteral("Realizando Backup do banco \" ") + info.nameSystem +
           QStringLiteral(" \"   Firebird.. \" ") + info.port + QStringLiteral(" \" , Aguarde...");
}

QString tituloRestauracao(const Tdatabaseinfo& info) {
    QString t = tituloBackup(info);
    t.replace(QStringLiteral("Realizando Backup do banco "),
              QStringLiteral("Realizando Restoure do banco "));
    return t;
}

void apaga(const QString& arquivo) {
    if (!arquivo.isEmpty()) {
        QFile::remove(arquivo);
    }
}

// A name that can be a file name in the program folder.
// gbak runs as the agent and writes the backup file (and the test restore, when it opens
// the file itself) with the agent's rights: what it creates is the agent's alone, whatever
// the agent's umask. (The server never reads these: gbak hands the data over itself.)
constexpr int MascaraGbak = 077;

constexpr qint64 MiB = 1024 * 1024;

bool nomeDeArquivoValido(const QString& nome) {
    return !nome.isEmpty() && !nome.contains(QLatin1Char('/')) && !nome.contains(QChar(0)) &&
           nome != QLatin1String(".") && nome != QLatin1String("..");
}

} // namespace

// A restore that fails on the backup's content (duplicate keys when an index is rebuilt,
// a constraint the rows break, a backup file gbak cannot read as a backup) is told by the
// engine's own messages, and so is one that fails around it. The Firebird status texts
// and gbak's messages below are fixed texts of the engine (isc_io_error and its
// io_*_err details, the operating system's errno text beside them, isc_network_error,
// net_read_err and net_write_err, att_shutdown and lost_db_connection, isc_login,
// no_priv, gbak's read and write errors on the backup file and its
// "free disk space exhausted"), and the texts of this
// program's own service attach and of the console runner. A failure with none of them is
// taken as the content's: that is the case the raw copy exists for.
bool FalhaForaDoConteudo(const QString& erro) {
    static const char* const marcas[] = {
        // Input/output and the file system.
        "I/O error",
        "Error while trying to",
        "No space left on device",
        "free disk space exhausted",
        "Disk quota exceeded",
        "File too large",
        "Read-only file system",
        "Permission denied",
        "Is a directory",
        "cannot open backup file",
        "unable to allocate memory",
        // The connection to the server.
        "Unable to complete network request",
        "Error reading data from the connection",
        "Error writing data to the connection",
        "connection shutdown",
        "Connection lost",
        "connection rejected",
        "Connection refused",
        "Connection reset",
        "Broken pipe",
        "shutdown",
        "user name and password are not defined",
        "no permission for",
        // This program's own texts: the service attach and a tool that could not run.
        "gerenciador de serviços",
        "Não foi possível iniciar",
        "não terminou em",
    };
    for (const char* marca : marcas) {
        if (erro.contains(QString::fromUtf8(marca), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// What one run carries from step to step.
struct BackupBanco::Execucao {
    Execucao(Tdatabaseinfo i, UsoCentral& c) : info(std::move(i)), central(c) {}

    Tdatabaseinfo info;
    // The run's use of the central connection.
    UsoCentral& central;
    int codigoSistema = 0;
    QDateTime quando;
    QString pastaBackup;
    QString baseName;
    QString fbk;
    QString gbak;
    bool ignoraChecksum = false;
    bool ignoraLimbo = false;
    bool coletaLixo = false;
    bool transportavel = false;
    bool detalhes = false;
    bool backupLocal = false;
    // Why the backup step failed; empty when it produced the backup file.
    QString falhaBackup;
    // The run log's size when the backup step began: its lines from there are the tools'
    // output, read with an error to tell its cause.
    qsizetype inicioEtapas = 0;
    // The packing of the backup file, started while the test restore runs.
    std::optional<std::future<bool>> compactacao;
    // The run's lock in the backup folder (NomeTravaExecucao), from the choice of its names
    // to its end.
    std::unique_ptr<platform::SingleInstanceLock> trava;
    // The base names of the killed runs whose files this run removed: never taken again by
    // this run, since the server may still be working on the files it opened for them (a
    // backup or a restore a killed agent left running).
    QStringList removidas;
    QString erroCompactacao;
    ResultadoBackup resultado;
};

QString NomeLogExecucao(const QString& nameSystem) {
    return QStringLiteral("log_") + nameSystem + QStringLiteral(".txt");
}

BackupBanco::BackupBanco(ContextoBackup contexto) : c_(std::move(contexto)) {}

void BackupBanco::linha(const QString& texto) {
    log_.append(texto);
    c_.andamento.andamentoLinha(texto);
}

void BackupBanco::linhas(int vazias) {
    for (int i = 0; i < vazias; ++i) {
        linha(QString());
    }
}

// Runs blocking work that produces output lines on a worker thread; each line reaches the
// run log on this thread, in order, while the work runs.
template <class F> void BackupBanco::comSaidaNoLog(F&& trabalho) {
    QObject contexto;
    auto paraOLog = [this, &contexto](const QString& l) {
        QMetaObject::invokeMethod(
            &contexto, [this, l] { linha(l); }, Qt::QueuedConnection);
    };
    std::exception_ptr erro;
    runPumping([&] {
        try {
            trabalho(paraOLog);
        } catch (...) {
            erro = std::current_exception();
        }
    });
    // Lines posted after the wait ended (or when the work ran in place).
    QCoreApplication::sendPostedEvents(&contexto);
    if (erro) {
        std::rethrow_exception(erro);
    }
}

ResultadoBackup BackupBanco::Inicial_Bkp(const QString& aBANCO_NOME, const QString& aSISTEMA,
                                         const QString& aBANCO, int codigoSistema) {
    // The central connection is this run's until it returns (see the header).
    UsoCentral central(c_.central);
    const auto fechaCentral = [&central] {
        if (central) {
            central.conexao().close();
        }
    };

    // The configuration database opened when it is closed.
    if (!c_.conexao.isOpen() && c_.ConectaBanco) {
        c_.ConectaBanco();
    }

    // The database's description, with the site's public address.
    Execucao e(Tdatabaseinfo(aBANCO, aSISTEMA, aBANCO_NOME, c_.settings), central);
    e.codigoSistema = codigoSistema;
    if (c_.ipExterno) {
        e.info.hostExterno = c_.ipExterno(c_.registro.text(QStringLiteral("PROXYSERVER")),
                                          c_.registro.integer(QStringLiteral("PROXYPORT")));
    }
    fechaCentral();
    e.info.VersaoDataBase = QStringLiteral("0");

    // A new progress window, its log empty.
    c_.andamento.andamentoFecha();
    c_.andamento.andamentoAbre();

    // The backup proper, under one error guard.
    log_.clear();

    // The reference date (and the entity's rename) from the central database.
    if (c_.referenciaEntidade) {
        c_.estado.defineDataReferencia(
            c_.referenciaEntidade(central, [this](const QString& l) { linha(l); }));
    } else {
        c_.estado.defineDataReferencia(QDateTime(Relogio::agora().date(), QTime(0, 0)));
    }

    // The tray hint names the system.
    c_.bandeja.dicaBandeja(QStringLiteral("Realizando Backup do ") + aspas(e.info.nameSystem));

    // The backup proper, under one error guard.

    // The busy flag from here to the end of the run (cleared also when an error leaves
    // it). The upload clears it earlier, on its way out.
    FlagLigada emAndamento(c_.estado.BackupEmAndamento);
    c_.estado.FalhaEnvio.desliga();
    fechaCentral();

    // The progress window hidden when the operator asked for that.
    if (c_.estado.AndamentoOculto) {
        c_.bandeja.mostrarAndamentoVisivel(true);
        c_.andamento.andamentoOculta();
    }

    // The connection check and the version query.
    e.resultado.alcancado = verificaConexao(e.info, codigoSistema);
    if (!e.resultado.alcancado) {
        linha(QStringLiteral("Não foi possivel conectar com o banco do ") + e.info.nameSystem);
        linhas(1);
        emAndamento.libera();
    } else {
        // The tray animation and the balloon of the start.
        c_.bandeja.animacaoBandeja(true);
        c_.avisos.balao(TituloInformacao,
                        QStringLiteral("Backup do Banco \" ") + e.info.nameSystem +
                            QStringLiteral(" \" iniciado as \" ") +
                            Relogio::agora().time().toString(QStringLiteral("HH:mm:ss")) +
                            QStringLiteral(" hs. \" "),
                        0, Avisos::Balao::Informacao);

        // The moment of the backup's name, and the progress window's caption.
        e.quando = Relogio::agora();
        c_.andamento.andamentoTitulo(tituloBackup(e.info));

        // The backup proper, under one error guard.
        try {
            executaBackup(e);
        } catch (const ParadaSolicitada& parada) {
            // The agent is closing: the run ends here, neither good nor corrupt; its files
            // go (what the server still writes is the next run's to sweep).
            linha(QStringLiteral("Backup interrompido: ") + QString::fromUtf8(parada.what()));
            e.resultado.erro = true;
            e.resultado.interrompido = true;
            e.resultado.falha = QString::fromUtf8(parada.what());
        } catch (const std::exception& erro) {
            linha(QStringLiteral("Ocorreu um erro inesperado. O backup não foi concluído."));
            linha(QStringLiteral("Informações da exceção:"));
            linha(QStringLiteral("  ") + QString::fromUtf8(erro.what()));
            e.resultado.erro = true;
        }
        if (e.compactacao) {
            // An error above left the packing running: it must end before its files go.
            runPumping([&] { e.compactacao->wait(); });
        }
        if (e.resultado.interrompido && !e.fbk.isEmpty()) {
            for (const QString& sufixo : {QString(), QStringLiteral(".FDB")}) {
                apaga(e.fbk + sufixo);
            }
            apaga(NomeTemporarioPacote(e.fbk + QStringLiteral(".zip")));
        }
    }

    // The end of the run: the agent's own record of it (and the archives it no longer
    // keeps), then the run log, which gets the removals' lines.
    RegistraExecucao(c_.settings, codigoSistema, aSISTEMA, e.resultado,
                     e.quando.isValid() ? e.quando : Relogio::agora(), e.backupLocal,
                     Relogio::agora(), [this](const QString& l) { linha(l); });
    enfileiraEnvio(e);
    // The run's lock goes with its end. After an unexpected error it stays, free, beside the
    // files the run left, and the next run removes them as a killed run's.
    if (e.trava) {
        if (e.resultado.erro) {
            e.trava->release();
        } else {
            e.trava->releaseAndRemove();
        }
    }
    salvaLog(e.info.nameSystem);
    c_.andamento.andamentoFecha();
    emAndamento.libera();
    c_.bandeja.animacaoBandeja(false);
    c_.bandeja.mostrarAndamentoVisivel(false);
    c_.bandeja.dicaBandeja(c_.dicaConectado);
    return e.resultado;
}

bool BackupBanco::verificaConexao(Tdatabaseinfo& info, int codigoSistema) {
    std::shared_ptr<db::FbClientLibrary> biblioteca;
    if (info.versaoFB == 3) {
        QString repositorio;
        try {
            if (c_.CaminhoRepositorio) {
                repositorio = c_.CaminhoRepositorio();
            }
        } catch (const std::exception&) {
            // Without the repository the system's client library is used.
        }
        biblioteca =
            repositorio.isEmpty()
                ? db::FbClientLibrary::system()
                : db::FbClientLibrary::loadOrSystem(
                      QDir(repositorio).filePath(QStringLiteral("PADRAO/FB3/libfbclient.so")));
    } else {
        biblioteca = db::FbClientLibrary::system();
    }

    struct Resposta {
        bool conectou = true;
        QString erroConexao;
        std::optional<QString> versao;
        QString erroVersao;
    };
    const QString sql = SqlVersaoBanco(codigoSistema);
    db::FbConnectParams p;
    // Both generations are checked on the server the backup will use.
    p.location = info.conexao();
    p.user = info.user;
    p.password = info.password;
    const bool consultaMesmoSemConexao = info.versaoFB == 3;
    const Resposta r = runPumping([&] {
        Resposta resposta;
        db::FbConnection conexao(biblioteca);
        conexao.setParams(p);
        try {
            conexao.open();
        } catch (const std::exception& erro) {
            resposta.conectou = false;
            resposta.erroConexao = QString::fromUtf8(erro.what());
        }
        if (resposta.conectou || consultaMesmoSemConexao) {
            try {
                if (sql.isEmpty()) {
                    throw std::runtime_error("sem consulta de versão para este sistema");
                }
                const db::SqlResult versao = conexao.query(sql);
                resposta.versao = versao.isEmpty()
                                      ? QString()
                                      : versao.value(0, QStringLiteral("versao")).toString();
            } catch (const std::exception& erro) {
                resposta.erroVersao = QString::fromUtf8(erro.what());
            }
        }
        conexao.close();
        return resposta;
    });

    if (!r.conectou) {
        linha(r.erroConexao);
    }
    if (r.versao) {
        info.VersaoDataBase = *r.versao;
    } else if (r.conectou || consultaMesmoSemConexao) {
        const QString texto = QStringLiteral("O Banco ") + QString::number(codigoSistema) +
                              QStringLiteral(" não possui configurações de versões.");
        linha(info.versaoFB == 3 ? texto + QLatin1Char('\r') + r.erroVersao : texto);
        linhas(1);
    }
    return r.conectou;
}

void BackupBanco::executaBackup(Execucao& e) {
    linha(QStringLiteral("Preparando para gerar o backup..."));
    linhas(1);

    e.ignoraChecksum = c_.registro.flag(QStringLiteral("CBIGNOCHEC"));
    e.ignoraLimbo = c_.registro.flag(QStringLiteral("CBIGNOLIMB"));
    e.coletaLixo = c_.registro.flag(QStringLiteral("CBRECOLIXO"));
    e.transportavel = c_.registro.flag(QStringLiteral("CBTRAN"));
    e.detalhes = c_.registro.flag(QStringLiteral("CBDETALHES"));
    e.backupLocal = c_.registro.flag(QStringLiteral("BACKUP_LOCAL"));

    // The backup folder is the database's: see the header.
    e.pastaBackup = e.info.simplePath + QStringLiteral("BKP");
    QString erroPasta;
    if (!platform::createFolderFor(e.pastaBackup, e.info.path, &erroPasta)) {
        throw std::runtime_error(QStringLiteral("Não foi possível criar a pasta de backup %1 (%2)")
                                     .arg(e.pastaBackup, erroPasta)
                                     .toStdString());
    }
    e.baseName = NomeBaseBackup(e.info.DescriptionDataBase, e.quando);
    e.fbk = QDir(e.pastaBackup).filePath(e.baseName + QStringLiteral(".FBK"));

    linha(QStringLiteral("  Ignorar checksum: ") + flagTexto(e.ignoraChecksum));
    linha(QStringLiteral("  Ignorar transações em limbo: ") + flagTexto(e.ignoraLimbo));
    linha(QStringLiteral("  Coletar lixo: ") + flagTexto(e.coletaLixo));
    linha(QStringLiteral("  Formato transportável: ") + flagTexto(e.transportavel));
    linha(QStringLiteral("  Verbose: ") + flagTexto(e.detalhes));
    linha(QStringLiteral("  Nome do servidor: ") + e.info.host);
    removeSobras(e);
    escolheNomeLivre(e);
    if (!verificaEspaco(e)) {
        return;
    }
    linhas(2);
    linha(Inicio);
    QCoreApplication::processEvents();
    linhas(1);

    e.inicioEtapas = log_.size();
    if (e.info.versaoFB == 3) {
        backupPorFerramenta(e);
    } else {
        backupPorServico(e);
    }
    verificaECompacta(e);
}

// A run that was killed leaves its files in the backup folder for ever: the backup file,
// the scratch database, the temporary pack (and libzip's temporary file beside it) and, in
// the corrupt-backup branch, the raw copy and its temporary pack. Removed here are only
// these exact names of this system's runs (its description or its database's file name,
// then the run's date and time), plain files directly in the folder (a link is not
// followed), and only those of a run that is provably gone: its lock is there and no one
// holds it. The lock is taken while they go, then removed too. A run that holds its lock
// is alive, whatever its program folder or account; a run without a lock ended (what it
// left, it kept) or is of an older version. An archive under its own name is whole (packed
// under a temporary name first) and never removed here: it may be a verified backup that
// has not arrived.
void BackupBanco::removeSobras(Execucao& e) {
    const QString data = QStringLiteral("(_\\d{1,2}_\\d{1,2}_\\d{4}__\\d{1,2}_\\d{1,2}_\\d{1,2})");
    const QString descricao = QRegularExpression::escape(e.info.DescriptionDataBase);
    const QString banco = QRegularExpression::escape(e.info.nameDataBase);
    const QString trava = QRegularExpression::escape(
        platform::SingleInstanceLock::safeFileName(NomeTravaExecucao(e.info.DescriptionDataBase))
            .chopped(5));
    // libzip writes an archive through a temporary file of its own beside it.
    const QString temporarioZip = QStringLiteral("\\.zip\\.compactando(?:\\.[A-Za-z0-9]{6})?");
    const QRegularExpression padroes[] = {
        QRegularExpression(QStringLiteral("^%1%2\\.FBK(?:\\.FDB)?$").arg(descricao, data)),
        QRegularExpression(QStringLiteral("^\\.%1%2\\.FBK%3$").arg(descricao, data, temporarioZip)),
        QRegularExpression(QStringLiteral("^%1%2\\.FDB$").arg(banco, data)),
        QRegularExpression(QStringLiteral("^\\.%1%2\\.FDB%3$").arg(banco, data, temporarioZip)),
        QRegularExpression(QStringLiteral("^%1%2\\.lock$").arg(trava, data)),
    };

    // This system's run files (plain files: no link, folder or device), by the run's date
    // and time.
    std::map<QString, QStringList> porExecucao;
    const QStringList nomes =
        QDir(e.pastaBackup)
            .entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                       QDir::Name);
    for (const QString& nome : nomes) {
        for (const QRegularExpression& padrao : padroes) {
            const QRegularExpressionMatch m = padrao.match(nome);
            if (m.hasMatch()) {
                porExecucao[m.captured(1)] << nome;
                break;
            }
        }
    }
    for (const auto& [quando, arquivos] : porExecucao) {
        platform::SingleInstanceLock daExecucao(
            e.pastaBackup, NomeTravaExecucao(e.info.DescriptionDataBase + quando));
        if (!daExecucao.acquireExisting()) {
            // Alive, ended, of an older version, or a lock that is not ours: kept.
            continue;
        }
        for (const QString& nome : arquivos) {
            if (nome.endsWith(QLatin1String(".lock"))) {
                continue;
            }
            const QString caminho = QDir(e.pastaBackup).filePath(nome);
            QString erro;
            if (platform::removeFileIn(e.pastaBackup, nome, &erro)) {
                linha(QStringLiteral("Removido arquivo deixado por uma execução anterior: ") +
                      caminho);
            } else {
                linha(QStringLiteral("Não foi possível remover o arquivo deixado por uma execução "
                                     "anterior: ") +
                      caminho + QStringLiteral(" (") + erro + QLatin1Char(')'));
            }
        }
        daExecucao.releaseAndRemove();
        e.removidas << e.info.DescriptionDataBase + quando;
    }
}

qint64 EspacoNecessarioBackup(qint64 tamanhoBanco) {
    return 3 * std::max<qint64>(tamanhoBanco, 0) + MiB;
}

// Checked after the files of killed runs are gone (their room counts as free) and before
// anything is written: a run that cannot finish for want of room does not start, rather
// than fill the disk half-way through the backup or the restore.
bool BackupBanco::verificaEspaco(Execucao& e) {
    const QFileInfo banco(e.info.path);
    if (!banco.isFile()) {
        // A database this agent cannot see (on another machine, or under an alias): its
        // size is unknown, and so is the room its server needs.
        linha(QStringLiteral("Não foi possível verificar o espaço livre: o arquivo do banco ") +
              e.info.path + QStringLiteral(" não está acessível daqui."));
        return true;
    }
    QStorageInfo disco(e.pastaBackup);
    disco.refresh();
    if (!disco.isValid() || !disco.isReady()) {
        linha(QStringLiteral("Não foi possível verificar o espaço livre em ") + e.pastaBackup +
              QLatin1Char('.'));
        return true;
    }
    const qint64 tamanho = banco.size();
    const qint64 necessario = EspacoNecessarioBackup(tamanho);
    const qint64 livre = disco.bytesAvailable();
    if (livre >= necessario) {
        return true;
    }
    const auto mb = [](qint64 bytes) { return QString::number((bytes + MiB - 1) / MiB); };
    const QString motivo = QStringLiteral("Espaço livre insuficiente em ") + e.pastaBackup +
                           QStringLiteral(": ") + mb(livre) +
                           QStringLiteral(" MB livres, são necessários ") + mb(necessario) +
                           QStringLiteral(" MB (o backup, a restauração de teste e o arquivo "
                                          "compactado de um banco de ") +
                           mb(tamanho) + QStringLiteral(" MB).");
    linhas(1);
    linha(motivo);
    linha(QStringLiteral("O backup não foi iniciado: libere espaço no disco da pasta de backup."));
    e.resultado.falha = QStringLiteral("espaço livre insuficiente na pasta de backup");
    GravaLog(QStringLiteral("Falha no Backup .."), e.baseName + QStringLiteral(": ") + motivo);
    c_.avisos.balao(TituloAviso,
                    QStringLiteral("Backup do Banco \" ") + e.info.nameSystem +
                        QStringLiteral(" \" não iniciado: ") + e.resultado.falha +
                        QStringLiteral(" (veja o log)."),
                    0, Avisos::Balao::Aviso);
    return false;
}

// Two runs of one system in the same second would share every name, and the second would
// write over the first's archive. The names keep the pattern the central server reads
// (description, then the date and time to the second): a run whose names are taken takes
// the next second whose names are all free. The run's lock is taken with its names, so two
// runs that start together (of two program folders or accounts) never share a second.
void BackupBanco::escolheNomeLivre(Execucao& e) {
    const QDir pasta(e.pastaBackup);
    const auto existe = [&](const QString& nome) {
        return QFileInfo(pasta.filePath(nome)).exists() ||
               QFileInfo(pasta.filePath(nome)).isSymLink();
    };
    // A name is taken by any file of a run of that second, or by its lock.
    const auto ocupado = [&](const QDateTime& quando) {
        const QString zip =
            NomeBaseBackup(e.info.DescriptionDataBase, quando) + QStringLiteral(".FBK.zip");
        const QString copiaZip =
            NomeCopiaBanco(e.info.nameDataBase, quando) + QStringLiteral(".zip");
        for (const QString& nome :
             {zip.chopped(4), zip.chopped(4) + QStringLiteral(".FDB"), zip,
              QFileInfo(NomeTemporarioPacote(zip)).fileName(), copiaZip.chopped(4), copiaZip,
              QFileInfo(NomeTemporarioPacote(copiaZip)).fileName()}) {
            if (existe(nome)) {
                return true;
            }
        }
        return false;
    };
    const auto travado = [&](const QDateTime& quando) {
        const QString base = NomeBaseBackup(e.info.DescriptionDataBase, quando);
        return e.removidas.contains(base) ||
               existe(platform::SingleInstanceLock::safeFileName(NomeTravaExecucao(base)));
    };
    const QString pedido = e.baseName;
    for (;;) {
        while (ocupado(e.quando) || travado(e.quando)) {
            e.quando = e.quando.addSecs(1);
        }
        e.baseName = NomeBaseBackup(e.info.DescriptionDataBase, e.quando);
        e.trava = std::make_unique<platform::SingleInstanceLock>(e.pastaBackup,
                                                                 NomeTravaExecucao(e.baseName));
        if (e.trava->acquire()) {
            // Taken: the names are this run's unless a run of the same second kept its files
            // meanwhile.
            if (!ocupado(e.quando)) {
                break;
            }
            e.trava->releaseAndRemove();
        } else if (!e.trava->alreadyExisted()) {
            // Without a lock the run's files are never taken as a killed run's: it goes on.
            linha(QStringLiteral("Não foi possível criar a trava desta execução (") +
                  e.trava->errorString() + QStringLiteral("); o backup continua sem ela."));
            e.trava.reset();
            break;
        }
        e.quando = e.quando.addSecs(1);
    }
    e.fbk = pasta.filePath(e.baseName + QStringLiteral(".FBK"));
    if (e.baseName != pedido) {
        linha(QStringLiteral("O nome ") + pedido + QStringLiteral(" já está em uso em ") +
              e.pastaBackup + QStringLiteral("; este backup será ") + e.baseName);
    }
}

QString BackupBanco::ferramentaGbak() {
    QStringList candidatos;
    candidatos << PastaUtilitarios(c_.settings.programFiles) + QStringLiteral("gbak3/gbak");
    candidatos << c_.settings.gbak;
    for (const QString& c : candidatos) {
        const QFileInfo f(c);
        if (f.isFile() && f.isExecutable()) {
            return c;
        }
    }
    linha(QStringLiteral(
        "GBAK Firebird 3.0 não encontrado no repositório nem na instalação padrão, verifique."));
    return candidatos.last();
}

void BackupBanco::backupPorFerramenta(Execucao& e) {
    e.gbak = ferramentaGbak();
    e.info.nameSystem = TabelaNomesSistema(e.info.nameSystem);

    ProgramaConsole p;
    p.programa = e.gbak;
    p.argumentos << QStringLiteral("-B") << QStringLiteral("-V");
    if (e.ignoraChecksum) {
        p.argumentos << QStringLiteral("-IG");
    }
    if (e.ignoraLimbo) {
        p.argumentos << QStringLiteral("-L");
    }
    if (e.coletaLixo) {
        p.argumentos << QStringLiteral("-G");
    }
    if (!e.transportavel) {
        p.argumentos << QStringLiteral("-NT");
    }
    p.argumentos << e.info.conexao() << e.fbk;
    // The credentials reach gbak through its environment, never its command line.
    p.ambiente = {{QStringLiteral("ISC_USER"), e.info.user},
                  {QStringLiteral("ISC_PASSWORD"), e.info.password}};
    p.mascara = MascaraGbak;

    const ResultadoConsole r = ExecutaComSaida(p, [this](const QString& l) { linha(l); });
    if (!r.sucesso()) {
        e.falhaBackup =
            r.fim == ResultadoConsole::Fim::Terminou
                ? QStringLiteral("O gbak terminou com o código %1: o backup não foi gerado.")
                      .arg(r.codigo)
                : r.erro;
        linha(e.falhaBackup);
    }
    linhas(1);
    linha(Fim);
}

void BackupBanco::backupPorServico(Execucao& e) {
    db::FbBackupOptions opcoes;
    opcoes.ignoreChecksums = e.ignoraChecksum;
    opcoes.ignoreLimbo = e.ignoraLimbo;
    opcoes.noGarbageCollection = e.coletaLixo;
    opcoes.nonTransportable = !e.transportavel;
    opcoes.verbose = e.detalhes;
    e.info.nameSystem = TabelaNomesSistema(e.info.nameSystem);

    const QString servidor = e.info.host;
    const QString usuario = e.info.user;
    const QString senha = e.info.password;
    const QString banco = e.info.path;
    const QString fbk = e.fbk;
    try {
        comSaidaNoLog([&](const auto& paraOLog) {
            db::FbServices servico;
            servico.attach(servidor, usuario, senha);
            servico.backup(banco, fbk, opcoes, paraOLog);
            servico.detach();
        });
    } catch (const ParadaSolicitada&) {
        throw;
    } catch (const std::exception& erro) {
        e.falhaBackup = QString::fromUtf8(erro.what());
        linha(e.falhaBackup);
    }
    linhas(1);
    linha(Fim);
}

bool BackupBanco::compacta(const QString& arquivoZip, const QString& arquivo) {
    QString erro;
    const bool ok = runPumping([&] { return TentaAdicionaAoZip(arquivoZip, arquivo, {}, &erro); });
    if (!ok) {
        linha(erro);
    }
    return ok;
}

void BackupBanco::verificaECompacta(Execucao& e) {
    QString erro;
    bool restaurou = false;
    const QString zip = e.fbk + QStringLiteral(".zip");
    const QString temporario = NomeTemporarioPacote(zip);
    if (!e.falhaBackup.isEmpty()) {
        // A backup that failed is never restored nor sent as good.
        erro = e.falhaBackup;
    } else {
        // The backup file is packed (under the temporary name) while the test restore reads
        // it; the archive takes its name only when the restore succeeds.
        const QString fbk = e.fbk;
        e.compactacao = std::async(std::launch::async, [temporario, fbk, &e] {
            return TentaAdicionaAoZip(temporario, fbk, {}, &e.erroCompactacao);
        });
        restaurou =
            e.info.versaoFB == 3 ? restauraPorFerramenta(e, erro) : restauraPorServico(e, erro);
    }

    if (!restaurou) {
        verificaParada();
        bool compactou = false;
        if (e.compactacao) {
            compactou = runPumping([&] { return e.compactacao->get(); });
            e.compactacao.reset();
        }
        const QString saida = log_.mid(e.inicioEtapas).join(QLatin1Char('\n'));
        if (FalhaForaDoConteudo(erro + QLatin1Char('\n') + saida)) {
            falhaForaDoConteudo(e, erro, !e.falhaBackup.isEmpty(), compactou);
            return;
        }
        apaga(temporario);
        ramoCorrompido(e, erro);
        return;
    }

    // The backup is good.
    linhas(2);
    linha(QStringLiteral("Backup restaurado com sucesso."));
    linhas(2);
    linha(QStringLiteral("Compactando Banco, Por Favor Aguarde..."));
    linhas(2);
    QCoreApplication::processEvents();
    bool compactou = runPumping([&] { return e.compactacao->get(); });
    e.compactacao.reset();
    verificaParada();
    if (!compactou) {
        linha(e.erroCompactacao);
        apaga(temporario);
    } else {
        compactou = daNomeAoPacote(temporario, zip);
    }
    e.resultado.restaurado = true;
    e.resultado.arquivo = zip;
    e.resultado.arquivoCriado = compactou;
    e.resultado.tamanho = compactou ? QFileInfo(zip).size() : -1;
    const bool tentou = envia(e, zip, e.baseName + QStringLiteral("_FBK.zip"), QStringLiteral("0"));
    apaga(e.fbk);
    apaga(e.fbk + QStringLiteral(".FDB"));
    limpaArquivo(e, zip, tentou);
}

bool BackupBanco::daNomeAoPacote(const QString& temporario, const QString& arquivoZip) {
    if (QFile::rename(temporario, arquivoZip)) {
        return true;
    }
    linha(QStringLiteral("Não foi possível dar ao arquivo compactado o nome ") + arquivoZip);
    apaga(temporario);
    return false;
}

bool BackupBanco::restauraPorFerramenta(Execucao& e, QString& erro) {
    ProgramaConsole p;
    p.programa = e.gbak;
    p.argumentos << QStringLiteral("-R") << QStringLiteral("-V") << e.fbk
                 << e.fbk + QStringLiteral(".FDB");
    p.ambiente = {{QStringLiteral("ISC_USER"), e.info.user},
                  {QStringLiteral("ISC_PASSWORD"), c_.settings.senhaRestauracao}};
    p.mascara = MascaraGbak;
    linhas(1);
    linha(Inicio);
    QCoreApplication::processEvents();
    linhas(1);
    const ResultadoConsole r = ExecutaComSaida(p, [this](const QString& l) { linha(l); });
    if (r.sucesso()) {
        return true;
    }
    erro =
        r.fim == ResultadoConsole::Fim::Terminou
            ? QStringLiteral("O gbak terminou com o código %1: o backup não pôde ser restaurado.")
                  .arg(r.codigo)
            : r.erro;
    return false;
}

bool BackupBanco::restauraPorServico(Execucao& e, QString& erro) {
    linha(QStringLiteral("Preparando para restaurar o backup..."));
    linhas(1);
    c_.andamento.andamentoTitulo(tituloRestauracao(e.info));

    db::FbRestoreOptions opcoes;
    opcoes.verbose = true;
    opcoes.create = true;
    opcoes.replace = true;
    const QString servidor = e.info.host;
    const QString usuario = e.info.user;
    const QString senha = e.info.password;
    const QString fbk = e.fbk;
    const QString destino = e.fbk + QStringLiteral(".FDB");

    linhas(1);
    linha(Inicio);
    QCoreApplication::processEvents();
    linhas(1);
    try {
        comSaidaNoLog([&](const auto& paraOLog) {
            db::FbServices servico;
            servico.attach(servidor, usuario, senha);
            servico.restore(fbk, destino, opcoes, paraOLog);
            servico.detach();
        });
        return true;
    } catch (const ParadaSolicitada&) {
        throw;
    } catch (const std::exception& falha) {
        erro = QString::fromUtf8(falha.what());
        return false;
    }
}

void BackupBanco::ramoCorrompido(Execucao& e, const QString& erro) {
    GravaLog(QStringLiteral("Erro ao Restaurar Banco .."), e.baseName);
    if (e.info.versaoFB == 3) {
        linha(erro);
        linha(QStringLiteral("  "));
    } else {
        linha(QStringLiteral("  "));
        linha(erro);
    }
    linha(QStringLiteral("Ocorreu um erro inesperado. O restore não foi concluído."));

    const QString logRestauracao = QDir(e.pastaBackup).filePath(NomeLogRestauracao);
    platform::saveFile(logRestauracao, log_.join(QStringLiteral("\r\n")).toUtf8(),
                       platform::ModoArquivoPrivado);
    e.resultado.corrompido = true;
    c_.andamento.andamentoTitulo(tituloBackup(e.info));

    for (int i = 0; i < 5; ++i) {
        linha(QStringLiteral("  "));
    }
    linha(QStringLiteral("Realizando cópia do banco original...Por Favor Aguarde"));
    const QString copia =
        QDir(e.pastaBackup).filePath(NomeCopiaBanco(e.info.nameDataBase, e.quando));
    if (!copiaBancoOriginal(e)) {
        semCopiaBruta(e, logRestauracao, copia);
        return;
    }

    linhas(2);
    linha(QStringLiteral("Compactando Banco, Por Favor Aguarde..."));
    linhas(2);
    const QString zip = copia + QStringLiteral(".zip");
    const QString temporario = NomeTemporarioPacote(zip);
    bool compactou = compacta(temporario, copia);
    if (QFileInfo::exists(logRestauracao)) {
        compactou = compacta(temporario, logRestauracao) && compactou;
        apaga(logRestauracao);
    }
    // Whole (both entries, or what could be packed), under its own name.
    compactou = QFileInfo::exists(temporario) && daNomeAoPacote(temporario, zip) && compactou;
    e.resultado.arquivo = zip;
    e.resultado.arquivoCriado = compactou && QFileInfo::exists(zip);
    e.resultado.tamanho = e.resultado.arquivoCriado ? QFileInfo(zip).size() : -1;

    e.info.nameSystem = TabelaNomesSistemaCorrompido(e.info.nameSystem);
    const bool tentou = envia(e, zip, e.baseName + QStringLiteral("_FDB.zip"), QStringLiteral("1"));

    apaga(e.fbk);
    apaga(e.fbk + QStringLiteral(".FDB"));
    apaga(copia);
    limpaArquivo(e, zip, tentou);
}

// The backup or its test restore could not run for a cause outside the database: no raw
// copy is made and nothing is sent. A backup that was made stays (packed when its archive
// was written) for the operator, who is told why it is not verified.
void BackupBanco::falhaForaDoConteudo(Execucao& e, const QString& erro, bool noBackup,
                                      bool compactou) {
    linhas(1);
    linha(erro);
    linha(noBackup ? QStringLiteral("O backup não foi gerado: falhou a gravação ou a conexão com "
                                    "o servidor, não o conteúdo do banco.")
                   : QStringLiteral("A restauração de teste não pôde ser executada: falhou a "
                                    "gravação ou a conexão com o servidor, não o conteúdo do "
                                    "backup."));
    e.resultado.falha = noBackup ? QStringLiteral("o backup não pôde ser gravado")
                                 : QStringLiteral("a restauração de teste não pôde ser executada");
    GravaLog(QStringLiteral("Falha no Backup .."), e.baseName + QStringLiteral(": ") + erro);

    const QString zip = e.fbk + QStringLiteral(".zip");
    const QString temporario = NomeTemporarioPacote(zip);
    apaga(e.fbk + QStringLiteral(".FDB"));
    if (noBackup) {
        // What the failed step left is no backup.
        apaga(e.fbk);
        apaga(temporario);
    } else {
        const bool inteiro =
            compactou && QFileInfo::exists(temporario) && daNomeAoPacote(temporario, zip);
        if (!inteiro) {
            apaga(temporario);
        }
        const QString mantido = inteiro ? zip : e.fbk;
        if (inteiro) {
            apaga(e.fbk);
        }
        linha(QStringLiteral("O backup foi mantido sem verificação em ") + mantido);
    }
    c_.avisos.balao(TituloAviso,
                    QStringLiteral("Backup do Banco \" ") + e.info.nameSystem +
                        QStringLiteral(" \" não concluído: ") + e.resultado.falha +
                        QStringLiteral(" (veja o log)."),
                    0, Avisos::Balao::Aviso);
}

// The backup did not restore and the database itself could not be copied: an archive
// would hold the restore's log alone, so nothing is packed or sent. The backup that did
// not restore stays beside its log for the operator; it is the only copy this run made.
void BackupBanco::semCopiaBruta(Execucao& e, const QString& logRestauracao, const QString& copia) {
    apaga(copia);
    apaga(e.fbk + QStringLiteral(".FDB"));
    e.resultado.falha =
        QStringLiteral("o backup não restaurou e a cópia do banco não pôde ser feita");
    linhas(1);
    linha(QStringLiteral("A cópia do banco original não pôde ser feita: nada foi compactado nem "
                         "enviado."));
    if (QFileInfo::exists(e.fbk)) {
        linha(QStringLiteral("O backup que não restaurou foi mantido em ") + e.fbk);
    }
    if (QFileInfo::exists(logRestauracao)) {
        linha(QStringLiteral("O log da restauração foi mantido em ") + logRestauracao);
    }
    GravaLog(QStringLiteral("Falha no Backup .."),
             e.baseName + QStringLiteral(": ") + e.resultado.falha);
    c_.avisos.balao(TituloAviso,
                    QStringLiteral("Backup do Banco \" ") + e.info.nameSystem +
                        QStringLiteral(" \" não concluído: ") + e.resultado.falha +
                        QStringLiteral(" (veja o log)."),
                    0, Avisos::Balao::Aviso);
}

bool BackupBanco::copiaBancoOriginal(Execucao& e) {
    const QString copia =
        QDir(e.pastaBackup).filePath(NomeCopiaBanco(e.info.nameDataBase, e.quando));
    db::FbConnectParams p;
    p.location = e.info.conexao();
    p.user = e.info.user;
    p.password = e.info.password;
    const QString original = e.info.path;

    // The file is copied while the database is locked for a physical backup, so the copy
    // is consistent although the server keeps working on the database (its changes go to
    // a delta file meanwhile).
    struct Copia {
        bool travou = false;
        QString erroTrava;
        bool copiou = false;
        QString erroCopia;
        QString erroDestrava;
    };
    const Copia r = runPumping([&] {
        Copia resultado;
        db::FbConnection conexao;
        conexao.setParams(p);
        try {
            conexao.open();
            conexao.execute(QStringLiteral("ALTER DATABASE BEGIN BACKUP"));
            resultado.travou = true;
        } catch (const std::exception& erro) {
            resultado.erroTrava = QString::fromUtf8(erro.what());
        }
        QFile::remove(copia);
        QFile origem(original);
        resultado.copiou = origem.copy(copia);
        if (!resultado.copiou) {
            resultado.erroCopia = origem.errorString();
        } else {
            // The copy takes the database's mode; it is the agent's, like the archive.
            resultado.copiou =
                platform::setMode(copia, platform::ModoArquivoPrivado, &resultado.erroCopia);
        }
        if (resultado.travou) {
            try {
                conexao.execute(QStringLiteral("ALTER DATABASE END BACKUP"));
            } catch (const std::exception& erro) {
                resultado.erroDestrava = QString::fromUtf8(erro.what());
            }
        }
        conexao.close();
        return resultado;
    });
    if (!r.travou) {
        linha(QStringLiteral("Não foi possível travar o banco para a cópia (") + r.erroTrava +
              QStringLiteral("); a cópia foi feita com o banco em uso."));
    }
    if (!r.copiou) {
        linha(QStringLiteral("Não foi possível copiar o banco original: ") + r.erroCopia);
        return false;
    }
    if (!r.erroDestrava.isEmpty()) {
        linha(QStringLiteral("Não foi possível destravar o banco após a cópia: ") + r.erroDestrava);
    }
    if (r.travou) {
        // A file copied under the lock carries the lock's mark; nbackup -F clears it so the
        // copy opens as it is.
        const QString nbackup = QStandardPaths::findExecutable(QStringLiteral("nbackup"));
        bool liberou = false;
        if (!nbackup.isEmpty()) {
            ProgramaConsole fix;
            fix.programa = nbackup;
            fix.argumentos << QStringLiteral("-F") << copia;
            fix.ambiente = {{QStringLiteral("ISC_USER"), e.info.user}};
            fix.limite = std::chrono::minutes(30);
            liberou = ExecutaComSaida(fix, [this](const QString& l) { linha(l); }).sucesso();
        }
        if (!liberou) {
            linha(QStringLiteral("A cópia foi feita com o banco travado: antes de usá-la, execute "
                                 "nbackup -F nela."));
        }
    }
    return true;
}

bool BackupBanco::envia(Execucao& e, const QString& arquivo, const QString& destino,
                        const QString& status) {
    if (c_.registro.integer(QStringLiteral("ENVIARVIAFTP")) != 1 || !c_.enviaBackup) {
        return false;
    }
    e.resultado.tentouEnviar = true;
    e.resultado.destino = destino;
    const QDateTime agora = Relogio::agora();
    if (status == QLatin1String("0") && c_.settings.janelaValeParaBackupDiario &&
        c_.estado.BackupAgendadoEmAndamento && !c_.settings.janelaEnvio.contem(agora.time())) {
        // The daily run's upload waits for the window: nothing is tried nor reported now.
        e.resultado.envioAdiado = true;
        e.resultado.erroEnvio =
            QStringLiteral("fora da janela de envio ") + c_.settings.janelaEnvio.texto();
        linha(QStringLiteral("Fora da janela de envio (%1): o arquivo será enviado quando ela "
                             "abrir.")
                  .arg(c_.settings.janelaEnvio.texto()));
        return true;
    }
    e.resultado.enviado = c_.enviaBackup(e.central, e.info, e.codigoSistema, arquivo, destino,
                                         status, [this](const QString& l) { linha(l); });
    e.resultado.erroEnvio = e.resultado.enviado ? QString() : e.info.erroEnvio;
    e.resultado.reportado = e.info.relatorioGravado;
    return true;
}

void BackupBanco::limpaArquivo(Execucao& e, const QString& zip, bool tentouEnviar) {
    if (e.backupLocal) {
        return;
    }
    if (tentouEnviar && !e.resultado.enviado && QFileInfo::exists(zip)) {
        // The only archive of this run did not reach the server: it stays for a resend.
        linha((e.resultado.envioAdiado
                   ? QStringLiteral("O arquivo foi mantido em ")
                   : QStringLiteral("O envio falhou: o arquivo foi mantido em ")) +
              zip);
        return;
    }
    apaga(zip);
}

void BackupBanco::enfileiraEnvio(Execucao& e) {
    const ResultadoBackup& r = e.resultado;
    if (!r.verificado() || !r.tentouEnviar || r.enviado || !QFileInfo::exists(r.arquivo)) {
        return;
    }
    EntradaFilaEnvio entrada;
    entrada.arquivo = QFileInfo(r.arquivo).absoluteFilePath();
    entrada.codigoSistema = e.codigoSistema;
    entrada.sistema = e.info.nameSystem;
    entrada.entidade = c_.registro.text(QStringLiteral("ENTIDADEFTP"));
    entrada.destino = r.destino;
    entrada.dataReferencia = c_.estado.DataReferencia();
    entrada.quando = e.quando;
    entrada.tamanho = r.tamanho;
    entrada.versaoBanco = e.info.VersaoDataBase;
    entrada.host = e.info.host;
    entrada.hostExterno = e.info.hostExterno;
    entrada.manterLocal = e.backupLocal;
    entrada.enfileirado = Relogio::agora();
    entrada.ultimoErro = r.erroEnvio;
    if (r.envioAdiado) {
        // Not tried: it goes as soon as the window opens.
        entrada.proximaTentativa = entrada.enfileirado;
    } else {
        entrada.tentativas = 1;
        entrada.proximaTentativa = ProximaTentativa(c_.settings, 1, entrada.enfileirado);
    }
    if (EnfileiraEnvio(CaminhoFilaEnvio(c_.settings), entrada)) {
        linha(QStringLiteral("O arquivo entrou na fila de envio; próxima tentativa a partir de ") +
              entrada.proximaTentativa.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) +
              QLatin1Char('.'));
    } else {
        linha(QStringLiteral("O arquivo não pôde entrar na fila de envio (veja o log do "
                             "programa); ele fica para um reenvio."));
    }
}

void BackupBanco::salvaLog(const QString& nameSystem) {
    if (!nomeDeArquivoValido(NomeLogExecucao(nameSystem))) {
        GravaLog(QStringLiteral("Log do backup"),
                 QStringLiteral(
                     "O log não foi salvo: o nome do sistema não serve como nome de arquivo: ") +
                     nameSystem);
        return;
    }
    const QString arquivo = c_.settings.programPath(NomeLogExecucao(nameSystem));
    // The earlier runs' logs move one number up (log_X.txt.1 is the previous run's).
    if (!RodaArquivo(arquivo, LogsExecucaoAntigos)) {
        GravaLog(QStringLiteral("Log do backup"),
                 QStringLiteral("Os logs anteriores de ") + arquivo +
                     QStringLiteral(" não puderam ser renomeados"));
    }
    QString erro;
    if (!platform::saveFile(arquivo, log_.join(QLatin1Char('\n')).toUtf8() + '\n',
                            platform::ModoArquivoPrivado, &erro)) {
        GravaLog(QStringLiteral("Log do backup"),
                 QStringLiteral("O log não foi salvo em ") + arquivo + QStringLiteral(": ") + erro);
    }
}

} // namespace backupov
