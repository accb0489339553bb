/*
 * Runs the gbak tool against a database and turns its console output into the lines a view shows,
 * then judges the outcome. CaptureConsoleOutput reads byte chunks from the process;
 * DecodificadorSaida turns them into text while holding back a UTF-8 sequence cut at a chunk's
 * end; SaidaBackup splits that text into complete lines, keeps the unfinished tail and remembers
 * the last three non-blank lines for the verdict. BackupSeguranca::Executa drives the whole run
 * and the view, and CopiaSegurancaServicos is a separate path through the Firebird services API.
 */
#include "updater/SafetyBackup.h"

#include "common/ProgramLog.h"
#include "db/DatabaseLocation.h"
#include "db/FirebirdClient.h"
#include "platform/ExecutaComSaida.h"
#include "platform/FileModes.h"
#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <sys/stat.h>
#include <utility>

namespace backupov {

namespace {

QString hhmmss(const QTime& t) {
    return t.toString(QStringLiteral("hh:mm:ss"));
}

// Elapsed time as hh:mm:ss (hours past 24 keep counting, as a duration).
QString duracao(qint64 segundos) {
    // A negative span, when agora is before the start, shows as 00:00:00. Hours are not wrapped:
    // 3725 s gives 01:02:05 and 90061 s gives 25:01:01.
    if (segundos < 0) {
        segundos = 0;
    }
    return QStringLiteral("%1:%2:%3")
        .arg(segundos / 3600, 2, 10, QLatin1Char('0'))
        .arg((segundos / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(segundos % 60, 2, 10, QLatin1Char('0'));
}

bool quebra(QChar c) {
    return c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

} // namespace

// ---- SaidaBackup ---------------------------------------------------------------------------

SaidaBackup::SaidaBackup(const QDateTime& inicio) : TempoInicio_(inicio) {}

// The banner goes through registra, so it counts among the last three lines until three non-blank
// tool lines push it out.
QStringList SaidaBackup::IniciaSaida(const QTime& agora) {
    return registra({QStringLiteral("Rotina de Back-up iniciada, hora atual: ") + hhmmss(agora) +
                         QLatin1Char('.'),
                     QString()});
}

// Always returns at least one element, and a trailing break adds an empty last line: "a\r\nb\rc\n"
// gives "a", "b", "c", "".
QStringList LinhasDaSaida(const QString& texto) {
    QStringList linhas;
    QString atual;
    for (qsizetype i = 0; i < texto.size(); ++i) {
        const QChar c = texto.at(i);
        if (!quebra(c)) {
            atual.append(c);
            continue;
        }
        linhas << atual;
        atual.clear();
        if (c == QLatin1Char('\r') && i + 1 < texto.size() &&
            texto.at(i + 1) == QLatin1Char('\n')) {
            ++i;
        }
    }
    linhas << atual;
    return linhas;
}

// Example: an empty buffer plus "ab\ncd" shows "ab" and keeps "cd". The next chunk "e\r\nf" makes
// the buffer "cde\r\nf"; the last break is the LF, so "cde" is shown and "f" waits. A buffer with
// no break at all is shown whole and emptied.
QStringList SaidaBackup::MostraSaida(const QString& pedaco) {
    TextoLinha_.append(pedaco);
    qsizetype ultima = TextoLinha_.size() - 1;
    while (ultima >= 0 && !quebra(TextoLinha_.at(ultima))) {
        --ultima;
    }
    QString mostrar;
    if (ultima < 0) {
        mostrar = TextoLinha_;
        TextoLinha_.clear();
    } else {
        mostrar = TextoLinha_.left(ultima);
        // A CR LF pair is one break: the CR before the last LF belongs to it.
        if (TextoLinha_.at(ultima) == QLatin1Char('\n') && mostrar.endsWith(QLatin1Char('\r'))) {
            mostrar.chop(1);
        }
        TextoLinha_ = TextoLinha_.mid(ultima + 1);
    }
    return registra(LinhasDaSaida(mostrar));
}

// Empties the waiting text before splitting it, so a second call returns an empty list.
QStringList SaidaBackup::Restante() {
    if (TextoLinha_.isEmpty()) {
        return {};
    }
    const QString resto = std::exchange(TextoLinha_, QString());
    return registra(LinhasDaSaida(resto));
}

// Blank lines are shown but never kept, and only the three newest non-blank ones survive; the
// lines are returned unchanged so callers can pass the result straight on.
QStringList SaidaBackup::registra(QStringList linhas) {
    for (const QString& l : linhas) {
        if (!l.trimmed().isEmpty()) {
            ultimas_ << l;
            if (ultimas_.size() > 3) {
                ultimas_.removeFirst();
            }
        }
    }
    return linhas;
}

// Newest first with no separator: kept lines "a", "b", "c" give "CBA".
QString SaidaBackup::UltimasLinhas() const {
    QString junto;
    for (qsizetype i = ultimas_.size() - 1; i >= 0; --i) {
        junto += ultimas_.at(i).trimmed().toUpper();
    }
    return junto.remove(QStringLiteral("\r\n"));
}

// Upper-casing in UltimasLinhas makes the match case-insensitive against the upper-case phrase.
bool SaidaBackup::FraseEncontrada() const {
    return UltimasLinhas().contains(QLatin1String(FraseSucesso));
}

QString SaidaBackup::LinhaHora(const QDateTime& agora) const {
    return QStringLiteral("Hora atual: ") + hhmmss(agora.time()) +
           QStringLiteral(", tempo gasto: ") + duracao(TempoInicio_.secsTo(agora)) +
           QLatin1Char('.');
}

// ---- DecodificadorSaida --------------------------------------------------------------------

QString DecodificadorSaida::decodifica(const QByteArray& bytes) {
    // The held bytes from the last call go in front. Scanning back, continuation bytes are skipped
    // until a lead byte is found; if its sequence is longer than the bytes from it to the end,
    // those bytes wait. For a chunk ending E2 82, the E2 is found at volta 2 and needs 3, so both
    // bytes wait. A complete E2 82 AC, or an ASCII last byte, holds nothing back.
    QByteArray dados = pendente_ + bytes;
    pendente_.clear();
    // Look back over at most three bytes for the lead byte of a sequence that the chunk
    // cut short.
    const qsizetype n = dados.size();
    for (qsizetype volta = 1; volta <= 3 && volta <= n; ++volta) {
        const auto c = static_cast<unsigned char>(dados.at(n - volta));
        if ((c & 0xC0) == 0x80) {
            continue; // a continuation byte: keep looking for its lead
        }
        qsizetype tamanho = 0;
        if ((c & 0xE0) == 0xC0) {
            tamanho = 2;
        } else if ((c & 0xF0) == 0xE0) {
            tamanho = 3;
        } else if ((c & 0xF8) == 0xF0) {
            tamanho = 4;
        }
        if (tamanho > volta) {
            pendente_ = dados.right(volta);
            dados.chop(volta);
        }
        break;
    }
    return TextoDoConsole(dados);
}

// Whatever was held, even an unfinished sequence, is decoded as it stands; an empty result means
// nothing was held.
QString DecodificadorSaida::termina() {
    const QByteArray resto = std::exchange(pendente_, QByteArray());
    return TextoDoConsole(resto);
}

// ---- CaptureConsoleOutput ------------------------------------------------------------------

ResultadoCaptura CaptureConsoleOutput(const QString& programa, const QStringList& argumentos,
                                      const QList<std::pair<QString, QString>>& ambiente,
                                      const std::function<void(const QByteArray&)>& aoLer) {
    // A QEventLoop needs a QCoreApplication; without one the result says so and iniciou stays
    // false.
    ResultadoCaptura r;
    if (QCoreApplication::instance() == nullptr) {
        r.erro = QStringLiteral("Não foi possível iniciar %1: sem laço de eventos").arg(programa);
        return r;
    }
    QProcess processo;
    platform::preparaProcessoFilho(processo);
    processo.setProgram(programa);
    processo.setArguments(argumentos);
    // The tool runs in its own folder, the absolute folder of programa.
    processo.setWorkingDirectory(QFileInfo(programa).absolutePath());
    processo.setProcessChannelMode(QProcess::MergedChannels);
    processo.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [nome, valor] : ambiente) {
        env.insert(nome, valor);
    }
    processo.setProcessEnvironment(env);
    // What the tool creates (the backup file) is its owner's alone.
    processo.setChildProcessModifier([] { ::umask(077); });

    QEventLoop laco;
    const auto le = [&] {
        // Drains the buffer in reads of at most TamanhoLeitura bytes, so aoLer never gets a chunk
        // longer than 255 bytes.
        while (processo.bytesAvailable() > 0) {
            const QByteArray pedaco = processo.read(SaidaBackup::TamanhoLeitura);
            if (pedaco.isEmpty()) {
                break;
            }
            aoLer(pedaco);
        }
    };
    // The loop is the connections' context object, so they end with it when the function returns.
    QObject::connect(&processo, &QProcess::readyRead, &laco, le);
    QObject::connect(&processo, &QProcess::finished, &laco, [&] { laco.quit(); });
    QObject::connect(&processo, &QProcess::errorOccurred, &laco, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            laco.quit();
        }
    });
    processo.start();
    // A start failure seen right away returns at once, with iniciou still false.
    if (processo.state() == QProcess::NotRunning && processo.error() == QProcess::FailedToStart) {
        r.erro =
            QStringLiteral("Não foi possível iniciar %1: %2").arg(programa, processo.errorString());
        return r;
    }
    r.iniciou = true;
    // The loop runs only while the process is running; finished, or a failure to start, quits it.
    if (processo.state() != QProcess::NotRunning) {
        laco.exec();
    }
    if (processo.state() != QProcess::NotRunning) {
        // The loop ended early (the application is exiting): the tool does not outlive us.
        processo.kill();
        processo.waitForFinished(5000);
    }
    // A failure to start reported only while the loop ran is treated like one seen right away, and
    // iniciou goes back to false.
    if (processo.error() == QProcess::FailedToStart) {
        r.iniciou = false;
        r.erro =
            QStringLiteral("Não foi possível iniciar %1: %2").arg(programa, processo.errorString());
        return r;
    }
    // Bytes that arrived with the end of the process and had no readyRead handled are read here,
    // so the output's tail reaches aoLer.
    le();
    r.terminou = processo.exitStatus() == QProcess::NormalExit;
    // A crash or kill leaves codigo at −1, so sucesso() is false whatever the exit code would have
    // been.
    r.codigo = r.terminou ? processo.exitCode() : -1;
    if (!r.terminou) {
        r.erro = QStringLiteral("%1 terminou de forma anormal").arg(programa);
    }
    return r;
}

// ---- CopiaSegurancaServicos ----------------------------------------------------------------

void CopiaSegurancaServicos(const QString& banco, const QString& alvo, const QString& usuario,
                            const QString& senha) {
    // The location is split into its server string and the path on that server; the server itself
    // reads the database and writes alvo, with default backup options.
    const db::DatabaseLocation local = db::DatabaseLocation::parse(banco);
    db::FbServices servicos;
    servicos.attach(local.serverString(), usuario, senha);
    servicos.backup(local.path, alvo, db::FbBackupOptions{});
    servicos.detach();
}

// ---- BackupSeguranca -----------------------------------------------------------------------

BackupSeguranca::BackupSeguranca(QString pastaUtilitarios, QString senhaAdministrador,
                                 BaixaArquivo baixa, MostraMensagem mensagem,
                                 VisaoBackupSeguranca& visao)
    : pastaUtilitarios_(std::move(pastaUtilitarios)),
      senhaAdministrador_(std::move(senhaAdministrador)), baixa_(std::move(baixa)),
      mensagem_(std::move(mensagem)), visao_(visao) {
    // A separator is appended so the concatenations in ComandoGbak and ArquivoMensagens form
    // paths; an empty folder stays empty, leaving both paths relative.
    if (!pastaUtilitarios_.isEmpty() && !pastaUtilitarios_.endsWith(QLatin1Char('/'))) {
        pastaUtilitarios_ += QLatin1Char('/');
    }
}

QString BackupSeguranca::ComandoGbak() const {
    return pastaUtilitarios_ + QStringLiteral("gbak/gbak");
}

QString BackupSeguranca::ArquivoMensagens() const {
    return pastaUtilitarios_ + QStringLiteral("firebird.msg");
}

// The account is left out of the arguments; Executa passes it through the child's environment.
QStringList BackupSeguranca::ArgumentosGbak(const QString& banco, const QString& alvo) {
    return {QStringLiteral("-b"), QStringLiteral("-v"), banco, alvo};
}

// gbak is fetched first; && skips the message file when that fails. Either failure shows the error
// message and returns false. On success the tool is made executable for its owner only.
bool BackupSeguranca::obtemFerramenta() {
    const QString comando = ComandoGbak();
    // The tool's folder is the agent's own; fb_File creates what is missing the same way.
    platform::createFolders(QFileInfo(comando).absolutePath(), platform::ModoPastaPrivada);
    // fb_File also answers true when the server has no such file and there is no local
    // copy (after its message), or when automatic updating is off; what counts is that
    // the file is there afterwards.
    const auto obtem = [this](const char* servidor, const QString& local) {
        return baixa_(QString::fromLatin1(servidor), local) && QFileInfo(local).isFile();
    };
    const bool obtida =
        obtem(ServidorGbak, comando) && obtem(ServidorMensagens, ArquivoMensagens());
    if (!obtida) {
        mensagem_(QStringLiteral("usuário"),
                  QStringLiteral("Ocorreu um erro ao tentar executar o sistema de backup."),
                  Avisos::Icone::Erro,
                  QStringLiteral("Não foi possível encontrar o arquivo gbak.exe na pasta."));
        return false;
    }
    if (QFileInfo::exists(comando)) {
        platform::setMode(comando, 0700);
    }
    return true;
}

// The view is told first, so the page appears even when the fetch fails, and fimBackup ends both
// paths. The decoder's held bytes are shown before Restante, so they join the waiting tail instead
// of becoming a line of their own. Success needs both the phrase in the last lines and exit code
// 0.
ResultadoBackupSeguranca BackupSeguranca::Executa(const QString& banco,
                                                  const QString& alvoDigitado) {
    ResultadoBackupSeguranca resultado;
    visao_.inicioBackup(alvoDigitado);
    const QString database = banco.trimmed();
    const QString alvo = alvoDigitado.trimmed();

    if (!obtemFerramenta()) {
        visao_.fimBackup();
        return resultado;
    }
    resultado.ferramentaObtida = true;

    // Built after the fetch, so the elapsed time in LinhaHora counts from here and leaves out the
    // download.
    SaidaBackup saida;
    visao_.saidaLinhas(saida.IniciaSaida(QTime::currentTime()));
    DecodificadorSaida decodificador;
    const auto mostra = [&](const QString& texto) {
        const QStringList linhas = saida.MostraSaida(texto);
        if (!linhas.isEmpty()) {
            visao_.saidaLinhas(linhas);
        }
    };
    resultado.captura = CaptureConsoleOutput(
        ComandoGbak(), ArgumentosGbak(database, alvo),
        {{QStringLiteral("ISC_USER"), QString::fromLatin1(UsuarioAdministrador)},
         {QStringLiteral("ISC_PASSWORD"), senhaAdministrador_},
         {QStringLiteral("FIREBIRD_MSG"), QDir::cleanPath(pastaUtilitarios_)}},
        [&](const QByteArray& pedaco) {
            const QString texto = decodificador.decodifica(pedaco);
            if (!texto.isEmpty()) {
                mostra(texto);
            }
        });
    const QString fim = decodificador.termina();
    if (!fim.isEmpty()) {
        mostra(fim);
    }
    const QStringList resto = saida.Restante();
    if (!resto.isEmpty()) {
        visao_.saidaLinhas(resto);
    }
    // Done only when gbak created the file.
    if (QFileInfo::exists(alvo)) {
        platform::setMode(alvo, platform::ModoArquivoPrivado);
    }
    // Only a start failure or an abnormal end is logged; a non-zero exit leaves erro empty and is
    // not logged here.
    if (!resultado.captura.iniciou || !resultado.captura.terminou) {
        GravaLog(QStringLiteral("Backup de segurança"), resultado.captura.erro);
    }

    resultado.sucesso = saida.FraseEncontrada() && resultado.captura.sucesso();
    // An empty line before the summary and another before the time line set the summary apart.
    visao_.saidaLinhas({QString()});
    visao_.saidaResumo(
        resultado.sucesso,
        QString::fromUtf8(resultado.sucesso ? SaidaBackup::TextoSucesso : SaidaBackup::TextoFalha));
    visao_.saidaLinhas({QString(), saida.LinhaHora(QDateTime::currentDateTime())});
    visao_.fimBackup();
    return resultado;
}

} // namespace backupov
