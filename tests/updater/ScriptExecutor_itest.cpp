// The script executor against the real Firebird test server: what reaches the database,
// the directives, the procedure retry, the error script and the dialog, the reconnects,
// bad input, and the same scripts run by the Firebird command-line tool on a twin.

#include "common/AnsiCodePage.h"
#include "db/FirebirdClient.h"
#include "support/TestEnv.h"
#include "updater/ScriptExecutor.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

class ExibicaoGravada : public ExibicaoAtualizador {
public:
    // Each override records its call so a test can assert what the executor showed: progress
    // positions, the elapsed time text, each detail line, event pumps, dialogs, editors, messages
    // and shutdown requests.
    void progresso(int p) override { posicoes.push_back(p); }
    void tempoDecorrido(const QString& texto) override { tempo = texto; }
    void linhaDetalhes(const QString& linha) override {
        detalhes << linha;
        if (aCadaLinha) {
            aCadaLinha(linha);
        }
    }
    void processaEventos() override { ++eventos; }
    // The returned flag is the dialog's answer: true lets the run go on past the failed statement,
    // false ends it there.
    bool telaErroAtualizacao(const QString& memo) override {
        dialogos << memo;
        return continua;
    }
    void abreEditor(const QString& path) override { editores << path; }
    void mensagemSimples(const QString& texto) override { mensagens << texto; }
    void pedeEncerramento() override { ++encerramentos; }

    bool continua = true;
    // Called with each line before the executor works on it.
    std::function<void(const QString&)> aCadaLinha;
    std::vector<int> posicoes;
    QString tempo;
    QStringList detalhes;
    int eventos = 0;
    QStringList dialogos;
    QStringList editores;
    QStringList mensagens;
    int encerramentos = 0;
};

// Returns an empty array both for an empty file and for one that cannot be opened, so tests that
// need the file to exist check that separately.
QByteArray lerBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The error script's opening comment, in the ANSI code page.
QByteArray bannerEsperado() {
    // 44 repetitions of "= " give an 88-byte rule; every banner line ends in CR LF and the banner
    // ends with two blank lines, after which the failed statements follow.
    const QByteArray igual = QByteArray("= ").repeated(44);
    return "/*\r\n" + igual + "\r\n" + QByteArray(39, ' ') + "A T E N \xC7 \xC3 O\r\n" + igual +
           "\r\n\r\nSr(a). Usu\xE1rio(a),\r\n\r\nEste Script, foi gerado somente com os "
           "comandos, que por alguma raz\xE3o n\xE3o foi poss\xEDvel \r\nconclu\xED-los.\r\n\r\n"
           "Por favor, salve-o em uma pasta e encaminhe ao Suporte da Orvane Sistemas.\r\n" +
           igual + "\r\n*/\r\n\r\n\r\n";
}

class ExecutorScriptTest : public ::testing::Test {
protected:
    // Each test gets its own scratch directory and a new database with table T; the state is
    // filled before the executor is built from it, and the start time is taken now so the
    // elapsed-time text starts at zero minutes.
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("executor"));
        banco_.setParams(t::firebirdParams(t::firebirdLocation(dir_ + QStringLiteral("/a.fdb"))));
        banco_.createDatabase();
        banco_.execute(QStringLiteral("CREATE TABLE T (ID INTEGER, S VARCHAR(8000))"));
        erros_ = dir_ + QStringLiteral("/ErroScript.Sql");
        estado_.Banco = &banco_;
        estado_.QtosArquivosLista = 1;
        estado_.ArquivoListaExecutado = 1;
        estado_.Tempo_Inicial = QTime::currentTime();
        // One executor serves every roda() call in a test, so what a run leaves in the shared
        // state (such as GerouErroScript) is seen by the next run.
        executor_ = std::make_unique<ExecutorScript>(estado_, exibicao_, erros_);
    }

    // Overwrites the same script file on each call, byte for byte, and returns the count of lines
    // the executor read.
    int roda(const QByteArray& script) {
        const QString caminho = dir_ + QStringLiteral("/script.sql");
        t::writeFile(caminho, script);
        return executor_->ExecutaScript(caminho);
    }

    // Reopens on demand because directives and the executor can leave the shared connection
    // closed.
    db::FbConnection& conexao() {
        if (!banco_.isOpen()) {
            banco_.open();
        }
        return banco_;
    }

    // Rows of T as "ID:S", by ID.
    QStringList linhasT() {
        // A null S shows as an empty text after the colon.
        const db::SqlResult r = conexao().query(QStringLiteral("SELECT ID, S FROM T ORDER BY ID"));
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) {
            out << r.value(i, 0).toString() + QLatin1Char(':') + r.value(i, 1).toString();
        }
        return out;
    }

    QString dir_;
    QString erros_;
    db::FbConnection banco_;
    EstadoAtualizador estado_;
    ExibicaoGravada exibicao_;
    std::unique_ptr<ExecutorScript> executor_;
};

