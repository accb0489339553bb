/*
 * Runs the update script list: ExecutaListaScript loads ListaScript.txt through buscaArquivo and
 * LeLista, then for each row asks CampoExiste or CondicaoVerdadeira on estado_.Banco, fetches the
 * file the answer selects and hands it to ExecutaArquivo. ExecutaArquivo sends SQL files to an
 * ExecutorScript wrapped in ExibicaoObservada and starts any other file through ExecutaPrograma
 * after md5Confere. The shared EstadoAtualizador carries the run's counters and flags:
 * GerouErroScript ends the walk after the current row, and ConcluiuAtualizacao is true at the end
 * only if the last row's script ran to its end. md5Confere relies on servidorAtual_, which
 * buscaArquivo sets, so it must follow the fetch of the same file.
 */
#include "updater/ScriptListRunner.h"

#include "common/AnsiCodePage.h"
#include "common/PrivateFile.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/StopRequest.h"
#include "db/DbError.h"
#include "db/FirebirdClient.h"
#include "platform/FileModes.h"
#include "platform/TerminationSignals.h"
#include "updater/ScriptExecutor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace backupov {

namespace {

const QString TituloLog = QStringLiteral("Atualização do banco");

// The leading characters TrimLeft removes (blanks and control characters).
QString semBrancosIniciais(const QString& s) {
    // Every character up to and including the blank (code 32) counts as leading, so tabs, CR and
    // other control characters are dropped too.
    qsizetype i = 0;
    while (i < s.size() && s.at(i) <= QLatin1Char(' ')) {
        ++i;
    }
    return s.mid(i);
}

// The executor's display, watched: the runner needs to know whether the operator stopped
// a script at its error dialog (then the script did not run to its end).
class ExibicaoObservada : public ExibicaoAtualizador {
public:
    explicit ExibicaoObservada(ExibicaoAtualizador& alvo) : alvo_(alvo) {}
    void progresso(int posicao) override { alvo_.progresso(posicao); }
    void tempoDecorrido(const QString& texto) override { alvo_.tempoDecorrido(texto); }
    void linhaDetalhes(const QString& linha) override { alvo_.linhaDetalhes(linha); }
    void processaEventos() override { alvo_.processaEventos(); }
    // parou is sticky: once the operator chose to stop at any error dialog it stays true for the
    // rest of this display's life, which is one script run.
    bool telaErroAtualizacao(const QString& memoText) override {
        const bool continua = alvo_.telaErroAtualizacao(memoText);
        parou = parou || !continua;
        return continua;
    }
    void abreEditor(const QString& path) override { alvo_.abreEditor(path); }
    void mensagemSimples(const QString& texto) override { alvo_.mensagemSimples(texto); }
    void pedeEncerramento() override { alvo_.pedeEncerramento(); }

    bool parou = false;

private:
    ExibicaoAtualizador& alvo_;
};

} // namespace

ExecutorListaScript::ExecutorListaScript(ContextoAtualizador contexto, EstadoAtualizador& estado,
                                         ExibicaoLista& exibicao)
    : contexto_(contexto), estado_(estado), exibicao_(exibicao) {}

// ---- The walk ---------------------------------------------------------------------------

