/*
 * Tests stopping, starting and restarting a service against a fake control command. The fake is a
 * shell script in a scratch folder that logs each call's arguments and keeps the unit's state in a
 * file. Its is-active reads count a slow transition down one read at a time. PararServico and
 * IniciarServico are checked for their result, the final state, the elapsed time and the calls
 * made. ReiniciarServicoClienteServidor is checked for its echo calls, the program log lines of
 * each attempt and the counts of start and stop calls. A ServicoFalso must exist, with its state,
 * steps and marker files set, before the control object runs the command.
 */
#include "common/ProgramLog.h"
#include "platform/Processes.h"
#include "shell/ServiceRestart.h"
#include "support/SleepingProcess.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

using namespace backupov;
using backupov::test::ProcessoTeste;
using Estado = platform::ServiceControl::Estado;

namespace {
// clang-format off
// The fake service-control command (see ServicoFalso).
constexpr const char* ScriptControle = R"SH(#!/bin/sh
d="$(dirname "$0")"
echo "$*" >> "$d/calls.log"
[ "$#" -eq 2 ] && [ "$2" = "$(cat "$d/unit")" ] || { echo "unknown unit" >&2; exit 5; }
n="$(cat "$d/steps")"
case "$1" in
stop)
    [ -e "$d/stop-fails" ] && exit 1
    if [ -e "$d/never-stops" ]; then echo deactivating > "$d/state"; exit 0; fi
    if [ "$n" -eq 0 ]; then echo inactive > "$d/state"; else echo "deactivating $n" > "$d/state"; fi
    exit 0;;
start)
    [ -e "$d/start-fails" ] && exit 1
    if [ "$n" -eq 0 ]; then echo active > "$d/state"; else echo "activating $n" > "$d/state"; fi
    exit 0;;
is-active)
    read s left < "$d/state"
    if [ -n "$left" ]; then
        if [ "$left" -le 1 ]; then
            case "$s" in deactivating) s=inactive;; activating) s=active;; esac
            echo "$s" > "$d/state"
        else
            echo "$s $((left - 1))" > "$d/state"
        fi
    fi
    echo "$s"
    [ "$s" = active ] && exit 0
    exit 3;;
esac
exit 2
)SH";
// clang-format on

