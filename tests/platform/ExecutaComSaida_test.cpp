#include "common/StopRequest.h"
#include "platform/ExecutaComSaida.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

using backupov::ExecutaComSaida;
using backupov::MaxLinhaConsole;
using backupov::ProgramaConsole;
using backupov::ResultadoConsole;
using backupov::TextoDoConsole;
using Fim = backupov::ResultadoConsole::Fim;
using namespace std::chrono_literals;

namespace {

struct Execucao {
    ResultadoConsole resultado;
    QStringList linhas;
};

Execucao executa(const ProgramaConsole& programa) {
    Execucao execucao;
    execucao.resultado =
        ExecutaComSaida(programa, [&](const QString& linha) { execucao.linhas << linha; });
    return execucao;
}

// A shell script in a scratch file, executable.
QString script(const QString& pasta, const QString& nome, const QByteArray& texto) {
    const QString caminho = pasta + QLatin1Char('/') + nome;
    backupov::test::writeFile(caminho, QByteArray("#!/bin/sh\n") + texto);
    QFile::setPermissions(caminho, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return caminho;
}

ProgramaConsole shell(const QString& arquivo, const QStringList& argumentos = {}) {
    ProgramaConsole programa;
    programa.programa = QStringLiteral("/bin/sh");
    programa.argumentos = QStringList{arquivo} + argumentos;
    return programa;
}

// False once the process is gone or a zombie.
bool vivo(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray texto = stat.readAll();
    const qsizetype fecha = texto.lastIndexOf(')');
    if (fecha < 0 || fecha + 2 >= texto.size()) {
        return false;
    }
    const char estado = texto.at(fecha + 2);
    return estado != 'Z' && estado != 'X';
}

bool morreEm(qint64 pid, int ms) {
    QDeadlineTimer prazo(ms);
    while (vivo(pid)) {
        if (prazo.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

QString u16(const char16_t* texto) {
    return QString::fromUtf16(texto);
}

} // namespace

TEST(ExecutaComSaida, LinhasChegamInteirasEmOrdemComSaidaEErroMisturadas) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-linhas"));
    struct Caso {
        const char* nome;
        QByteArray texto;
        QStringList esperado;
    };
    const std::vector<Caso> casos = {
        {"saída e erro intercalados",
         "echo o1; echo e1 >&2; echo o2; echo e2 >&2; echo o3\n",
         {"o1", "e1", "o2", "e2", "o3"}},
        {"CR LF e linhas vazias", "printf 'a\\r\\n\\nb\\r\\n\\n'\n", {"a", "", "b", ""}},
        {"última linha sem quebra", "printf 'um\\ndois'\n", {"um", "dois"}},
        {"última linha sem quebra em outro bloco",
         "echo um; sleep 0.1; printf dois\n",
         {"um", "dois"}},
        {"linha em dois blocos",
         "printf 'come'; sleep 0.2; printf 'ço\\nfim\\n'\n",
         {QStringLiteral("começo"), "fim"}},
        {"UTF-8 válido", "printf 'a\\303\\251b \\342\\202\\254\\n'\n", {u16(u"a\u00E9b \u20AC")}},
        {"bytes que não são UTF-8 viram Latin-1",
         "printf 'a\\351b\\n\\307\\343o\\n'\n",
         {u16(u"a\u00E9b"), u16(u"\u00C7\u00E3o")}},
        {"UTF-8 e Latin-1 na mesma linha", "printf '\\303\\251\\351\\n'\n", {u16(u"\u00E9\u00E9")}},
        {"sequência UTF-8 partida entre dois blocos",
         "printf 'x\\303'; sleep 0.2; printf '\\251\\n'\n",
         {u16(u"x\u00E9")}},
    };
    int i = 0;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const QString arquivo = script(pasta, QStringLiteral("caso%1.sh").arg(i++), caso.texto);
        const Execucao execucao = executa(shell(arquivo));
        EXPECT_EQ(execucao.resultado.fim, Fim::Terminou) << execucao.resultado.erro.toStdString();
        EXPECT_EQ(execucao.resultado.codigo, 0);
        EXPECT_EQ(execucao.linhas, caso.esperado);
    }
}

TEST(ExecutaComSaida, LinhaChegaEnquantoOProgramaRodaEOsTimersContinuam) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-vivo"));
    const QString arquivo =
        script(pasta, QStringLiteral("lento.sh"), "echo $$\nsleep 0.5\necho fim\n");
    int batidas = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++batidas; });
    timer.start(20);

    QStringList linhas;
    bool rodavaNaPrimeiraLinha = false;
    int batidasNaPrimeiraLinha = -1;
    QElapsedTimer relogio;
    relogio.start();
    const ResultadoConsole resultado = ExecutaComSaida(shell(arquivo), [&](const QString& linha) {
        if (linhas.isEmpty()) {
            rodavaNaPrimeiraLinha = vivo(linha.toLongLong());
            batidasNaPrimeiraLinha = batidas;
        }
        linhas << linha;
    });
    const qint64 duracao = relogio.elapsed();
    timer.stop();

    EXPECT_TRUE(resultado.sucesso()) << resultado.erro.toStdString();
    ASSERT_EQ(linhas.size(), 2);
    EXPECT_EQ(linhas.at(1), QStringLiteral("fim"));
    EXPECT_TRUE(rodavaNaPrimeiraLinha) << "the first line came only after the program ended";
    EXPECT_GE(duracao, 500);
    // Ticks every 20 ms during about 500 ms of sleep: well above 5 when events are pumped,
    // none when the main thread blocks in a wait.
    EXPECT_GE(batidas - batidasNaPrimeiraLinha, 5);
}

