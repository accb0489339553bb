// The safety backup's output rule (chunks to lines, the summary), the chunked decoding and
// the console capture with small live reads; the driver with a scripted stand-in for gbak
// and the fetch (the real gbak and the simulator are in SafetyBackup_itest.cpp).

#include "support/TestEnv.h"
#include "updater/SafetyBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

using namespace backupov;

namespace {

// Brackets make an empty list visible as "[]" in failure messages.
std::string show(const QStringList& l) {
    return ("[" + l.join(QStringLiteral("|")) + "]").toStdString();
}

// Each chunk is fed in turn and its shown lines are compared. Traced through the third case:
// "gbak: a\ngbak: b" shows "gbak: a" and holds "gbak: b"; then "c\ngbak: d\n" shows "gbak:
// bc|gbak: d". A chunk with no break at all is shown at once as its own line.
TEST(SaidaBackup, ChunksBecomeLinesAsTheyArrive) {
    struct Caso {
        const char* nome;
        std::vector<const char*> pedacos;
        // What each chunk shows, lines joined by "|", "-" for nothing shown.
        std::vector<const char*> mostrado;
        const char* espera; // TextoLinha after the last chunk
    };
    // In "CR LF cut between chunks", the lone "\r" already ends "a", so the "\n" at the start of
    // the next chunk yields an empty line before "b".
    const std::vector<Caso> casos = {
        {"whole lines", {"gbak: a\ngbak: b\n"}, {"gbak: a|gbak: b"}, ""},
        {"no break yet: shown at once, as a line of its own",
         {"gbak: wri", "ting\n"},
         {"gbak: wri", "ting"},
         ""},
        {"text after the last break waits",
         {"gbak: a\ngbak: b", "c\ngbak: d\n"},
         {"gbak: a", "gbak: bc|gbak: d"},
         ""},
        {"waiting text goes with the next chunk", {"x\ny", "z"}, {"x", "yz"}, ""},
        {"waiting text joins the next line", {"x\ny", "z\nw"}, {"x", "yz"}, "w"},
        {"CR LF is one break", {"a\r\nb\r\n"}, {"a|b"}, ""},
        {"CR LF cut between chunks", {"a\r", "\nb\n"}, {"a", "|b"}, ""},
        {"lone CR ends a line", {"a\rb\n"}, {"a|b"}, ""},
        {"empty lines kept", {"a\n\nb\n"}, {"a||b"}, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        SaidaBackup saida;
        // Guards against a table row whose chunk and expectation lists differ in length; as an
        // ASSERT it stops the whole test.
        ASSERT_EQ(c.pedacos.size(), c.mostrado.size());
        for (size_t i = 0; i < c.pedacos.size(); ++i) {
            const QStringList linhas = saida.MostraSaida(QString::fromUtf8(c.pedacos[i]));
            const QString esperado = QString::fromUtf8(c.mostrado[i]);
            if (esperado == QLatin1String("-")) {
                EXPECT_TRUE(linhas.isEmpty()) << i << show(linhas);
            } else {
                EXPECT_EQ(linhas.join(QLatin1Char('|')), esperado) << i;
            }
        }
        // TextoLinha is the text still waiting for a line break after the last chunk, such as "w"
        // in the fifth case.
        EXPECT_EQ(saida.TextoLinha(), QString::fromUtf8(c.espera));
    }
}

TEST(SaidaBackup, WhatWaitsAtTheEndIsShown) {
    SaidaBackup saida;
    saida.MostraSaida(QStringLiteral("gbak:closing file, committing, and finishing. 100 bytes\n"
                                     "gbak: ultima"));
    // The held text is returned once as a line; the second call returns nothing because the first
    // cleared it.
    EXPECT_EQ(saida.Restante(), QStringList{QStringLiteral("gbak: ultima")});
    EXPECT_TRUE(saida.Restante().isEmpty());
}

TEST(SaidaBackup, StartLineAndTimeLine) {
    const QDateTime inicio(QDate(2026, 3, 1), QTime(23, 59, 58));
    SaidaBackup saida(inicio);
    EXPECT_EQ(saida.IniciaSaida(QTime(9, 5, 7)),
              (QStringList{QStringLiteral("Rotina de Back-up iniciada, hora atual: 09:05:07."),
                           QString()}));
    // Starting at 23:59:58, 3725 s later the clock reads 01:02:03 after passing midnight, while
    // the elapsed time is 3725 s = 1 h 2 min 5 s, shown as 01:02:05.
    EXPECT_EQ(saida.LinhaHora(inicio.addSecs(3725)),
              QStringLiteral("Hora atual: 01:02:03, tempo gasto: 01:02:05."));
}

// The phrase counts only when it is whole on one line, matched without regard to case, and within
// the last three non-blank lines; lines holding only spaces count as blank.
TEST(SaidaBackup, SuccessPhraseInTheLastThreeNonBlankLines) {
    struct Caso {
        const char* nome;
        const char* saida;
        bool sucesso;
    };
    const std::vector<Caso> casos = {
        {"gbak's own last line",
         "gbak:writing data for table X\n"
         "gbak:closing file, committing, and finishing. 2048 bytes written\n",
         true},
        {"followed by two lines and blanks",
         "gbak:closing file, committing, and finishing. 2048 bytes written\n"
         "a\n   \n\nb\n\n",
         true},
        {"followed by three lines", "gbak:closing file, committing, and finishing.\na\nb\nc\n",
         false},
        {"upper case", "GBAK:CLOSING FILE, COMMITTING, AND FINISHING. 10 BYTES\n", true},
        {"an error",
         "gbak: ERROR:Unable to open file\ngbak:Exiting before completion due to "
         "errors\n",
         false},
        {"phrase cut over a line break", "closing file, committing,\nand finishing\n", false},
        {"nothing", "", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        SaidaBackup saida;
        saida.IniciaSaida(QTime(10, 0));
        // In chunks of the read size.
        const QString texto = QString::fromUtf8(c.saida);
        // Feeding pieces of the driver's read size can cut the phrase across chunks, and it must
        // still be found on the rebuilt line.
        for (qsizetype i = 0; i < texto.size(); i += SaidaBackup::TamanhoLeitura) {
            saida.MostraSaida(texto.mid(i, SaidaBackup::TamanhoLeitura));
        }
        // Flushes any held text first, so a final line with no break would still be considered.
        saida.Restante();
        EXPECT_EQ(saida.FraseEncontrada(), c.sucesso) << saida.UltimasLinhas().toStdString();
    }
}

TEST(DecodificadorSaida, ACharacterCutByAReadComesOutWhole) {
    // In UTF-8, "ó", "ç", "ã" and "í" take two bytes and each CJK character takes three, so read
    // sizes from 1 to 5 cut characters at every offset.
    const QByteArray texto = QStringLiteral("Cópia de segurança concluída: 日本\n").toUtf8();
    for (qsizetype tamanho = 1; tamanho <= 5; ++tamanho) {
        SCOPED_TRACE(tamanho);
        DecodificadorSaida d;
        QString junto;
        for (qsizetype i = 0; i < texto.size(); i += tamanho) {
            junto += d.decodifica(texto.mid(i, tamanho));
        }
        junto += d.termina();
        EXPECT_EQ(junto, QString::fromUtf8(texto));
    }
    // Bytes that are not UTF-8 come out as Latin-1, also when cut at the end.
    DecodificadorSaida d;
    // 0xE7 and 0xE3 do not form valid UTF-8 here, so they are decoded as Latin-1 "ç" and "ã".
    EXPECT_EQ(d.decodifica(QByteArray("a\xe7\xe3o ")), QStringLiteral("a\u00e7\u00e3o "));
    // 0xC3 could start a two-byte sequence, so it is held back; termina, with no continuation
    // byte, emits it as Latin-1 "Ã".
    EXPECT_EQ(d.decodifica(QByteArray("x\xc3")), QStringLiteral("x"));
    EXPECT_EQ(d.termina(), QStringLiteral("\u00c3"));
}

// ---- Console capture --------------------------------------------------------------------

QString script(const QString& pasta, const QString& nome, const QByteArray& texto) {
    // Writes a shell script and makes it readable, writable and executable by the owner only.
    const QString caminho = pasta + QLatin1Char('/') + nome;
    test::writeFile(caminho, QByteArray("#!/bin/sh\n") + texto);
    QFile::setPermissions(caminho, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return caminho;
}

// The script writes 600 bytes, then waits up to 200 × 0.05 s = 10 s for the signal file named by
// its first argument; the callback creates that file only after receiving those 600 bytes, so exit
// code 3 rather than 9 proves the output arrived while the program was still running.
TEST(CaptureConsoleOutput, SmallReadsArriveWhileTheProgramRuns) {
    const QString pasta = test::scratchDir(QStringLiteral("captura"));
    const QString sinal = pasta + QStringLiteral("/continua");
    // 600 bytes, then the program waits until the reader has seen them.
    const QString prog =
        script(pasta, QStringLiteral("fala"),
               "head -c 600 /dev/zero | tr '\\0' 'x'\n"
               "i=0; while [ ! -e \"$1\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
               "[ -e \"$1\" ] || exit 9\n"
               "echo fim 1>&2\nexit 3\n");
    std::vector<qsizetype> tamanhos;
    QByteArray tudo;
    // The callback receives each raw piece as it is read, before any decoding.
    const ResultadoCaptura r = CaptureConsoleOutput(prog, {sinal}, {}, [&](const QByteArray& p) {
        tamanhos.push_back(p.size());
        tudo += p;
        if (tudo.size() >= 600 && !QFileInfo::exists(sinal)) {
            test::writeFile(sinal, "");
        }
    });
    EXPECT_TRUE(r.iniciou);
    EXPECT_TRUE(r.terminou);
    EXPECT_EQ(r.codigo, 3); // exit code reported, the standard error merged in
    EXPECT_FALSE(r.sucesso());
    // "fim" was written to standard error, yet it arrives in the same stream after the x's.
    EXPECT_EQ(tudo, QByteArray(600, 'x') + "fim\n");
    for (qsizetype t : tamanhos) {
        EXPECT_LE(t, SaidaBackup::TamanhoLeitura);
    }
    EXPECT_GE(tamanhos.size(), 3u);
}

TEST(CaptureConsoleOutput, SecretsInTheEnvironmentNotOnTheCommandLine) {
    const QString pasta = test::scratchDir(QStringLiteral("captura-amb"));
    // The script prints the two variables, its own command line from /proc with NULs turned into
    // spaces, its working directory and its umask.
    const QString prog = script(pasta, QStringLiteral("amb"),
                                "echo \"$ISC_USER:$ISC_PASSWORD\"\n"
                                "tr '\\0' ' ' < /proc/$$/cmdline; echo\n"
                                "pwd\numask\n");
    QByteArray tudo;
    const ResultadoCaptura r =
        CaptureConsoleOutput(prog, {QStringLiteral("a b")},
                             {{QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA")},
                              {QStringLiteral("ISC_PASSWORD"), QStringLiteral("s3gr3d0")}},
                             [&](const QByteArray& p) { tudo += p; });
    ASSERT_TRUE(r.sucesso()) << r.erro.toStdString();
    const QStringList linhas = QString::fromUtf8(tudo).split(QLatin1Char('\n'));
    ASSERT_GE(linhas.size(), 4);
    EXPECT_EQ(linhas[0], QStringLiteral("SYSDBA:s3gr3d0"));
    // The password travels only through the environment, while the argument "a b" still reaches
    // the program as given.
    EXPECT_FALSE(linhas[1].contains(QStringLiteral("s3gr3d0")));
    EXPECT_TRUE(linhas[1].contains(QStringLiteral("a b")));
    // The program runs with its own folder as the working directory.
    EXPECT_EQ(linhas[2], QFileInfo(pasta).canonicalFilePath());
    // A umask of 0077 makes files the program creates private to the owner, which is why the real
    // backup ends up with mode 0600.
    EXPECT_EQ(linhas[3], QStringLiteral("0077"));
}

TEST(CaptureConsoleOutput, AProgramThatDoesNotStart) {
    bool leu = false;
    const ResultadoCaptura r = CaptureConsoleOutput(QStringLiteral("/nao/existe/gbak"), {}, {},
                                                    [&](const QByteArray&) { leu = true; });
    // When the program cannot be started, only erro explains why, and the callback is never
    // called.
    EXPECT_FALSE(r.iniciou);
    EXPECT_FALSE(r.sucesso());
    EXPECT_FALSE(r.erro.isEmpty());
    EXPECT_FALSE(leu);
}

// ---- The driver with a stand-in tool --------------------------------------------------

class VisaoGravada : public VisaoBackupSeguranca {
public:
    QStringList eventos;
    QStringList linhas;
    void inicioBackup(const QString& alvo) override { eventos << QStringLiteral("inicio:") + alvo; }
    void saidaLinhas(const QStringList& l) override { linhas += l; }
    void saidaResumo(bool sucesso, const QString& texto) override {
        // The summary is recorded as an event tagged by outcome and also appended to the lines.
        eventos << (sucesso ? QStringLiteral("azul:") : QStringLiteral("vermelho:")) + texto;
        linhas << texto;
    }
    void fimBackup() override { eventos << QStringLiteral("fim"); }
};

// A run succeeds only when the phrase appears and the exit code is 0; in the "killed" case the
// phrase is printed but the process dies from a signal, so it fails.
TEST(BackupSeguranca, OutcomeNeedsThePhraseAndExitCodeZero) {
    struct Caso {
        const char* nome;
        const char* corpo; // the stand-in gbak's script
        bool sucesso;
    };
    const std::vector<Caso> casos = {
        {"phrase and 0", "echo 'gbak:closing file, committing, and finishing. 512 bytes'\n", true},
        {"phrase but non-zero",
         "echo 'gbak:closing file, committing, and finishing. 512 bytes'\nexit 1\n", false},
        {"no phrase", "echo 'gbak: ERROR:cannot open backup file'\nexit 0\n", false},
        {"killed", "echo 'gbak:closing file, committing, and finishing.'\nkill -9 $$\n", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // The trailing slash matters because the driver appends file names straight onto this
        // prefix.
        const QString util = test::scratchDir(QStringLiteral("util")) + QLatin1Char('/');
        const QString fonte = test::scratchDir(QStringLiteral("servidor"));
        const QString gbak = script(fonte, QStringLiteral("gbak"), c.corpo);
        test::writeFile(fonte + QStringLiteral("/firebird.msg"), "msg");
        QStringList pedidos;
        QStringList mensagens;
        VisaoGravada visao;
        BackupSeguranca backup(
            util, QStringLiteral("senha"),
            [&](const QString& servidor, const QString& local) {
                pedidos << servidor + QStringLiteral(" -> ") + local;
                // The file name is the last backslash-separated part of the server path, and the
                // old local copy is removed first because QFile::copy does not overwrite an
                // existing file.
                const QString nome = servidor.section(QLatin1Char('\\'), -1);
                QFile::remove(local);
                return QFile::copy(fonte + QLatin1Char('/') + nome, local);
            },
            [&](const QString&, const QString& m, Avisos::Icone, const QString&) {
                mensagens << m;
            },
            visao);
        const ResultadoBackupSeguranca r =
            backup.Executa(QStringLiteral(" 127.0.0.1/3050:/x.fdb "), QStringLiteral(" /t.fbk "));
        EXPECT_TRUE(r.ferramentaObtida);
        EXPECT_EQ(r.sucesso, c.sucesso);
        EXPECT_TRUE(mensagens.isEmpty());
        // Exactly two fetches, in order: gbak into its own subfolder, then firebird.msg beside
        // that subfolder, both requested by backslash server paths.
        EXPECT_EQ(pedidos, (QStringList{QStringLiteral("PADRAO\\ATUALIZADOR\\gbak -> ") + util +
                                            QStringLiteral("gbak/gbak"),
                                        QStringLiteral("PADRAO\\ATUALIZADOR\\firebird.msg -> ") +
                                            util + QStringLiteral("firebird.msg")}));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(util + QStringLiteral("gbak/gbak")).constData(), &st),
                  0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(visao.eventos.size(), 3);
        // inicioBackup receives the target exactly as given, spaces included.
        EXPECT_EQ(visao.eventos[0], QStringLiteral("inicio: /t.fbk "));
        EXPECT_EQ(visao.eventos[1], c.sucesso
                                        ? QStringLiteral("azul:Back-up concluído com sucesso!")
                                        : QStringLiteral("vermelho:Erro ao concluir o back-up"));
        EXPECT_EQ(visao.eventos[2], QStringLiteral("fim"));
        // Lines run from the start line, through the tool output and the summary, to the time
        // line, with an empty line just before the time line.
        ASSERT_GE(visao.linhas.size(), 5);
        EXPECT_TRUE(visao.linhas.first().startsWith(
            QStringLiteral("Rotina de Back-up iniciada, hora atual: ")));
        EXPECT_TRUE(visao.linhas.last().startsWith(QStringLiteral("Hora atual: ")));
        EXPECT_EQ(visao.linhas.at(visao.linhas.size() - 2), QString());
    }
}

TEST(BackupSeguranca, AFailedFetchShowsTheMessageAndRunsNothing) {
    // Ok writes a file and returns true, Falha returns false, and SemArquivo returns true without
    // writing anything, so the driver must also check that the file exists.
    enum class Busca { Ok, Falha, SemArquivo };
    struct Caso {
        const char* nome;
        std::vector<Busca> buscas; // gbak, firebird.msg
        int pedidos;
    };
    const std::vector<Caso> casos = {
        {"gbak fails", {Busca::Falha, Busca::Ok}, 1},
        {"firebird.msg fails", {Busca::Ok, Busca::Falha}, 2},
        {"gbak not on the server (true, no file)", {Busca::SemArquivo, Busca::Ok}, 1},
        {"firebird.msg not on the server", {Busca::Ok, Busca::SemArquivo}, 2},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const QString util = test::scratchDir(QStringLiteral("util-falha")) + QLatin1Char('/');
        int pedidos = 0;
        QStringList mensagens;
        VisaoGravada visao;
        BackupSeguranca backup(
            util, QStringLiteral("senha"),
            [&](const QString&, const QString& local) {
                // at() throws if the driver asks for more fetches than the case lists.
                const Busca b = c.buscas.at(static_cast<size_t>(pedidos++));
                if (b == Busca::Ok) {
                    test::writeFile(local, "#!/bin/sh\necho ran\n");
                }
                return b != Busca::Falha;
            },
            [&](const QString& t, const QString& m, Avisos::Icone i, const QString& e) {
                EXPECT_EQ(i, Avisos::Icone::Erro);
                mensagens << t + QLatin1Char('|') + m + QLatin1Char('|') + e;
            },
            visao);
        const ResultadoBackupSeguranca r =
            backup.Executa(QStringLiteral("/x.fdb"), QStringLiteral("/t.fbk"));
        EXPECT_FALSE(r.ferramentaObtida);
        EXPECT_FALSE(r.sucesso);
        EXPECT_FALSE(r.captura.iniciou);
        // A failure on gbak means firebird.msg is never requested (1 fetch); a failure on
        // firebird.msg means 2.
        EXPECT_EQ(pedidos, c.pedidos); // stops at the first failure
        // Whichever file fails, the same three-part message names gbak.exe, with "usuário" as the
        // title.
        EXPECT_EQ(mensagens, QStringList{QStringLiteral(
                                 "usuário|Ocorreu um erro ao tentar executar o sistema de backup.|"
                                 "Não foi possível encontrar o arquivo gbak.exe na pasta.")});
        // Start and end are still reported, but with no summary and no lines, since nothing ran.
        EXPECT_EQ(visao.eventos,
                  (QStringList{QStringLiteral("inicio:/t.fbk"), QStringLiteral("fim")}));
        EXPECT_TRUE(visao.linhas.isEmpty());
    }
}

} // namespace