// One accepted script with the rows of T it must leave, each as "ID:S".
struct CasoScript {
    const char* nome;
    QByteArray script;
    QStringList linhas;
};

class ScriptAceito : public ExecutorScriptTest, public ::testing::WithParamInterface<CasoScript> {};

// Every accepted case ends with a newline, so the lines read equal the newline count; on success
// the error script is still created, but left empty.
TEST_P(ScriptAceito, ReachesTheDatabaseAsMeant) {
    const CasoScript& c = GetParam();
    const int lidas = roda(c.script);
    EXPECT_EQ(lidas, c.script.count('\n'));
    EXPECT_EQ(linhasT(), c.linhas);
    EXPECT_FALSE(executor_->houveFalhas()) << executor_->ultimoErro().toStdString();
    EXPECT_FALSE(executor_->comandoIncompleto());
    EXPECT_TRUE(exibicao_.dialogos.isEmpty());
    EXPECT_TRUE(exibicao_.editores.isEmpty());
    EXPECT_FALSE(estado_.GerouErroScript);
    EXPECT_EQ(lerBytes(erros_), QByteArray());
    // Needed because lerBytes also gives an empty array for a missing file.
    EXPECT_TRUE(QFileInfo::exists(erros_));
    // Every line reaches the details memo as read, and each gives one progress step.
    EXPECT_EQ(exibicao_.detalhes.size(), lidas);
    EXPECT_EQ(static_cast<int>(exibicao_.posicoes.size()), lidas);
    // LinhadoScript in the shared state ends at the last line read.
    EXPECT_EQ(estado_.LinhadoScript, lidas);
    EXPECT_TRUE(exibicao_.tempo.startsWith(QStringLiteral("Tempo Decorrido: 00:00:")))
        << exibicao_.tempo.toStdString();
}

// StringAcrossLines shows a line break inside a literal stored as CR LF even from an LF file; in
// the "go" case the alias go stays inside the SELECT and the upper-case GO ends it; SETTERM ^;
// with no blank is accepted, unlike the refused forms tested below; EXIT does not end the script;
// the CrLf case's expected text shows the bytes read in the ANSI code page.
INSTANTIATE_TEST_SUITE_P(
    Casos, ScriptAceito,
    ::testing::Values(
        CasoScript{"TerminatorInsideAString", "INSERT INTO T VALUES (1, 'a;b');\n", {"1:a;b"}},
        CasoScript{"TwoStatementsOnALineInOrder",
                   "INSERT INTO T VALUES (1, 'a'); UPDATE T SET S = S || 'b';\n",
                   {"1:ab"}},
        CasoScript{"LineComments",
                   "-- first\nINSERT INTO T VALUES (1, 'x--y'); -- tail; \n   -- between\n"
                   "INSERT INTO T VALUES (2, 'z');\n",
                   {"1:x--y", "2:z"}},
        CasoScript{"BlockCommentAcrossLines",
                   "INSERT INTO T VALUES (1, 'a') /* no;\nINSERT INTO T VALUES (9, 'no');\n*/ ;\n"
                   "INSERT INTO T VALUES (2, 'b') /* c */;\n",
                   {"1:a", "2:b"}},
        CasoScript{"StringAcrossLines",
                   "INSERT INTO T VALUES (1, 'l1;\n-- l2 /* x');\n",
                   {"1:l1;\r\n-- l2 /* x"}},
        CasoScript{"UpperCasedMultiCharacterTerminator",
                   "set term go ;\nINSERT INTO T SELECT 1, 'go' FROM RDB$DATABASE go\n"
                   "WHERE go.RDB$RELATION_ID >= 0 GO\nset term ; GO\n"
                   "INSERT INTO T VALUES (2, 'b');\n",
                   {"1:go", "2:b"}},
        CasoScript{"SetTermWithTwoBlanks",
                   "SET  TERM ^ ;\nINSERT INTO T VALUES (1, 'a;')^\nSET TERM ; ^\n"
                   "INSERT INTO T VALUES (2, 'b');\n",
                   {"1:a;", "2:b"}},
        CasoScript{"SetTermWordsJoinedNoBlankBeforeSemicolon",
                   "SETTERM ^;\nINSERT INTO T VALUES (1, 'a;')^\nSET TERM ;^\n"
                   "INSERT INTO T VALUES (2, 'b');\n",
                   {"1:a;", "2:b"}},
        CasoScript{"SkippedToolCommands",
                   "SET NAMES WIN1252;\nSET SQL DIALECT 3;\nSET AUTODDL ON;\n"
                   "CONNECT 'nowhere.fdb' USER 'x' PASSWORD 'y';\nINSERT INTO T VALUES (1, 'a');\n"
                   "EXIT;\nINSERT INTO T VALUES (2, 'b');\n",
                   {"1:a", "2:b"}},
        CasoScript{"CrLfAndAnsiText",
                   "INSERT INTO T VALUES (1, 'a\xe7\xe3o \x80');\r\n",
                   {QString::fromUtf8("1:ação €")}},
        CasoScript{"EmptyStatementsSendNothing", ";;\nINSERT INTO T VALUES (1, 'a');;\n", {"1:a"}},
        CasoScript{"ProcedureBodyUnderCaret",
                   "SET TERM ^ ;\nCREATE PROCEDURE P1 RETURNS (R VARCHAR(20)) AS\n\n"
                   "-- comment; here\nBEGIN\n  R = 'x;y';\n\n  SUSPEND;\nEND^\nSET TERM ; ^\n"
                   "INSERT INTO T SELECT 1, R FROM P1;\n",
                   {"1:x;y"}}),
    [](const auto& p) { return std::string(p.param.nome); });

