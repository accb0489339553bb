#pragma once

// The script executor of the database updater: applies one SQL update script to the
// configuration database, statement by statement, in a small script language close to
// the Firebird command-line tool's (SET TERM, line and block comments, quoted strings,
// a few skipped tool commands and some directives of its own).

#include "updater/UpdaterDisplay.h"
#include "updater/UpdaterState.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace backupov {

// The error script's file name; it is written in the program folder.
inline constexpr const char* NomeErroScript = "ErroScript.Sql";

// The line scanner. Scans `texto` for `terminador`, dropping "--" line comments and
// "/* */" block comments outside quoted strings; `emComentario` and `emString` (inside a
// block comment, inside a single-quoted string) are read and updated, so they carry over
// from one line to the next. `mantido` receives the text kept (the terminator included
// when found). Returns the 1-based position where the terminator ends, 0 when none.
int AnalisaLinha(QStringView texto, const QString& terminador, bool& emComentario, bool& emString,
                 QString& mantido);

// The first `tamanho` characters of a statement's lines with comments removed (leading
// blanks of each line dropped, lines joined with no separator).
QString InicioComando(const QStringList& linhas, int tamanho, const QString& terminador);

// The terminator a SET TERM statement names, from its head (upper-cased, blanks kept):
// the first 8 characters dropped, then what follows the first blank (all of it when there
// is none), trimmed. Empty when it names none (an invalid terminator).
QString NovoTerminador(const QString& inicio);

// The statement splitter: takes a script line by line and finds its complete statements.
// Under the default terminator comments and blank lines are dropped; under another one
// the lines are kept as written until that terminator is met. A statement whose text
// grows past db::TamanhoMaximoComando (the most the server takes) is no longer kept: its
// buffer is emptied and only its size is counted to its end (comandoGrandeDemais).
class SeparadorComandos {
public:
    explicit SeparadorComandos(QString terminadorPadrao = QStringLiteral(";"));

    // Starts a new script: default terminator, flags cleared, empty buffer.
    void reinicia();
    // Processes one line. For each complete statement `completo` is called with the
    // statement buffer holding it (it may change the terminator, which applies to the
    // rest of the line). Processing of the line stops when `parar` returns true.
    void linha(const QString& texto, const std::function<void()>& completo,
               const std::function<bool()>& parar);

    // The statement buffer's lines, and its text form (every line followed by CR LF).
    const QStringList& buffer() const { return buffer_; }
    QString textoComando() const;
    bool comandoAberto() const { return comandoAberto_; }

    const QString& terminador() const { return terminador_; }
    void setTerminador(const QString& terminador) { terminador_ = terminador; }
    const QString& terminadorPadrao() const { return terminadorPadrao_; }

    // The statement in hand (complete or open): the line it starts on (1 for the first
    // line since reinicia), its text's size as textoComando would give it, and whether that
    // passed db::TamanhoMaximoComando (its text was then dropped, buffer() is empty).
    int linhaComando() const { return linhaComando_; }
    qsizetype tamanhoComando() const { return tamanhoComando_; }
    bool comandoGrandeDemais() const { return grandeDemais_; }
    // A block comment "/*" is open, and the line it was opened on.
    bool comentarioAberto() const { return emComentario_; }
    int linhaComentario() const { return linhaComentario_; }

private:
    QString terminadorPadrao_;
    QString terminador_;
    QStringList buffer_;
    bool emComentario_ = false;
    bool emString_ = false;
    bool comandoAberto_ = false;
    int linhas_ = 0;
    int linhaComando_ = 0;
    int linhaComentario_ = 0;
    qsizetype tamanhoComando_ = 0;
    bool grandeDemais_ = false;
};

class ExecutorScript {
public:
    ExecutorScript(EstadoAtualizador& estado, ExibicaoAtualizador& exibicao,
                   QString caminhoErroScript);

    // Runs the script file at `caminho`; returns the number of lines read. Statement
    // failures never escape: they go to the error script (and the error dialog). A script
    // file that cannot be read, or an error script that cannot be created, throws
    // std::runtime_error.
    int ExecutaScript(const QString& caminho);

    // One progress step: counts a line and sets the progress bar.
    void AtualizaProgresso();

    // The place of the error script: the program folder's "ErroScript.Sql".
    static QString caminhoPadraoErroScript(const QString& pastaPrograma);

    const QString& caminhoErroScript() const { return caminhoErroScript_; }
    // The last run wrote at least one failed statement to the error script.
    bool houveFalhas() const { return houveFalhas_; }
    // The last run's file ended inside a statement (no terminator after it): that
    // statement was neither executed nor written to the error script.
    bool comandoIncompleto() const { return comandoIncompleto_; }
    // The last run stopped at a SET TERM without a terminator.
    bool terminadorInvalido() const { return terminadorInvalido_; }
    // Why the last run's script could not be run as written, for the operator: a statement
    // or a line larger than the server takes (refused as it was read, before its text was
    // built; the run stopped there), or a block comment left open at its end (what came
    // after it was taken for the comment and never ran). Empty when none. The run then
    // counts as failed (GerouErroScript set, ConcluiuAtualizacao cleared) and the program
    // log has the text; the caller shows it.
    const QString& recusa() const { return recusa_; }
    // Times the executor closed the connection for the reconnect counter (test seam).
    int fechamentosPorContagem() const { return fechamentosPorContagem_; }
    // The database's message of the last failed statement (for logs; the dialog omits it).
    const QString& ultimoErro() const { return ultimoErro_; }

    // Lines read before the connection is closed after the next executed statement.
    static constexpr int LinhasPorConexao = 2500;
    // Row changes (INSERT, UPDATE, DELETE, MERGE) are committed together, at the latest
    // after this many statements or this many characters of statement text.
    static constexpr int ComandosPorConfirmacao = 500;
    static constexpr qsizetype TamanhoPorConfirmacao = 1 << 20;

private:
    class Execucao;
    // A statement that failed as CREATE PROCEDURE runs again as ALTER, and the other way
    // round; true when that worked.
    bool TrocaCreateAlter(const QString& inicio, const QString& comando);
    bool TelaErroAtualizacao(QString comando, const QString& terminador);

    EstadoAtualizador& estado_;
    ExibicaoAtualizador& exibicao_;
    QString caminhoErroScript_;
    bool houveFalhas_ = false;
    bool terminadorInvalido_ = false;
    QString recusa_;
    bool comandoIncompleto_ = false;
    int fechamentosPorContagem_ = 0;
    QString ultimoErro_;
};

} // namespace backupov
