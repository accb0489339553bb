#include "platform/ExecutaComSaida.h"

#include "common/StopRequest.h"
#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <cstring>
#include <exception>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov {

namespace {

// The most read from the process in one go.
constexpr qsizetype BlocoLeitura = 64 * 1024;

bool continuacao(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Cuts the byte stream into lines and hands each, decoded, to the destination. Holds at
// most one unfinished line of at most MaxLinhaConsole bytes.
class DivisorDeLinhas {
public:
    explicit DivisorDeLinhas(const LinhaConsole& destino) : destino_(destino) {}

    void acrescenta(QByteArrayView bloco) {
        while (!bloco.isEmpty()) {
            const void* quebra = std::memchr(bloco.data(), '\n', static_cast<size_t>(bloco.size()));
            if (quebra == nullptr) {
                pendente_.append(bloco);
                entregaExcesso();
                return;
            }
            const qsizetype fim = static_cast<const char*>(quebra) - bloco.data();
            pendente_.append(bloco.first(fim));
            bloco = bloco.sliced(fim + 1);
            terminaLinha();
        }
    }

    // The end of the output: a last line without a line break is still a line.
    void termina() {
        if (!pendente_.isEmpty()) {
            terminaLinha();
        }
    }

private:
    void terminaLinha() {
        if (pendente_.endsWith('\r')) {
            pendente_.chop(1);
        }
        entregaExcesso();
        entrega(pendente_);
        pendente_.clear();
    }

    // While more than the longest line is held, hands over its first piece, ending before
    // a UTF-8 sequence that would be split.
    void entregaExcesso() {
        while (pendente_.size() > MaxLinhaConsole) {
            qsizetype corte = MaxLinhaConsole;
            for (int passo = 0; passo < 3 && continuacao(pendente_.at(corte)); ++passo) {
                --corte;
            }
            entrega(QByteArrayView(pendente_).first(corte));
            pendente_.remove(0, corte);
        }
    }

    void entrega(QByteArrayView linha) {
        if (destino_) {
            destino_(TextoDoConsole(linha));
        }
    }

    const LinhaConsole& destino_;
    QByteArray pendente_;
};

bool variavelValida(const std::pair<QString, QString>& variavel) {
    const auto& [nome, valor] = variavel;
    return !nome.isEmpty() && !nome.contains(QLatin1Char('=')) && !nome.contains(QChar(0)) &&
           !valor.contains(QChar(0));
}

ResultadoConsole naoIniciou(const QString& programa, const QString& motivo) {
    ResultadoConsole resultado;
    resultado.fim = ResultadoConsole::Fim::NaoIniciou;
    resultado.erro = QStringLiteral("Não foi possível iniciar %1: %2").arg(programa, motivo);
    return resultado;
}

} // namespace

QString TextoDoConsole(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n && p[i] < 0x80) {
        ++i;
    }
    if (i == n) {
        return QString::fromLatin1(bytes);
    }
    QString texto;
    texto.reserve(n);
    texto.append(QLatin1StringView(bytes.first(i)));
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            texto.append(QChar(static_cast<char16_t>(c)));
            ++i;
            continue;
        }
        qsizetype tamanho = 0;
        char32_t ponto = 0;
        char32_t minimo = 0;
        if ((c & 0xE0) == 0xC0) {
            tamanho = 2;
            ponto = c & 0x1F;
            minimo = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            tamanho = 3;
            ponto = c & 0x0F;
            minimo = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            tamanho = 4;
            ponto = c & 0x07;
            minimo = 0x10000;
        }
        bool valido = tamanho > 0 && i + tamanho <= n;
        for (qsizetype k = 1; valido && k < tamanho; ++k) {
            const unsigned d = p[i + k];
            valido = (d & 0xC0) == 0x80;
            ponto = (ponto << 6) | (d & 0x3F);
        }
        valido =
            valido && ponto >= minimo && ponto <= 0x10FFFF && !(ponto >= 0xD800 && ponto <= 0xDFFF);
        if (!valido) {
            texto.append(QChar(static_cast<char16_t>(c))); // Latin-1: the byte's own value
            ++i;
        } else if (ponto >= 0x10000) {
            texto.append(QChar(QChar::highSurrogate(ponto)));
            texto.append(QChar(QChar::lowSurrogate(ponto)));
            i += tamanho;
        } else {
            texto.append(QChar(static_cast<char16_t>(ponto)));
            i += tamanho;
        }
    }
    return texto;
}