TEST(ExecutaComSaida, ComoOProgramaTerminou) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-fim"));
    struct Caso {
        const char* nome;
        QByteArray texto;
        Fim fim;
        int codigo;
        bool sucesso;
        const char* erro; // a part of the error text
    };
    const std::vector<Caso> casos = {
        {"código 0", "echo ok; exit 0\n", Fim::Terminou, 0, true, ""},
        {"código 3 é falha", "echo gbak: ERROR; exit 3\n", Fim::Terminou, 3, false, ""},
        {"morto por sinal", "echo antes; kill -9 $$\n", Fim::Caiu, -1, false,
         "/bin/sh terminou de forma anormal (sinal 9)"},
    };
    int i = 0;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const QString arquivo = script(pasta, QStringLiteral("fim%1.sh").arg(i++), caso.texto);
        const Execucao execucao = executa(shell(arquivo));
        EXPECT_EQ(execucao.resultado.fim, caso.fim);
        EXPECT_EQ(execucao.resultado.codigo, caso.codigo);
        EXPECT_EQ(execucao.resultado.sucesso(), caso.sucesso);
        EXPECT_EQ(execucao.resultado.erro.isEmpty(), caso.fim == Fim::Terminou)
            << execucao.resultado.erro.toStdString();
        EXPECT_TRUE(execucao.resultado.erro.contains(QString::fromUtf8(caso.erro)))
            << execucao.resultado.erro.toStdString();
        EXPECT_EQ(execucao.linhas.size(), 1);
    }
}

TEST(ExecutaComSaida, ProgramaInexistenteDaErroComSeuNome) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-ausente"));
    const QStringList programas = {
        pasta + QStringLiteral("/gbak3/gbak-ausente"),
        QStringLiteral("backupov-programa-que-nao-existe"),
    };
    for (const QString& nome : programas) {
        SCOPED_TRACE(nome.toStdString());
        ProgramaConsole programa;
        programa.programa = nome;
        programa.argumentos = {QStringLiteral("-B")};
        const Execucao execucao = executa(programa);
        EXPECT_EQ(execucao.resultado.fim, Fim::NaoIniciou);
        EXPECT_FALSE(execucao.resultado.sucesso());
        EXPECT_TRUE(execucao.resultado.erro.contains(nome))
            << execucao.resultado.erro.toStdString();
        EXPECT_TRUE(execucao.linhas.isEmpty());
    }
}