ExecutorListaScript::Desfecho ExecutorListaScript::ExecutaListaScript() {
    // falha_ describes only this run, so it is cleared before anything else can fail.
    falha_ = false;
    if (!CarregaListaScript()) {
        GravaLog(TituloLog, QStringLiteral("A lista de scripts não pôde ser obtida do servidor."));
        return {Fim::ScriptNaoEncontrado, QString::fromLatin1(NomeLista), false};
    }
    // The total starts as every parsed row; rows walked before any file has run are counted off it
    // below.
    estado_.QtosArquivosLista = static_cast<int>(lista_.size());
    estado_.ArquivoListaExecutado = 0;
    estado_.Tempo_Inicial = QTime::currentTime();
    // GerouErroScript is checked before each row, so a row that failed still finishes its own
    // marking, then the walk stops.
    for (size_t i = 0; i < lista_.size() && !estado_.GerouErroScript; ++i) {
        // Cancellation is seen only between rows; a script already running is not interrupted
        // here.
        if (estado_.ClickCancelar || paradaPedida()) {
            return {Fim::Cancelada, {}, false};
        }
        const LinhaListaAtualizacao linha = lista_[i];
        int item = -1;
        if (!linha.ARQUIVO.trimmed().isEmpty()) {
            item = exibicao_.adicionaScript(linha.ARQUIVO.trimmed());
            exibicao_.processaEventos();
        }
        // With no operator the row only asks whether the column exists; with one it asks whether
        // any row matches the comparison.
        const bool condicao =
            !linha.OPERADOR.trimmed().isEmpty()
                ? CondicaoVerdadeira(linha.TABELA, linha.CAMPO, linha.VALORCAMPO, linha.OPERADOR)
                : CampoExiste(linha.TABELA, linha.CAMPO);
        // A row whose selected name is empty runs nothing but is still marked done.
        const QString nome = condicao ? linha.ARQUIVO.trimmed() : linha.EXECUTA_SE_FALSO.trimmed();
        if (!nome.isEmpty()) {
            QString local;
            switch (buscaArquivo(nome, &local)) {
            case Busca::NaoEncontrado:
                // The walk ends at once; alternativo is true when the missing file was
                // EXECUTA_SE_FALSO.
                return {Fim::ScriptNaoEncontrado, nome, !condicao};
            case Busca::Recusado:
                // A refused name sets GerouErroScript, so this is the last row walked.
                falhaLinha();
                break;
            case Busca::Ok:
                isqlLinha_ = linha.ISQL;
                ExecutaArquivo(local);
                break;
            }
        }
        if (item >= 0) {
            exibicao_.marcaScript(item);
        }
        // Only the last row may leave ConcluiuAtualizacao set, so a run counts as complete only
        // when its final script ran to its end.
        if (i + 1 < lista_.size()) {
            estado_.ConcluiuAtualizacao = false;
        }
        // ExecutouAlgumScript is only ever set in this file, so once any file has run, the total
        // stops shrinking.
        if (!estado_.ExecutouAlgumScript) {
            estado_.QtosArquivosLista -= 1;
        }
    }
    return {Fim::Percorrida, {}, false};
}

// Both flags together make the walk stop after this row and mark the update as not completed.
void ExecutorListaScript::falhaLinha() {
    falha_ = true;
    estado_.GerouErroScript = true;
    estado_.ConcluiuAtualizacao = false;
}

QString ExecutorListaScript::pastaScripts() const {
    return contexto_.settings->programPath(QString::fromLatin1(PastaLocal));
}

QString ExecutorListaScript::erroScript() const {
    return ExecutorScript::caminhoPadraoErroScript(contexto_.settings->pastaPrograma);
}

bool ExecutorListaScript::CarregaListaScript() {
    const bool emTeste = contexto_.cliente->VersaoEmTeste();
    QString local;
    // A refused list name and a failed fetch are both reported to the caller as a missing list.
    if (buscaArquivo(QString::fromLatin1(NomeLista), &local) != Busca::Ok) {
        return false;
    }
    QFile f(local);
    if (!f.open(QIODevice::ReadOnly)) {
        GravaLog(TituloLog, QStringLiteral("A lista de scripts não pôde ser lida: ") + local);
        return false;
    }
    // In a version that is not under test, the list's EM_TESTE.SQL rows are dropped as the list is
    // parsed.
    lista_ = LeLista(f.readAll(), emTeste);
    return true;
}