// The stored source drops the blank line right after AS but keeps the later blank line, the
// comment and the inner terminators, with CR LF line ends.
TEST_F(ExecutorScriptTest, ProcedureBodyKeepsItsBlankLinesAndComments) {
    roda("SET TERM ^ ;\nCREATE PROCEDURE P1 RETURNS (R INTEGER) AS\n\n"
         "-- comment; here\nBEGIN\n  R = 1; /* x; */\n\n  SUSPEND;\nEND^\nSET TERM ; ^\n");
    EXPECT_FALSE(executor_->houveFalhas());
    const QString fonte =
        conexao()
            .query(QStringLiteral(
                "SELECT RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = 'P1'"))
            .value(0, 0)
            .toString();
    // The server keeps the body from its first token on.
    EXPECT_EQ(fonte.toStdString(), "-- comment; here\r\nBEGIN\r\n  R = 1; /* x; */\r\n"
                                   "\r\n  SUSPEND;\r\nEND");
}

// COMMIT WORK, FECHA_CONEXAO and RECONNECT each close the connection: rows 1 to 4 carry four
// distinct attachment ids, rows 4 and 5 share one, and all five rows survive, so each close keeps
// what ran before it.
TEST_F(ExecutorScriptTest, CommitAndConnectionDirectivesCloseTheConnectionAndKeepTheWork) {
    const int lidas = roda("INSERT INTO T SELECT 1, CURRENT_CONNECTION FROM RDB$DATABASE;\n"
                           "COMMIT WORK;\n"
                           "INSERT INTO T SELECT 2, CURRENT_CONNECTION FROM RDB$DATABASE;\n"
                           "FECHA_CONEXAO;\n"
                           "INSERT INTO T SELECT 3, CURRENT_CONNECTION FROM RDB$DATABASE;\n"
                           "RECONNECT;\n"
                           "INSERT INTO T SELECT 4, CURRENT_CONNECTION FROM RDB$DATABASE;\n"
                           "INSERT INTO T SELECT 5, CURRENT_CONNECTION FROM RDB$DATABASE;\n"
                           "COMMIT;\n");
    EXPECT_EQ(lidas, 9);
    EXPECT_FALSE(executor_->houveFalhas()) << executor_->ultimoErro().toStdString();
    // The last directive left the connection closed; the executor does not reopen it.
    EXPECT_FALSE(banco_.isOpen());
    const QStringList l = linhasT();
    ASSERT_EQ(l.size(), 5);
    QStringList conexoes;
    for (const QString& x : l) {
        conexoes << x.section(QLatin1Char(':'), 1);
    }
    // Only the first four ids must differ; the fifth must match the fourth, since no directive
    // separates them.
    EXPECT_EQ(QSet<QString>(conexoes.begin(), conexoes.begin() + 4).size(), 4)
        << l.join(u' ').toStdString();
    EXPECT_EQ(conexoes[3], conexoes[4]);
}