TEST(ExecutaComSaida, TempoEsgotadoMataOProgramaEOQueEleIniciou) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-limite"));
    const QString arquivo =
        script(pasta, QStringLiteral("trava.sh"), "sleep 30 &\necho $!\necho $$\nsleep 30\n");
    ProgramaConsole programa = shell(arquivo);
    programa.limite = 400ms;
    QElapsedTimer relogio;
    relogio.start();
    const Execucao execucao = executa(programa);
    const qint64 duracao = relogio.elapsed();

    EXPECT_EQ(execucao.resultado.fim, Fim::TempoEsgotado);
    EXPECT_FALSE(execucao.resultado.sucesso());
    EXPECT_TRUE(execucao.resultado.erro.contains(QStringLiteral("/bin/sh")))
        << execucao.resultado.erro.toStdString();
    EXPECT_GE(duracao, 400);
    EXPECT_LT(duracao, 2500);
    ASSERT_EQ(execucao.linhas.size(), 2);
    EXPECT_TRUE(morreEm(execucao.linhas.at(1).toLongLong(), 2000)) << "the program still runs";
    EXPECT_TRUE(morreEm(execucao.linhas.at(0).toLongLong(), 2000))
        << "the program's own child still runs";
}

TEST(ExecutaComSaida, VariavelDeAmbienteChegaAoFilhoENuncaALinhaDeComando) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-ambiente"));
    const QString arquivo =
        script(pasta, QStringLiteral("ambiente.sh"),
               "printf 'senha:%s\\n' \"${ISC_PASSWORD-<ausente>}\"\n"
               "printf 'usuario:%s\\n' \"${ISC_USER-<ausente>}\"\n"
               "printf 'marcador:%s\\n' \"${BACKUPOV_TEST_MARCADOR-<ausente>}\"\n"
               "printf 'cmdline:'; tr '\\000' ' ' < /proc/$$/cmdline; echo\n");
    ASSERT_FALSE(qEnvironmentVariableIsSet("ISC_PASSWORD"));
    qputenv("BACKUPOV_TEST_MARCADOR", "herdado");
    qputenv("ISC_USER", "outro");
    struct Restaura {
        ~Restaura() {
            qunsetenv("BACKUPOV_TEST_MARCADOR");
            qunsetenv("ISC_USER");
        }
    } restaura;
    const QString senha = QStringLiteral("s3nh@ de teste $(x) 'q'");
    ProgramaConsole programa = shell(arquivo, {QStringLiteral("-B")});
    programa.ambiente = {{QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA")},
                         {QStringLiteral("ISC_PASSWORD"), senha}};
    const Execucao execucao = executa(programa);

    EXPECT_TRUE(execucao.resultado.sucesso()) << execucao.resultado.erro.toStdString();
    ASSERT_EQ(execucao.linhas.size(), 4);
    EXPECT_EQ(execucao.linhas.at(0), QStringLiteral("senha:") + senha);
    EXPECT_EQ(execucao.linhas.at(1), QStringLiteral("usuario:SYSDBA"));
    EXPECT_EQ(execucao.linhas.at(2), QStringLiteral("marcador:herdado"));
    EXPECT_EQ(execucao.linhas.at(3), QStringLiteral("cmdline:/bin/sh %1 -B ").arg(arquivo));
    EXPECT_FALSE(execucao.linhas.at(3).contains(QStringLiteral("s3nh")));
    // The agent's own environment is left as it was.
    EXPECT_FALSE(qEnvironmentVariableIsSet("ISC_PASSWORD"));
    EXPECT_EQ(qgetenv("ISC_USER"), QByteArray("outro"));
}