ExecutorListaScript::Busca ExecutorListaScript::buscaArquivo(const QString& nome, QString* local) {
    const QString pasta = pastaScripts();
    *local = CaminhoLocalScript(pasta, nome);
    // An empty path means CaminhoLocalScript refused the name (absolute, drive letter, "..", or no
    // parts left).
    if (local->isEmpty()) {
        GravaLog(TituloLog,
                 QStringLiteral("Nome de arquivo recusado (fora da pasta SCRIPTS): ") + nome);
        return Busca::Recusado;
    }
    QString erro;
    const QString pastaArquivo = QFileInfo(*local).absolutePath();
    // The subfolder a name points into is created first, so canonicalFilePath below has a real
    // folder to resolve.
    if (!createFolders(pasta, ModoPastaPrivada, &erro) ||
        !createFolders(pastaArquivo, ModoPastaPrivada, &erro)) {
        GravaLog(TituloLog, QStringLiteral("Pasta de scripts: ") + erro);
        return Busca::NaoEncontrado;
    }
    // A folder on the way that is a link out of SCRIPTS/ is not written through.
    const QString raiz = QFileInfo(pasta).canonicalFilePath();
    const QString real = QFileInfo(pastaArquivo).canonicalFilePath();
    // The folder must be SCRIPTS/ itself or sit below it once links are resolved; the "/" added to
    // raiz keeps a sibling such as SCRIPTSX from passing the prefix test.
    if (raiz.isEmpty() || (real != raiz && !real.startsWith(raiz + QLatin1Char('/')))) {
        GravaLog(TituloLog,
                 QStringLiteral("Nome de arquivo recusado (fora da pasta SCRIPTS): ") + nome);
        return Busca::Recusado;
    }
    // The file that runs is always the server's copy, fetched now and checked by its MD5.
    QFile::remove(*local);
    // The server path keeps Windows separators, for example "sub/a.sql" is asked for as
    // "SCRIPTS\S36\sub\a.sql".
    servidorAtual_ = QString::fromLatin1(PastaServidor) +
                     QString(nome).replace(QLatin1Char('/'), QLatin1Char('\\'));
    bool ok = false;
    try {
        // A download error is only logged; the file's absence after the attempt is what makes the
        // name NaoEncontrado.
        ok = contexto_.download->fb_File(servidorAtual_, *local, false);
    } catch (const ErroDownload& e) {
        GravaLog(TituloLog, QString::fromUtf8(e.what()));
        ok = false;
    }
    if (!ok || !QFileInfo(*local).isFile()) {
        return Busca::NaoEncontrado;
    }
    return Busca::Ok;
}

QString ExecutorListaScript::CaminhoLocalScript(const QString& pastaScripts, const QString& nome) {
    // Backslashes are unified first, so "\x" counts as absolute and "C:x" is refused by its drive
    // colon.
    QString n = nome.trimmed();
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (n.isEmpty() || n.startsWith(QLatin1Char('/')) ||
        (n.size() >= 2 && n.at(1) == QLatin1Char(':'))) {
        return {};
    }
    QStringList partes;
    // Empty parts are skipped, so "a//b" becomes "a/b"; "." parts vanish, and any ".." refuses the
    // whole name.
    for (const QString& parte : n.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (parte == QLatin1String("..")) {
            return {};
        }
        if (parte != QLatin1String(".")) {
            partes << parte;
        }
    }
    if (partes.isEmpty()) {
        return {};
    }
    return pastaScripts + QLatin1Char('/') + partes.join(QLatin1Char('/'));
}

// ---- Conditions -------------------------------------------------------------------------

bool ExecutorListaScript::IdentificadorValido(const QString& nome) {
    // A quoted name may hold any character, a doubled quote standing for one; a plain name starts
    // with a letter and continues with letters, digits, "_" or "$".
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*("([^"]|"")+"|[A-Za-z][A-Za-z0-9_$]*)\s*$)"));
    return re.match(nome).hasMatch();
}

bool ExecutorListaScript::ComparadorValido(const QString& operador) {
    static const std::set<QString> validos = {QStringLiteral("="),
                                              QStringLiteral("<>"),
                                              QStringLiteral("!="),
                                              QStringLiteral("^="),
                                              QStringLiteral("~="),
                                              QStringLiteral("<"),
                                              QStringLiteral(">"),
                                              QStringLiteral("<="),
                                              QStringLiteral(">="),
                                              QStringLiteral("!<"),
                                              QStringLiteral("!>"),
                                              QStringLiteral("^<"),
                                              QStringLiteral("^>"),
                                              QStringLiteral("~<"),
                                              QStringLiteral("~>"),
                                              QStringLiteral("LIKE"),
                                              QStringLiteral("NOT LIKE"),
                                              QStringLiteral("CONTAINING"),
                                              QStringLiteral("NOT CONTAINING"),
                                              QStringLiteral("STARTING"),
                                              QStringLiteral("STARTING WITH"),
                                              QStringLiteral("NOT STARTING"),
                                              QStringLiteral("NOT STARTING WITH"),
                                              QStringLiteral("SIMILAR TO"),
                                              QStringLiteral("NOT SIMILAR TO")};
    // simplified collapses inner blanks, so "not   like" is checked as "NOT LIKE".
    const QString normal = operador.simplified().toUpper();
    return validos.count(normal) > 0;
}