// CREATE of an existing procedure and a lower-case ALTER of a missing one both succeed with no
// dialog and no error script, and each body is the one the script gave.
TEST_F(ExecutorScriptTest, ProcedureThatExistsIsAlteredAndOneMissingIsCreated) {
    banco_.execute(
        QStringLiteral("CREATE PROCEDURE P RETURNS (R INTEGER) AS BEGIN R = 1; SUSPEND; END"));
    roda("SET TERM ^ ;\n"
         "CREATE PROCEDURE P RETURNS (R INTEGER) AS BEGIN R = 2; SUSPEND; END^\n"
         "alter procedure Q returns (R INTEGER) AS BEGIN R = 3; SUSPEND; END^\n"
         "SET TERM ; ^\n");
    EXPECT_FALSE(executor_->houveFalhas()) << executor_->ultimoErro().toStdString();
    EXPECT_TRUE(exibicao_.dialogos.isEmpty());
    EXPECT_EQ(lerBytes(erros_), QByteArray());
    EXPECT_EQ(conexao().query(QStringLiteral("SELECT R FROM P")).value(0, 0).toInt(), 2);
    EXPECT_EQ(conexao().query(QStringLiteral("SELECT R FROM Q")).value(0, 0).toInt(), 3);
}

// NAO_MOSTRAR_ERROS turns the dialog off: each failure is written in order, a multi-line one with
// its break as CR LF, each followed by a blank line, and the editor opens once on the error
// script.
TEST_F(ExecutorScriptTest, WithTheDialogOffEveryFailureGoesToTheErrorScriptAndTheRunGoesOn) {
    estado_.ConcluiuAtualizacao = true;
    const int lidas = roda("NAO_MOSTRAR_ERROS;\n"
                           "INSERT INTO NOPE VALUES (1);\n"
                           "INSERT INTO T VALUES (1, 'a');\n"
                           "BOGUS STATEMENT;\n"
                           "UPDATE NOPE\n  SET X = 1;\n"
                           "INSERT INTO T VALUES (2, 'b');\n");
    EXPECT_EQ(lidas, 7);
    EXPECT_TRUE(exibicao_.dialogos.isEmpty());
    EXPECT_EQ(linhasT(), (QStringList{"1:a", "2:b"}));
    EXPECT_TRUE(estado_.GerouErroScript);
    // With the dialog off, failures do not clear ConcluiuAtualizacao.
    EXPECT_TRUE(estado_.ConcluiuAtualizacao);
    EXPECT_FALSE(estado_.Display_Erros);
    EXPECT_EQ(exibicao_.editores, QStringList{erros_});
    EXPECT_EQ(lerBytes(erros_), bannerEsperado() + "INSERT INTO NOPE VALUES (1);\r\n\r\n"
                                                   "BOGUS STATEMENT;\r\n\r\n"
                                                   "UPDATE NOPE\r\n  SET X = 1;\r\n\r\n");
    // The error script is created readable and writable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(erros_).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);

    // The list's next script finds the stop flag and reads nothing; the dialog is on
    // again for it.
    EXPECT_EQ(roda("INSERT INTO T VALUES (3, 'c');\n"), 0);
    EXPECT_TRUE(estado_.Display_Erros);
    EXPECT_EQ(linhasT().size(), 2);
}

// The dialog shows the failed statement up to its terminator; declining stops there, so the second
// INSERT on the same line never runs, only two lines count as read, and ConcluiuAtualizacao is
// cleared.
TEST_F(ExecutorScriptTest, ClosingTheDialogStopsTheRunAfterTheFailedStatement) {
    estado_.ConcluiuAtualizacao = true;
    exibicao_.continua = false;
    const int lidas = roda("INSERT INTO NOPE\nVALUES (1) ; INSERT INTO T VALUES (1, 'same line');\n"
                           "INSERT INTO T VALUES (2, 'next');\n");
    EXPECT_EQ(lidas, 2);
    ASSERT_EQ(exibicao_.dialogos.size(), 1);
    EXPECT_EQ(exibicao_.dialogos[0].toStdString(),
              "O Banco de Dados não foi Atualizado!\r\n\r\nOcorreu um Erro ao tentar "
              "executar:\r\n\r\nINSERT INTO NOPE\r\nVALUES (1) ;");
    EXPECT_TRUE(linhasT().isEmpty());
    EXPECT_FALSE(estado_.ConcluiuAtualizacao);
    EXPECT_TRUE(estado_.GerouErroScript);
    EXPECT_EQ(exibicao_.editores, QStringList{erros_});
}