TEST(ExecutaComSaida, VariavelDeAmbienteInvalidaNadaInicia) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-ambiente-invalido"));
    const QString marca = pasta + QStringLiteral("/rodou");
    const QString arquivo = script(pasta, QStringLiteral("marca.sh"), "touch \"$1\"\n");
    const QString segredo = QStringLiteral("segredo-nao-aparece");
    const std::vector<std::pair<QString, QString>> casos = {
        {QString(), segredo},
        {QStringLiteral("ISC=PASSWORD"), segredo},
        {QStringLiteral("ISC") + QChar(0) + QStringLiteral("X"), segredo},
        {QStringLiteral("ISC_PASSWORD"), segredo + QChar(0)},
    };
    for (const auto& variavel : casos) {
        SCOPED_TRACE(variavel.first.toStdString());
        ProgramaConsole programa = shell(arquivo, {marca});
        programa.ambiente = {variavel};
        const Execucao execucao = executa(programa);
        EXPECT_EQ(execucao.resultado.fim, Fim::NaoIniciou);
        EXPECT_FALSE(execucao.resultado.erro.contains(segredo));
        EXPECT_FALSE(QFileInfo::exists(marca));
    }
}

TEST(ExecutaComSaida, ArgumentosChegamLiteralmenteSemShell) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-argumentos"));
    const QString marca = pasta + QStringLiteral("/injetado");
    const QStringList argumentos = {
        QStringLiteral("com espaço  duplo"),
        QStringLiteral("aspas \"duplas\" e 'simples'"),
        QStringLiteral("$(touch %1)").arg(marca),
        QStringLiteral("`touch %1`").arg(marca),
        QStringLiteral("; touch %1").arg(marca),
        QStringLiteral("*"),
        QStringLiteral("$HOME"),
        QString(),
        QStringLiteral("\\n"),
    };
    ProgramaConsole programa;
    programa.programa = QStringLiteral("/usr/bin/printf");
    programa.argumentos = QStringList{QStringLiteral("[%s]\\n")} + argumentos;
    const Execucao execucao = executa(programa);

    EXPECT_TRUE(execucao.resultado.sucesso()) << execucao.resultado.erro.toStdString();
    QStringList esperado;
    for (const QString& argumento : argumentos) {
        esperado << QLatin1Char('[') + argumento + QLatin1Char(']');
    }
    EXPECT_EQ(execucao.linhas, esperado);
    EXPECT_FALSE(QFileInfo::exists(marca));
}

TEST(ExecutaComSaida, PastaDeTrabalho) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-pasta"));
    const QString outra = backupov::test::scratchDir(QStringLiteral("ecs-pasta-outra"));
    const QString arquivo = script(pasta, QStringLiteral("pwd.sh"), "pwd -P\n");
    struct Caso {
        const char* nome;
        QString pasta;
        QString esperado;
    };
    const std::vector<Caso> casos = {
        {"a do programa", QString(), QFileInfo(pasta).canonicalFilePath()},
        {"a informada", outra, QFileInfo(outra).canonicalFilePath()},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ProgramaConsole programa;
        programa.programa = arquivo;
        programa.pasta = caso.pasta;
        const Execucao execucao = executa(programa);
        EXPECT_TRUE(execucao.resultado.sucesso()) << execucao.resultado.erro.toStdString();
        EXPECT_EQ(execucao.linhas, QStringList{caso.esperado});
    }
}

TEST(ExecutaComSaida, LinhaLongaChegaEmPedacosSemPartirUtf8) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-longa"));
    const QString dados = pasta + QStringLiteral("/longa.txt");
    // One ASCII byte first, so that a cut at MaxLinhaConsole bytes falls inside a sequence.
    const QString texto = QStringLiteral("x") + QString(100000, QChar(0xE9));
    backupov::test::writeFile(dados, texto.toUtf8());
    ProgramaConsole programa;
    programa.programa = QStringLiteral("/bin/cat");
    programa.argumentos = {dados};
    const Execucao execucao = executa(programa);

    EXPECT_TRUE(execucao.resultado.sucesso()) << execucao.resultado.erro.toStdString();
    EXPECT_GE(execucao.linhas.size(), 4);
    for (const QString& pedaco : execucao.linhas) {
        EXPECT_LE(pedaco.toUtf8().size(), MaxLinhaConsole);
    }
    EXPECT_EQ(execucao.linhas.join(QString()), texto);
}