bool ExecutorListaScript::CampoExiste(const QString& tabela, const QString& campo) {
    if (!IdentificadorValido(tabela) || !IdentificadorValido(campo)) {
        GravaLog(TituloLog, QStringLiteral("Condição recusada (tabela ou campo inválido): ") +
                                tabela + QStringLiteral(" / ") + campo);
        return false;
    }
    db::FbConnection* banco = estado_.Banco;
    if (banco == nullptr) {
        return false;
    }
    // The query only has to compile and run: its rows are never read, so an existing column gives
    // true even on an empty table.
    const QString sql = QStringLiteral("SELECT ") + campo + QStringLiteral(" FROM ") + tabela +
                        QStringLiteral(" WHERE ") + campo + QStringLiteral(" IS NULL");
    try {
        runPumping([banco, &sql] {
            if (!banco->isOpen()) {
                banco->open();
            }
            banco->query(sql);
        });
        // Any database error, such as an unknown table or column, counts as the column being
        // absent and is not shown.
        return true;
    } catch (const db::DbError&) {
        return false;
    }
}

bool ExecutorListaScript::CondicaoVerdadeira(const QString& tabela, const QString& campo,
                                             const QString& valor, const QString& operador) {
    if (!IdentificadorValido(tabela) || !IdentificadorValido(campo) ||
        !ComparadorValido(operador)) {
        GravaLog(TituloLog,
                 QStringLiteral("Condição recusada (tabela, campo ou operador inválido): ") +
                     tabela + QStringLiteral(" / ") + campo + QStringLiteral(" / ") + operador);
        return false;
    }
    db::FbConnection* banco = estado_.Banco;
    if (banco == nullptr) {
        return false;
    }
    // The value is typed as the quoted text it replaces (a string as long as VALORCAMPO
    // may be), so the column's own type does not cut it short before the comparison.
    const QString sql = QStringLiteral("SELECT ") + campo + QStringLiteral(" FROM ") + tabela +
                        QStringLiteral(" WHERE ") + campo + QLatin1Char(' ') + operador +
                        QStringLiteral(" CAST(? AS VARCHAR(50))");
    try {
        // The condition holds when at least one row matches; the connection is opened on demand.
        return runPumping([banco, &sql, &valor] {
            if (!banco->isOpen()) {
                banco->open();
            }
            return !banco->query(sql, {valor}).isEmpty();
        });
    } catch (const db::DbError& e) {
        // Unlike CampoExiste, a failing comparison is shown to the operator before counting as
        // false.
        exibicao_.mensagemSimples(e.message());
        return false;
    }
}

// ---- Running a file ---------------------------------------------------------------------

int ExecutorListaScript::ContaLinhas(const QString& caminho) {
    QFile f(caminho);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Line breaks are CR LF, LF or a lone CR; a last line without a break counts.
    int linhas = 0;
    // Example: "a\r\nb" counts 1 at the CR, skips the LF after it, then counts the unfinished "b",
    // giving 2 and a result of 1.
    bool meioDeLinha = false;
    bool depoisDeCr = false;
    char bloco[65536];
    qint64 n = 0;
    while ((n = f.read(bloco, sizeof bloco)) > 0) {
        for (qint64 i = 0; i < n; ++i) {
            const char c = bloco[i];
            if (c == '\n') {
                // The LF of a CR LF pair was already counted at its CR.
                if (!depoisDeCr) {
                    ++linhas;
                }
                depoisDeCr = false;
                meioDeLinha = false;
            } else if (c == '\r') {
                ++linhas;
                depoisDeCr = true;
                meioDeLinha = false;
            } else {
                depoisDeCr = false;
                meioDeLinha = true;
            }
        }
    }
    if (meioDeLinha) {
        ++linhas;
    }
    // The count minus one is what ExecutaArquivo compares with the executor's lines read, so a
    // three-line file gives NumLinhas 2.
    return linhas - 1;
}