// The default answer continues, so both failures raise a dialog; MOSTRA_ERROS keeps the dialog on,
// and ConcluiuAtualizacao stays set.
TEST_F(ExecutorScriptTest, ContinuingFromTheDialogRunsTheRest) {
    estado_.ConcluiuAtualizacao = true;
    roda("INSERT INTO NOPE VALUES (1);\nINSERT INTO T VALUES (1, 'a');\n"
         "MOSTRA_ERROS;\nINSERT INTO NOPE VALUES (2);\n");
    EXPECT_EQ(exibicao_.dialogos.size(), 2);
    EXPECT_EQ(linhasT(), QStringList{"1:a"});
    EXPECT_TRUE(estado_.ConcluiuAtualizacao);
    EXPECT_TRUE(estado_.GerouErroScript);
}

TEST_F(ExecutorScriptTest, ErrorScriptPutsEachFailureUnderItsTerminator) {
    // An older, wider file is replaced by a private one.
    t::writeFile(erros_, "old");
    QFile::setPermissions(erros_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // The error script writes the SET TERM line in force before failures that need it, without the
    // blank before the new terminator; the two caret failures share one such line, and the EXECUTE
    // BLOCK keeps its blank line and comment.
    roda("SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n\nBEGIN\n  bogus; -- here\nEND^\n"
         "INSERT INTO NOPE VALUES (2)^\n"
         "SET TERM ; ^\n"
         "INSERT INTO T VALUES (1, 'a');\n"
         "INSERT INTO NOPE VALUES (3);\n");
    // Three failures, each answered with the default continue, so the INSERT between them still
    // commits.
    EXPECT_EQ(exibicao_.dialogos.size(), 3);
    EXPECT_EQ(lerBytes(erros_), bannerEsperado() +
                                    "SET TERM ^;\r\n\r\n"
                                    "EXECUTE BLOCK AS\r\n\r\nBEGIN\r\n  bogus; -- here\r\nEND^"
                                    "\r\n\r\n"
                                    "INSERT INTO NOPE VALUES (2)^\r\n\r\n"
                                    "SET TERM ;^\r\n\r\n"
                                    "INSERT INTO NOPE VALUES (3);\r\n\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(erros_).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(linhasT(), QStringList{"1:a"});
}

TEST_F(ExecutorScriptTest, ConnectionIsClosedAfterEvery2500Lines) {
    QByteArray script;
    for (int i = 1; i <= 6000; ++i) {
        script += "INSERT INTO T SELECT " + QByteArray::number(i) +
                  ", CURRENT_CONNECTION FROM RDB$DATABASE;\n";
    }
    EXPECT_EQ(roda(script), 6000);
    EXPECT_EQ(executor_->fechamentosPorContagem(), 2);
    const db::SqlResult r = conexao().query(
        QStringLiteral("SELECT MIN(ID), MAX(ID), COUNT(*) FROM T GROUP BY S ORDER BY 1"));
    ASSERT_EQ(r.rowCount(), 3);
    EXPECT_EQ(r.value(0, 1).toInt(), 2500);
    EXPECT_EQ(r.value(1, 0).toInt(), 2501);
    EXPECT_EQ(r.value(1, 1).toInt(), 5000);
    EXPECT_EQ(r.value(2, 0).toInt(), 5001);
    EXPECT_EQ(r.value(2, 2).toInt(), 1000);
}

// The server drops the executor's attachment (as a restart does) while row changes wait
// for their commit: they run again on a new attachment, and nothing that ran is lost nor
// reported as failed.
TEST_F(ExecutorScriptTest, RowChangesTheServerDroppedBeforeTheirCommitRunAgain) {
    // Each round cuts the attachment at a different marker: once with uncommitted row changes
    // before a further statement, once just before the file ends.
    for (const char* onde : {"-- cut before a statement", "-- cut before the end"}) {
        SCOPED_TRACE(onde);
        // conexao() may reopen the connection here, so it is closed again before the run.
        conexao().execute(QStringLiteral("DELETE FROM T"));
        banco_.close();
        int cortes = 0;
        exibicao_.aCadaLinha = [&](const QString& linha) {
            // The hook runs for every line read; only the marker line for this round triggers the
            // cut.
            if (linha != QLatin1String(onde)) {
                return;
            }
            // banco_ is the connection the executor uses, so this id is the executor's own
            // attachment.
            const qint64 anexo = banco_
                                     .query(QStringLiteral("SELECT CURRENT_CONNECTION FROM "
                                                           "RDB$DATABASE"))
                                     .value(0, 0)
                                     .toLongLong();
            db::FbConnection outra;
            outra.setParams(
                t::firebirdParams(t::firebirdLocation(dir_ + QStringLiteral("/a.fdb"))));
            outra.open();
            // A second attachment deletes the executor's row in the monitoring table, which ends
            // that attachment; the affected count proves exactly one cut.
            cortes += static_cast<int>(outra.execute(
                QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"),
                {anexo}));
        };
        QByteArray script;
        for (int i = 1; i <= 5; ++i) {
            script += "INSERT INTO T VALUES (" + QByteArray::number(i) + ", 'a');\n";
        }
        script += "-- cut before a statement\nUPDATE T SET S = 'b' WHERE ID = 5;\n";
        script += "INSERT INTO T VALUES (6, 'c');\n-- cut before the end\n";
        roda(script);
        exibicao_.aCadaLinha = nullptr;
        EXPECT_EQ(cortes, 1);
        EXPECT_FALSE(executor_->houveFalhas()) << executor_->ultimoErro().toStdString();
        EXPECT_TRUE(exibicao_.dialogos.isEmpty());
        EXPECT_EQ(lerBytes(erros_), QByteArray());
        // Row 5 updated to b and row 6 present show the pending changes ran again on a new
        // attachment rather than being lost.
        EXPECT_EQ(linhasT(), (QStringList{"1:a", "2:a", "3:a", "4:a", "5:b", "6:c"}));
    }
}

// Even an empty script creates a zero-length error script, with no progress step and no editor.
TEST_F(ExecutorScriptTest, EmptyScriptReadsNothingAndLeavesAnEmptyErrorScript) {
    EXPECT_EQ(roda(""), 0);
    EXPECT_TRUE(QFileInfo::exists(erros_));
    EXPECT_EQ(QFileInfo(erros_).size(), 0);
    EXPECT_TRUE(exibicao_.editores.isEmpty());
    EXPECT_FALSE(estado_.GerouErroScript);
    EXPECT_TRUE(exibicao_.posicoes.empty());
}

TEST_F(ExecutorScriptTest, SetTermWithoutATerminatorStopsWithTheMessage) {
    // Both lines are refused as terminator changes, "SETTERM ^ ;" for its blank before the
    // semicolon and "SET TERM ;" for lacking a second token.
    for (const QByteArray& setTerm : {QByteArray("SETTERM ^ ;"), QByteArray("SET TERM ;")}) {
        SCOPED_TRACE(setTerm.toStdString());
        // Reset so the stop flag from the previous round does not make this run read nothing.
        estado_.GerouErroScript = false;
        exibicao_ = ExibicaoGravada();
        conexao().execute(QStringLiteral("DELETE FROM T"));
        const int lidas = roda("INSERT INTO T VALUES (1, 'a');\n" + setTerm +
                               "\nINSERT INTO T VALUES (2, 'b');\n");
        EXPECT_EQ(lidas, 2);
        EXPECT_TRUE(executor_->terminadorInvalido());
        EXPECT_EQ(exibicao_.mensagens,
                  QStringList{QString::fromUtf8("O Terminador no Script não é Válido!")});
        EXPECT_EQ(exibicao_.encerramentos, 1);
        EXPECT_TRUE(estado_.GerouErroScript);
        EXPECT_EQ(linhasT(), QStringList{"1:a"});
        EXPECT_TRUE(exibicao_.editores.isEmpty());
    }
}

// One bad script and its expected outcome; recusado defaults to false for cases that are only
// incomplete or failing.
struct CasoRuim {
    const char* nome;
    QByteArray script;
    bool falha;            // the error script gets the statement
    bool incompleto;       // the file ends inside a statement
    bool recusado = false; // the executor refuses the script as it reads it (recusa())
};

class ScriptRuim : public ExecutorScriptTest, public ::testing::WithParamInterface<CasoRuim> {};

TEST_P(ScriptRuim, EndsWithAClearOutcome) {
    const CasoRuim& c = GetParam();
    const int lidas = roda(c.script);
    // A file without a final newline still counts its last partial line.
    EXPECT_EQ(lidas, c.script.count('\n') + (c.script.endsWith('\n') ? 0 : 1));
    EXPECT_EQ(executor_->houveFalhas(), c.falha);
    EXPECT_EQ(estado_.GerouErroScript, c.falha || c.recusado);
    EXPECT_EQ(executor_->comandoIncompleto(), c.incompleto);
    EXPECT_EQ(executor_->recusa().isEmpty(), !c.recusado) << executor_->recusa().toStdString();
    // The error script has content exactly when a statement failed; refused or incomplete scripts
    // leave it empty.
    EXPECT_EQ(QFileInfo(erros_).size() > 0, c.falha);
    // No case leaves rows, so a statement cut off by a quote or comment is never sent.
    EXPECT_TRUE(linhasT().isEmpty());
}

// 10 MiB of payload plus the INSERT text puts the statement above 10 MiB.
QByteArray enorme() {
    QByteArray s = "INSERT INTO T VALUES (1, '";
    s += QByteArray(10 * 1024 * 1024, 'x');
    return s + "');\n";
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ScriptRuim,
    ::testing::Values(
        CasoRuim{"UnbalancedQuote",
                 "INSERT INTO T VALUES (1, 'abc);\nINSERT INTO T VALUES (2, 'b');\n", false, true},
        // The comment swallows the rest of the script: refused, naming its line.
        CasoRuim{"UnterminatedBlockComment",
                 "INSERT INTO T VALUES (1, 'a') /* oops;\nINSERT INTO T VALUES (2, 'b');", false,
                 true, true},
        // Over the server's 10 MiB: refused as read, never sent.
        CasoRuim{"TenMebibyteStatement", enorme(), false, false, true},
        CasoRuim{"StatementWithoutTerminatorAtTheEnd", "INSERT INTO T VALUES (1, 'a')", false,
                 true}),
    [](const auto& p) { return std::string(p.param.nome); });

TEST_F(ExecutorScriptTest, BinaryJunkEndsWithoutACrashOrHang) {
    // A fixed seed makes the junk repeat from run to run.
    QRandomGenerator gerador(20261213);
    for (int rodada = 0; rodada < 3; ++rodada) {
        QByteArray lixo(64 * 1024, '\0');
        for (char& b : lixo) {
            b = static_cast<char>(gerador.bounded(256));
        }
        // Reset so a stop flag left by the previous round does not skip this one.
        estado_.GerouErroScript = false;
        const int lidas = roda(lixo);
        EXPECT_EQ(lidas, lixo.count('\n') + (lixo.endsWith('\n') ? 0 : 1));
        // Whatever failed is in the error script.
        EXPECT_EQ(executor_->houveFalhas(), QFileInfo(erros_).size() > 0);
    }
}

// ---- The same scripts through the Firebird command-line tool on a twin database.

QString isql() {
    // The tool is expected at this fixed path; the twin test fails at once if it is not
    // executable.
    return QStringLiteral("/usr/bin/isql-fb");
}

// Runs the script with isql on `location`; the password travels in its environment.
void rodaIsql(const QString& script, const QString& location) {
    // -q runs quietly and -i reads the script file; the run must end within two minutes with exit
    // code 0 and nothing on standard error.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ISC_USER"), t::firebirdUser());
    env.insert(QStringLiteral("ISC_PASSWORD"), t::firebirdPassword());
    p.setProcessEnvironment(env);
    p.start(isql(), {QStringLiteral("-q"), QStringLiteral("-i"), script, location});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).toStdString(), "");
}