ResultadoConsole ExecutaComSaida(const ProgramaConsole& programa,
                                 const LinhaConsole& aoReceberLinha) {
    const QString& nome = programa.programa;
    if (QCoreApplication::instance() == nullptr) {
        return naoIniciou(nome, QStringLiteral("não há laço de eventos (QCoreApplication)"));
    }
    for (const auto& variavel : programa.ambiente) {
        if (!variavelValida(variavel)) {
            // The value may be a secret: it is never part of the message.
            return naoIniciou(nome, QStringLiteral("variável de ambiente inválida"));
        }
    }

    DivisorDeLinhas divisor(aoReceberLinha);
    std::exception_ptr falhaNoDestino;
    bool acabou = false;
    bool esgotou = false;

    QProcess processo;
    processo.setProgram(nome);
    processo.setArguments(programa.argumentos);
    processo.setProcessChannelMode(QProcess::MergedChannels);
    processo.setStandardInputFile(QProcess::nullDevice());
    if (!programa.pasta.isEmpty()) {
        processo.setWorkingDirectory(programa.pasta);
    } else if (nome.contains(QLatin1Char('/'))) {
        // A missing folder means a missing program: leave the folder alone so that the
        // start fails on the program, and says so.
        const QString pastaDoPrograma = QFileInfo(nome).absolutePath();
        if (QFileInfo(pastaDoPrograma).isDir()) {
            processo.setWorkingDirectory(pastaDoPrograma);
        }
    }
    if (!programa.ambiente.isEmpty()) {
        QProcessEnvironment ambiente = QProcessEnvironment::systemEnvironment();
        for (const auto& [variavel, valor] : programa.ambiente) {
            ambiente.insert(variavel, valor);
        }
        processo.setProcessEnvironment(ambiente);
    }
    // A process group of its own, so that a kill reaches whatever the program started; and
    // the umask asked for, set before the program runs, so that nothing it creates is
    // ever wider than that, not even for a moment.
    const int mascara = programa.mascara;
    processo.setChildProcessModifier([mascara] {
        platform::desbloqueiaSinaisTermino();
        ::setpgid(0, 0);
        if (mascara >= 0) {
            ::umask(static_cast<mode_t>(mascara));
        }
    });

    const auto matar = [&processo] {
        const qint64 pid = processo.processId();
        if (pid > 0) {
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
        processo.kill();
    };
    const auto ler = [&] {
        for (;;) {
            const QByteArray bloco = processo.read(BlocoLeitura);
            if (bloco.isEmpty()) {
                return;
            }
            if (falhaNoDestino) {
                continue; // the output of a run that is being abandoned
            }
            try {
                divisor.acrescenta(bloco);
            } catch (...) {
                falhaNoDestino = std::current_exception();
                matar();
            }
        }
    };

    QEventLoop laco;
    QTimer relogio;
    relogio.setSingleShot(true);
    relogio.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
    const auto encerra = [&] {
        acabou = true;
        laco.quit();
    };
    QObject::connect(&processo, &QProcess::readyReadStandardOutput, &laco, ler);
    QObject::connect(&processo, &QProcess::finished, &laco, encerra);
    QObject::connect(&processo, &QProcess::errorOccurred, &laco, [&](QProcess::ProcessError erro) {
        if (erro == QProcess::FailedToStart) {
            encerra();
        }
    });
    QObject::connect(&relogio, &QTimer::timeout, &laco, [&] {
        esgotou = true;
        matar();
    });

    processo.start(QIODevice::ReadOnly);
    // The agent's stop ends the program at once (its process group: whatever it started);
    // what it leaves is its caller's to remove.
    const qint64 pidIniciado = processo.processId();
    const AoPedirParada aoParar([pidIniciado] {
        if (pidIniciado > 0) {
            ::kill(-static_cast<pid_t>(pidIniciado), SIGKILL);
        }
    });
    if (processo.state() != QProcess::NotRunning && !acabou) {
        if (programa.limite.count() > 0) {
            relogio.start(programa.limite);
        }
        laco.exec();
        // The loop also ends when the application is told to exit (and no event loop runs
        // after that): the program may still run, so the wait goes on without events.
        QDeadlineTimer prazo =
            programa.limite.count() > 0
                ? QDeadlineTimer(relogio.remainingTime() < 0 ? 0 : relogio.remainingTime())
                : QDeadlineTimer(QDeadlineTimer::Forever);
        while (!acabou && processo.state() != QProcess::NotRunning) {
            if (prazo.hasExpired()) {
                esgotou = true;
                matar();
                processo.waitForFinished(5000);
                break;
            }
            processo.waitForReadyRead(100);
            ler();
        }
    }
    relogio.stop();

    ler(); // what is still buffered
    if (!falhaNoDestino) {
        try {
            divisor.termina();
        } catch (...) {
            falhaNoDestino = std::current_exception();
        }
    }
    if (falhaNoDestino) {
        std::rethrow_exception(falhaNoDestino);
    }
    if (pidIniciado > 0) {
        verificaParada();
    }

    ResultadoConsole resultado;
    if (processo.error() == QProcess::FailedToStart) {
        return naoIniciou(nome, processo.errorString());
    }
    if (esgotou) {
        resultado.fim = ResultadoConsole::Fim::TempoEsgotado;
        resultado.erro = QStringLiteral("%1 não terminou em %2 ms e foi encerrado")
                             .arg(nome)
                             .arg(programa.limite.count());
    } else if (processo.exitStatus() == QProcess::CrashExit) {
        resultado.fim = ResultadoConsole::Fim::Caiu;
        // On Linux QProcess gives the signal's number as the exit code of a crash.
        resultado.erro = QStringLiteral("%1 terminou de forma anormal (sinal %2): %3")
                             .arg(nome)
                             .arg(processo.exitCode())
                             .arg(processo.errorString());
    } else {
        resultado.fim = ResultadoConsole::Fim::Terminou;
        resultado.codigo = processo.exitCode();
    }
    return resultado;
}

} // namespace backupov