void ExecutorListaScript::ExecutaArquivo(const QString& caminho) {
    if (caminho.trimmed().isEmpty() || !QFileInfo::exists(caminho)) {
        return;
    }
    // The line counters are reset before either kind of file runs, and the file counts as executed
    // even if it then fails.
    estado_.LinhadoScript = 0;
    estado_.NumLinhas = ContaLinhas(caminho);
    estado_.ExecutouAlgumScript = true;
    estado_.ArquivoListaExecutado += 1;

    // Any suffix other than SQL, in any letter case, is treated as a program and runs only after
    // its MD5 matched.
    if (QFileInfo(caminho).suffix().toUpper() != QLatin1String("SQL")) {
        if (!md5Confere(caminho)) {
            GravaLog(TituloLog,
                     QStringLiteral("Programa não executado (MD5 diferente do servidor): ") +
                         caminho);
            falhaLinha();
            return;
        }
        ExecutaPrograma(caminho, {}, true);
        return;
    }
    // Rows asking for isql only show a notice; the script is skipped and ConcluiuAtualizacao is
    // not set.
    if (isqlLinha_ == QLatin1String("1")) {
        contexto_.cliente->ShowMsg(
            QStringLiteral("Atenção."),
            QStringLiteral("Recurso de executar pelo isql foi temporiamente removido!"));
        return;
    }
    // The observing wrapper lets the run tell afterwards whether the operator stopped at an error
    // dialog.
    ExibicaoObservada exibicao(exibicao_);
    ExecutorScript executor(estado_, exibicao, erroScript());
    const int lidas = executor.ExecutaScript(caminho);
    if (!executor.recusa().isEmpty()) {
        exibicao.mensagemSimples(executor.recusa());
    }
    // Run to its end: every line read, and not stopped by the operator at a failure nor by
    // an invalid terminator, nor refused as it was read.
    if (lidas >= estado_.NumLinhas && !exibicao.parou && !executor.terminadorInvalido() &&
        executor.recusa().isEmpty()) {
        // All four checks must hold; failed statements that the operator let pass do not stop
        // completion.
        estado_.ConcluiuAtualizacao = true;
    }
}

bool ExecutorListaScript::md5Confere(const QString& caminho) {
    // With no file fetched yet there is nothing to compare, so the check fails.
    if (servidorAtual_.isEmpty()) {
        return false;
    }
    const QString servidor =
        contexto_.cliente->Md5Arquivo(DownloadArquivo::CaminhoEnvioFile(servidorAtual_, false));
    if (servidor.trimmed().isEmpty()) {
        return false;
    }
    // The hash is read through the file in chunks by QCryptographicHash while pending events keep
    // running; an unreadable file gives an empty result and a mismatch.
    const QByteArray local = runPumping([&caminho]() -> QByteArray {
        QFile f(caminho);
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QCryptographicHash h(QCryptographicHash::Md5);
        h.addData(&f);
        return h.result().toHex();
    });
    // Hex digits are compared without regard to case, and the server's answer is trimmed first.
    return !local.isEmpty() &&
           QString::fromLatin1(local).compare(servidor.trimmed(), Qt::CaseInsensitive) == 0;
}