// A fake service-control command: a shell script that keeps the unit's state in a file
// ("<state> [<reads left before the transition ends>]") and logs every call.
class ServicoFalso {
public:
    // Writes the unit name, the state "active", 0 steps and the script itself, then sets mode 0700
    // so the script can run as the command. The script reads the unit, steps and state files on
    // every call, so all three must exist first.
    ServicoFalso() : dir_(test::scratchDir(QStringLiteral("servico"))) {
        test::writeFile(dir_ + QStringLiteral("/unit"), unidade() + QLatin1Char('\n'));
        estado(QStringLiteral("active"));
        passos(0);
        test::writeFile(comando(), QByteArray(ScriptControle));
        QFile::setPermissions(comando(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner);
    }

    // The only unit the script accepts; a call with any other unit, or with other than two
    // arguments, exits with 5.
    QString unidade() const { return QStringLiteral("OvTesteServico"); }
    QString comando() const { return dir_ + QStringLiteral("/controle.sh"); }
    // The state file holds "<state>" or "<state> <reads left>", ending in a newline for the
    // script's `read`.
    void estado(const QString& s) const {
        test::writeFile(dir_ + QStringLiteral("/state"), s + "\n");
    }
    QString estadoAtual() const {
        return test::readFile(dir_ + QStringLiteral("/state")).trimmed();
    }
    // Sets how many is-active reads a stop or start lasts. With 4, stop writes "deactivating 4",
    // and reads leave 3, then 2, then 1, then, since left is at most 1, the fourth read writes and
    // prints "inactive". That makes 4 reads in all, with 0 finishing at once.
    void passos(int n) const {
        test::writeFile(dir_ + QStringLiteral("/steps"), QString::number(n) + "\n");
    }
    // Creates an empty marker file; the script checks for "stop-fails", "start-fails" and
    // "never-stops".
    void marca(const QString& nome) const { test::writeFile(dir_ + QLatin1Char('/') + nome, ""); }
    // Each line of calls.log is the argument list of one call, for example "stop OvTesteServico".
    QStringList chamadas() const {
        return test::readFile(dir_ + QStringLiteral("/calls.log"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Polls every 20 ms and gives up waiting after 600 ms, with up to 5 s for each command. The
    // never-stops case therefore takes at least 600 ms.
    platform::ServiceControl::Opcoes opcoes() const {
        platform::ServiceControl::Opcoes o;
        o.comando = comando();
        o.limiteComando = std::chrono::milliseconds(5000);
        o.pausaEspera = std::chrono::milliseconds(20);
        o.limiteEspera = std::chrono::milliseconds(600);
        return o;
    }
    const QString& dir() const { return dir_; }

private:
    QString dir_;
};

TEST(ServicoControle, StopAndStartWaitForTheState) {
    struct Caso {
        const char* nome;
        bool parar;
        QString inicial;
        int passos;
        QString marca;
        QString maquina;
        bool resultado;
        QString final;
        int leiturasMinimas; // is-active calls
        // A lower bound on the time taken. For "stop slowly", 4 reads with 3 pauses of 20 ms
        // between them give 60 ms; for "start slowly", 5 reads and 4 pauses give 80 ms.
        qint64 minimoMs;
    };
    // The machine name is passed as given, lower-cased, empty or foreign, to show which names
    // count as this machine.
    const QString local = ComputadorLocal();
    const std::vector<Caso> casos = {
        {"stop at once", true, "active", 0, {}, local, true, "inactive", 1, 0},
        {"stop slowly", true, "active", 4, {}, local, true, "inactive", 4, 60},
        {"stop, machine name in other case",
         true,
         "active",
         0,
         {},
         local.toLower(),
         true,
         "inactive",
         1,
         0},
        {"stop, no machine name", true, "active", 0, {}, {}, true, "inactive", 1, 0},
        {"never stops", true, "active", 0, "never-stops", local, false, "deactivating", 2, 600},
        {"stop refused", true, "active", 0, "stop-fails", local, false, "active", 0, 0},
        {"stop on another machine", true, "active", 0, {}, "OUTRA-MAQUINA", false, "active", 0, 0},
        {"start at once", false, "inactive", 0, {}, local, true, "active", 1, 0},
        {"start slowly", false, "inactive", 5, {}, local, true, "active", 5, 80},
        {"start refused", false, "inactive", 0, "start-fails", local, false, "inactive", 0, 0},
    };
    for (const Caso& c : casos) {
        ServicoFalso servico;
        servico.estado(c.inicial);
        servico.passos(c.passos);
        if (!c.marca.isEmpty()) {
            servico.marca(c.marca);
        }
        // Built afresh each case from options pointing at this case's own script.
        const platform::ServiceControl controle(servico.opcoes());
        QElapsedTimer relogio;
        relogio.start();
        const bool r = c.parar ? PararServico(controle, c.maquina, servico.unidade())
                               : IniciarServico(controle, c.maquina, servico.unidade());
        const qint64 ms = relogio.elapsed();
        EXPECT_EQ(r, c.resultado) << c.nome;
        EXPECT_EQ(servico.estadoAtual(), c.final) << c.nome;
        EXPECT_GE(ms, c.minimoMs) << c.nome;
        // Every case must end well within the 5 s command limit, even the one that waits out its
        // limit.
        EXPECT_LT(ms, 4000) << c.nome;
        const QStringList chamadas = servico.chamadas();
        const QString pedido =
            (c.parar ? QStringLiteral("stop ") : QStringLiteral("start ")) + servico.unidade();
        // For a foreign machine the command never runs, so the log has no lines at all.
        if (c.maquina == QLatin1String("OUTRA-MAQUINA")) {
            EXPECT_TRUE(chamadas.isEmpty()) << c.nome;
            continue;
        }
        ASSERT_FALSE(chamadas.isEmpty()) << c.nome;
        EXPECT_EQ(chamadas.first(), pedido) << c.nome;
        // A lower bound only, since the code may poll more often than the transition needs.
        EXPECT_GE(chamadas.count(QStringLiteral("is-active ") + servico.unidade()),
                  c.leiturasMinimas)
            << c.nome;
        // When no read is expected, the refused stop or start must be the only call, with no state
        // polling after the failure.
        if (c.leiturasMinimas == 0) {
            EXPECT_EQ(chamadas.size(), 1) << c.nome;
        }
    }
}

// The (title, text) pairs of the program log lines.
std::vector<std::pair<QString, QString>> linhasDoLog(const QString& dir) {
    // Reads the program log from the given folder and chops a trailing '\r' so CRLF lines parse.
    // For each line, the title is the text before the first '-'. The text is what lies after the
    // first "<<", without the line's last two characters.
    std::vector<std::pair<QString, QString>> linhas;
    const QStringList texto = test::readFile(dir + QStringLiteral("/LOG_ViruvuRaz.txt"))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString l : texto) {
        if (l.endsWith(QLatin1Char('\r'))) {
            l.chop(1);
        }
        const qsizetype abre = l.indexOf(QLatin1String("<<"));
        linhas.emplace_back(l.left(l.indexOf(QLatin1Char('-'))),
                            l.mid(abre + 2, l.size() - abre - 4));
    }
    return linhas;
}

TEST(ReiniciarServicoClienteServidor, AttemptsLogsAndEchoCheck) {
    using Linha = std::pair<QString, QString>;
    // Gives the five log lines expected for attempt n. The leading space in " Iniciando o
    // serviço." is part of the expected text.
    const auto tentativa = [](int n, const QString& parado, const QString& iniciado) {
        return std::vector<Linha>{
            {QStringLiteral("Restart Server :"),
             QString::number(n) + QStringLiteral("ª Tentativa.")},
            {QStringLiteral("...Stop Server :"), QStringLiteral("Parando o serviço.")},
            {QStringLiteral("...Stop Server :"), parado},
            {QStringLiteral("...Start Server:"), QStringLiteral(" Iniciando o serviço.")},
            {QStringLiteral("...Start Server:"), iniciado},
        };
    };
    const QString parouOk = QStringLiteral("Serviço parado com Sucesso.");
    const QString parouFalha = QStringLiteral("Não foi possivel parar o serviço.");
    const QString iniciouOk = QStringLiteral("Serviço iniciado com Sucesso.");
    const QString iniciouFalha = QStringLiteral("Não foi possivel iniciar o serviço.");
    struct Caso {
        const char* nome;
        QStringList respostas; // echo answers, in order; missing ones are empty text
        QString marca;
        bool processoRodando; // a process of the service's executable name runs
        int tentativas;
        QString parado;
        QString iniciado;
    };
    // The echo must be exactly "Started", so "started", "Started " and "x" each fail. With no
    // matching echo, three attempts are made. A failed stop does not prevent the start, and a
    // refused start is logged on every attempt.
    const std::vector<Caso> casos = {
        {"echo at first", {"Started"}, {}, false, 1, parouOk, iniciouOk},
        {"echo at second", {"", "Started"}, {}, false, 2, parouOk, iniciouOk},
        {"echo never", {}, {}, false, 3, parouOk, iniciouOk},
        {"echo differs", {"started", "Started ", "x"}, {}, false, 3, parouOk, iniciouOk},
        {"never stops", {"Started"}, "never-stops", false, 1, parouFalha, iniciouOk},
        {"start refused", {}, "start-fails", false, 3, parouOk, iniciouFalha},
        {"process killed", {"Started"}, {}, true, 1, parouOk, iniciouOk},
    };
    for (const Caso& c : casos) {
        ServicoFalso servico;
        // Points the program log at this case's scratch folder so linhasDoLog reads only its
        // lines; the last line of the test restores the test root.
        ProgramLog::setFolder(servico.dir());
        if (!c.marca.isEmpty()) {
            servico.marca(c.marca);
        }
        ServicoClienteServidor s;
        s.nome = servico.unidade();
        // The process id in the name keeps the executable name unique to this test run.
        s.executavel = QStringLiteral("OvServTeste%1.exe").arg(QCoreApplication::applicationPid());
        s.controle = servico.opcoes();
        // Waits are cut to 300 ms with a 50 ms pause so the never-stops case and the repeated
        // attempts stay short.
        s.controle.limiteEspera = std::chrono::milliseconds(300);
        s.pausa = std::chrono::milliseconds(50);
        std::unique_ptr<ProcessoTeste> processo;
        // Starts a process under the service's executable name. In that case the test expects the
        // process to have ended and no stop call to be made.
        if (c.processoRodando) {
            processo =
                std::make_unique<ProcessoTeste>(servico.dir() + QLatin1Char('/') + s.executavel);
        }
        QStringList ecos;
        // Records each echo sent and answers with the matching entry of respostas.
        // QStringList::value gives empty text past the end, so in "echo at second" the first call
        // gets "" and the second gets "Started".
        ReiniciarServicoClienteServidor(s, [&](QString texto) {
            ecos << texto;
            return c.respostas.value(ecos.size() - 1);
        });
        // One echo is sent per attempt, always with the text "Started".
        EXPECT_EQ(ecos, QStringList(c.tentativas, QStringLiteral("Started"))) << c.nome;
        std::vector<Linha> esperado;
        // The expected log is the blocks of attempts 1 to n, one after another.
        for (int n = 1; n <= c.tentativas; ++n) {
            const auto t = tentativa(n, c.parado, c.iniciado);
            esperado.insert(esperado.end(), t.begin(), t.end());
        }
        EXPECT_EQ(linhasDoLog(servico.dir()), esperado) << c.nome;
        const QStringList chamadas = servico.chamadas();
        // One start call per attempt, whether or not the start succeeded.
        EXPECT_EQ(chamadas.count(QStringLiteral("start ") + servico.unidade()), c.tentativas)
            << c.nome;
        if (c.processoRodando) {
            EXPECT_TRUE(processo->terminou()) << c.nome;
            EXPECT_EQ(chamadas.count(QStringLiteral("stop ") + servico.unidade()), 0) << c.nome;
        } else {
            EXPECT_EQ(chamadas.count(QStringLiteral("stop ") + servico.unidade()), c.tentativas)
                << c.nome;
        }
    }
    ProgramLog::setFolder(test::testRoot());
}

} // namespace