// What the twin comparison looks at: user columns with their types and defaults,
// procedure and trigger sources, and every row of the user tables (line ends as LF).
QStringList retrato(db::FbConnection& c, const QStringList& tabelas) {
    // Each row becomes its fields joined by '|', trimmed, with nulls shown as "<null>", so two
    // databases compare as plain text.
    QStringList out;
    const auto junta = [&](const QString& sql) {
        const db::SqlResult r = c.query(sql);
        for (int i = 0; i < r.rowCount(); ++i) {
            QStringList campos;
            for (int k = 0; k < r.columnCount(); ++k) {
                campos << (r.value(i, k).isNull() ? QStringLiteral("<null>")
                                                  : r.value(i, k).toString().trimmed());
            }
            // CR LF turns into LF, so a CR LF run and an LF run of the same script give the same
            // snapshot.
            out << campos.join(QLatin1Char('|'))
                       .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        }
    };
    junta(QStringLiteral(
        "SELECT RF.RDB$RELATION_NAME, RF.RDB$FIELD_NAME, RF.RDB$FIELD_POSITION, F.RDB$FIELD_TYPE, "
        "F.RDB$FIELD_LENGTH, F.RDB$FIELD_SCALE, RF.RDB$NULL_FLAG, RF.RDB$DEFAULT_SOURCE "
        "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
        "WHERE COALESCE(RF.RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1, 3"));
    junta(QStringLiteral("SELECT RDB$PROCEDURE_NAME, RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES "
                         "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1"));
    junta(QStringLiteral("SELECT RDB$TRIGGER_NAME, RDB$TRIGGER_SOURCE FROM RDB$TRIGGERS "
                         "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1"));
    for (const QString& tabela : tabelas) {
        // Column 1 is the table name literal, so ORDER BY 2 sorts on the table's first column.
        junta(QStringLiteral("SELECT '%1', X.* FROM %1 X ORDER BY 2").arg(tabela));
    }
    return out;
}