TEST(ExecutaComSaida, DezMiBChegamAosPoucosEnquantoOProgramaRoda) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-grande"));
    const QString sinal = pasta + QStringLiteral("/tudo-recebido");
    // 163840 lines of 64 bytes: 10 MiB. Then the program waits (at most 5 s) until the
    // test has seen every line; a runner that held the output until the end never lets
    // that happen.
    const QByteArray linha = QByteArray(63, 'a');
    const QString arquivo =
        script(pasta, QStringLiteral("grande.sh"),
               "yes " + linha +
                   " | head -n 163840\n"
                   "i=0\n"
                   "while [ ! -e \"$1\" ] && [ $i -lt 100 ]; do sleep 0.05; "
                   "i=$((i+1)); done\n"
                   "if [ -e \"$1\" ]; then echo sinal-visto; else echo sem-sinal; fi\n");
    const QString esperada = QString::fromLatin1(linha);
    qsizetype recebidas = 0;
    QStringList outras;
    const ResultadoConsole resultado =
        ExecutaComSaida(shell(arquivo, {sinal}), [&](const QString& texto) {
            if (texto == esperada) {
                if (++recebidas == 163840) {
                    backupov::test::writeFile(sinal, "ok");
                }
            } else {
                outras << texto;
            }
        });

    EXPECT_TRUE(resultado.sucesso()) << resultado.erro.toStdString();
    EXPECT_EQ(recebidas, 163840);
    EXPECT_EQ(outras, QStringList{QStringLiteral("sinal-visto")});
}

TEST(ExecutaComSaida, ExcecaoDoDestinoMataOProgramaESobe) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-excecao"));
    const QString arquivo = script(pasta, QStringLiteral("excecao.sh"), "echo $$\nsleep 30\n");
    qint64 pid = 0;
    QElapsedTimer relogio;
    relogio.start();
    EXPECT_THROW(ExecutaComSaida(shell(arquivo),
                                 [&](const QString& texto) {
                                     pid = texto.toLongLong();
                                     throw std::runtime_error("log cheio");
                                 }),
                 std::runtime_error);
    EXPECT_LT(relogio.elapsed(), 2500);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(morreEm(pid, 2000));
}

TEST(TextoDoConsole, Utf8ComBytesInvalidosEmLatin1) {
    struct Caso {
        QByteArray bytes;
        QString texto;
    };
    const std::vector<Caso> casos = {
        {"abc", QStringLiteral("abc")},
        {"", QString()},
        {"\xC3\xA9", u16(u"\u00E9")},
        {"\xE2\x82\xAC", u16(u"\u20AC")},
        {"\xF0\x9F\x98\x80", u16(u"\U0001F600")},
        {"a\xE9"
         "b",
         u16(u"a\u00E9b")},                                     // Latin-1 é
        {"\xC3", u16(u"\u00C3")},                               // truncated at the end
        {"\xE2\x82x", u16(u"\u00E2\u0082x")},                   // truncated before ASCII
        {"\x80x", u16(u"\u0080x")},                             // stray continuation
        {"\xC0\x80", u16(u"\u00C0\u0080")},                     // overlong
        {"\xE0\x80\xAF", u16(u"\u00E0\u0080\u00AF")},           // overlong
        {"\xED\xA0\x80", u16(u"\u00ED\u00A0\u0080")},           // surrogate
        {"\xF4\x90\x80\x80", u16(u"\u00F4\u0090\u0080\u0080")}, // above U+10FFFF
        {"\xF8\x88\x80\x80", u16(u"\u00F8\u0088\u0080\u0080")}, // five-byte lead
        {"\xFF\xFE", u16(u"\u00FF\u00FE")},                     //
        {"\xC3\xA9\xE9\xC3\xA9", u16(u"\u00E9\u00E9\u00E9")},   // mixed
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.bytes.toHex().toStdString());
        EXPECT_EQ(TextoDoConsole(caso.bytes), caso.texto);
    }
}