bool ExecutorListaScript::ExecutaPrograma(const QString& programa, const QStringList& parametros,
                                          bool espera) {
    const QFileInfo info(programa);
    if (!info.isFile()) {
        return false;
    }
    QString erro;
    // The fetched file is the agent's alone (0600): its owner may now run it.
    if (!platform::setMode(programa, 0700, &erro)) {
        // A failure to change the mode is only logged; starting the program is still tried.
        GravaLog(TituloLog, erro);
    }
    // Saida.txt, created anew for this program, the agent's alone.
    const QString saida = contexto_.settings->programPath(QString::fromLatin1(NomeSaida));
    // Removing first means the output file is always new, and openWithMode creates it with the
    // private mode.
    QFile::remove(saida);
    // The descriptor only creates the file; QProcess reopens it by name in append mode.
    const int fd = openWithMode(saida, O_WRONLY | O_CREAT | O_TRUNC, ModoArquivoPrivado);
    if (fd < 0) {
        GravaLog(TituloLog, QStringLiteral("Saida.txt não pôde ser criado: ") + saida);
        return false;
    }
    ::close(fd);
    // The program in its own folder, its output appended to Saida.txt, its errors dropped.
    const auto prepara = [&info, &parametros, &saida](QProcess& p) {
        p.setProgram(info.absoluteFilePath());
        p.setArguments(parametros);
        p.setWorkingDirectory(info.absolutePath());
        p.setStandardOutputFile(saida, QIODevice::Append);
        p.setStandardErrorFile(QProcess::nullDevice());
        platform::preparaProcessoFilho(p);
    };
    // A detached program is not waited for; true only says it started.
    if (!espera) {
        QProcess p;
        prepara(p);
        return p.startDetached();
    }
    return runPumping([&] {
        QProcess p;
        prepara(p);
        p.start();
        // No timeout: the wait lasts as long as the program does, and its exit status is not
        // looked at.
        if (!p.waitForStarted(-1)) {
            return false;
        }
        p.waitForFinished(-1);
        return true;
    });
}

// ---- The list file ----------------------------------------------------------------------

QString ExecutorListaScript::ExtraiCampo(const QString& texto, const QString& delimitador, int n) {
    // With a delimiter longer than one character no character matches it, so the whole text is
    // field 0.
    const bool umCaractere = delimitador.size() == 1;
    const QChar d = umCaractere ? delimitador.at(0) : QChar();
    QString campo;
    int numero = 0;
    // Example with "|1|T|C|=|V|a.sql|b.sql": the leading "|" makes numero 1, so field 1 is "1",
    // field 2 "T", field 6 "a.sql".
    for (const QChar c : texto) {
        if (umCaractere && c == d) {
            if (++numero > n) {
                break;
            }
        } else if (numero == n) {
            campo += c;
        }
    }
    return campo;
}

std::optional<LinhaListaAtualizacao> ExecutorListaScript::LeLinhaLista(const QString& linha,
                                                                       bool versaoEmTeste) {
    // The first non-blank character is the delimiter, so each line may choose its own.
    const QString s = semBrancosIniciais(linha);
    if (s.isEmpty() || s.startsWith(QLatin1Char('#'))) {
        return std::nullopt;
    }
    // Field 0 is what precedes the first delimiter, always empty here, so the columns start at
    // field 1.
    const QString d = s.left(1);
    const auto campo = [&s, &d](int n) { return ExtraiCampo(s, d, n); };
    const QString tabela = campo(2);
    const QString arquivo = campo(6).trimmed();
    if (tabela.trimmed().isEmpty() || arquivo.isEmpty()) {
        return std::nullopt;
    }
    // EM_TESTE.SQL is compared in upper case, so any spelling of it is dropped outside a test
    // version.
    if (!versaoEmTeste && arquivo.toUpper() == QLatin1String(ArquivoTeste)) {
        return std::nullopt;
    }
    LinhaListaAtualizacao r;
    // Fields are cut to the table's column widths; ISQL keeps only its first character.
    r.ISQL = campo(1).left(1);
    r.TABELA = tabela.left(250);
    r.CAMPO = campo(3).left(500);
    r.OPERADOR = campo(4).left(15);
    r.VALORCAMPO = campo(5).left(50);
    r.ARQUIVO = arquivo.left(250);
    r.EXECUTA_SE_FALSO = campo(7).trimmed().left(250);
    return r;
}

std::vector<LinhaListaAtualizacao> ExecutorListaScript::LeLista(const QByteArray& conteudo,
                                                                bool versaoEmTeste) {
    std::vector<LinhaListaAtualizacao> lista;
    const QString texto = DecodificaAnsi(conteudo);
    // "\r\n" is tried first, so a CR LF pair is one break and not an empty line between two.
    static const QRegularExpression quebra(QStringLiteral("\r\n|\n|\r"));
    for (const QString& linha : texto.split(quebra)) {
        if (auto r = LeLinhaLista(linha, versaoEmTeste)) {
            lista.push_back(*r);
        }
    }
    return lista;
}

} // namespace backupov