// Covers terminators inside strings and comments, a trailing comment, a string across lines, two
// statements on a line, a procedure and trigger under ^, a block under !!, and a column default
// holding a terminator.
const char* const ScriptGemeo =
    "-- twin script\n"
    "CREATE TABLE A (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(40), OBS VARCHAR(200));"
    " -- tail\n"
    "CREATE TABLE B (ID INTEGER, V NUMERIC(15,2), W VARCHAR(10) DEFAULT 'w;');\n"
    "/* a block\n   comment; with a terminator */\n"
    "SET TERM ^ ;\n"
    "CREATE PROCEDURE SOMA (X INTEGER) RETURNS (Y INTEGER)\n"
    "AS\n"
    "\n"
    "-- comment inside; kept\n"
    "BEGIN\n"
    "  Y = X + 1; /* inline; */\n"
    "  SUSPEND;\n"
    "END^\n"
    "CREATE TRIGGER A_BI FOR A ACTIVE BEFORE INSERT AS\n"
    "BEGIN\n"
    "  NEW.OBS = COALESCE(NEW.OBS, 'auto;');\n"
    "END^\n"
    "SET TERM ; ^\n"
    "COMMIT;\n"
    "INSERT INTO A VALUES (1, 'um;dois', 'x--y /* z */');\n"
    "INSERT INTO A VALUES (2, 'linha1\n"
    "linha2;', NULL); INSERT INTO B (ID, V) VALUES (1, 2.5);\n"
    "INSERT INTO A (ID, NOME) VALUES (3, 'tres');\n"
    "INSERT INTO B (ID, V) SELECT Y, 1 FROM SOMA(4);\n"
    "SET TERM !! ;\n"
    "EXECUTE BLOCK AS\n"
    "DECLARE I INTEGER = 10;\n"
    "BEGIN\n"
    "  WHILE (I < 13) DO\n"
    "  BEGIN\n"
    "    INSERT INTO B (ID, V) VALUES (:I, :I * 1.5);\n"
    "    I = I + 1;\n"
    "  END\n"
    "END!!\n"
    "SET TERM ; !!\n"
    "UPDATE A SET NOME = NOME || '!' WHERE ID = 1;\n"
    "COMMIT;\n";