// An exit of the application during the run (the agent closing) does not cut the program
// short: its output and its end still arrive. As in the agent, the run is inside the
// application's own loop.
TEST(ExecutaComSaida, UmEncerramentoDaAplicacaoEsperaOProgramaTerminar) {
    std::vector<QString> linhas;
    ResultadoConsole r;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(20, [] { QCoreApplication::exit(0); });
        ProgramaConsole p;
        p.programa = QStringLiteral("/bin/sh");
        p.argumentos = {QStringLiteral("-c"), QStringLiteral("sleep 0.3; echo fim")};
        r = ExecutaComSaida(p, [&](const QString& l) { linhas.push_back(l); });
    });
    QCoreApplication::exec();
    EXPECT_TRUE(r.sucesso()) << r.erro.toStdString();
    EXPECT_EQ(linhas, std::vector<QString>{QStringLiteral("fim")});
}

// The umask asked for is the program's from its start, whatever the agent's; without one
// the program has the agent's.
TEST(ExecutaComSaida, OProgramaRodaComAMascaraPedida) {
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-mascara"));
    const QString arquivo = script(pasta, QStringLiteral("mascara.sh"), "umask\n");
    const mode_t antes = ::umask(0);
    ProgramaConsole programa = shell(arquivo);
    const Execucao herdada = executa(programa);
    programa.mascara = 077;
    const Execucao pedida = executa(programa);
    ::umask(antes);
    EXPECT_EQ(herdada.linhas, QStringList{QStringLiteral("0000")});
    EXPECT_EQ(pedida.linhas, QStringList{QStringLiteral("0077")});
}

// The agent blocks SIGTERM and SIGINT in every thread (a thread of its own waits for them);
// the programs it runs get them as usual, or a gbak could not be stopped.
TEST(ExecutaComSaida, OProgramaRecebeOsSinaisDeTerminoDesbloqueados) {
    sigset_t termino;
    sigemptyset(&termino);
    sigaddset(&termino, SIGTERM);
    sigaddset(&termino, SIGINT);
    sigset_t antes;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termino, &antes), 0);
    ProgramaConsole programa;
    programa.programa = QStringLiteral("/bin/grep");
    programa.argumentos = {QStringLiteral("^SigBlk:"), QStringLiteral("/proc/self/status")};
    const Execucao execucao = executa(programa);
    ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);

    ASSERT_TRUE(execucao.resultado.sucesso()) << execucao.resultado.erro.toStdString();
    ASSERT_EQ(execucao.linhas.size(), 1);
    bool ok = false;
    const qulonglong bloqueados =
        execucao.linhas.at(0).section(QLatin1Char(':'), 1).trimmed().toULongLong(&ok, 16);
    ASSERT_TRUE(ok) << execucao.linhas.at(0).toStdString();
    EXPECT_EQ(bloqueados & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1))), 0ULL)
        << execucao.linhas.at(0).toStdString();
}

// The agent's stop while a program runs: the program and what it started are killed at
// once, and the stop goes up to the caller (in a process of its own: a stop stays asked).
TEST(ExecutaComSaidaDeathTest, UmaParadaMataOProgramaEOQueEleIniciouESobe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString pasta = backupov::test::scratchDir(QStringLiteral("ecs-parada"));
    const QString arquivo =
        script(pasta, QStringLiteral("longo.sh"), "sleep 30 &\necho $!\necho $$\nsleep 30\n");
    EXPECT_EXIT(
        {
            QStringList linhas;
            QTimer::singleShot(300, [] { backupov::pedeParada(SIGTERM); });
            QElapsedTimer relogio;
            relogio.start();
            bool subiu = false;
            try {
                ExecutaComSaida(shell(arquivo), [&](const QString& l) { linhas << l; });
            } catch (const backupov::ParadaSolicitada&) {
                subiu = true;
            }
            const bool rapido = relogio.elapsed() < 5000;
            const bool mortos = linhas.size() == 2 && morreEm(linhas.at(0).toLongLong(), 2000) &&
                                morreEm(linhas.at(1).toLongLong(), 2000);
            std::exit(subiu && rapido && mortos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