// Runs the script twice, with LF and with CR LF, each on new databases for both tools, and
// requires the two snapshots to match.
TEST_F(ExecutorScriptTest, GivesTheSameDatabaseAsTheCommandLineTool) {
    ASSERT_TRUE(QFileInfo(isql()).isExecutable()) << "firebird3.0-utils missing";
    for (const bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        QByteArray texto(ScriptGemeo);
        if (crlf) {
            texto.replace("\n", "\r\n");
        }
        const QString nome = crlf ? QStringLiteral("crlf") : QStringLiteral("lf");
        const QString caminho = dir_ + QStringLiteral("/gemeo-") + nome + QStringLiteral(".sql");
        t::writeFile(caminho, texto);

        db::FbConnection nosso;
        nosso.setParams(t::firebirdParams(
            t::firebirdLocation(dir_ + QStringLiteral("/nosso-") + nome + QStringLiteral(".fdb"))));
        nosso.createDatabase();
        EstadoAtualizador estado;
        estado.Banco = &nosso;
        ExibicaoGravada exibicao;
        ExecutorScript executor(estado, exibicao,
                                dir_ + QStringLiteral("/erros-") + nome + QStringLiteral(".sql"));
        // The executor's return value is not checked here; only its failure flag is.
        executor.ExecutaScript(caminho);
        EXPECT_FALSE(executor.houveFalhas()) << executor.ultimoErro().toStdString();

        const QString gemeo =
            t::firebirdLocation(dir_ + QStringLiteral("/isql-") + nome + QStringLiteral(".fdb"));
        {
            // Only creates the empty twin; its scope ends before isql attaches to it.
            db::FbConnection criador;
            criador.setParams(t::firebirdParams(gemeo));
            criador.createDatabase();
        }
        rodaIsql(caminho, gemeo);
        db::FbConnection deles;
        deles.setParams(t::firebirdParams(gemeo));
        deles.open();
        // The run can leave this connection closed, as its last directive is COMMIT.
        if (!nosso.isOpen()) {
            nosso.open();
        }
        const QStringList tabelas{QStringLiteral("A"), QStringLiteral("B")};
        const QStringList esperado = retrato(deles, tabelas);
        // More than 15 snapshot lines guard against two empty snapshots matching.
        EXPECT_GT(esperado.size(), 15);
        EXPECT_EQ(retrato(nosso, tabelas).join(u'\n').toStdString(),
                  esperado.join(u'\n').toStdString());
    }
}

} // namespace
