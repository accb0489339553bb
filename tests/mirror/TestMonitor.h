#pragma once

// A directory monitor over a scratch tree for tests: it records each event as
// "I:", "E:" or "D:" followed by the path below the watched folder, and answers each
// event with what the test sets.

#include "common/Pump.h"
#include "mirror/DirMonitor.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <functional>
#include <memory>
#include <ostream>
#include <zlib.h>

// Readable texts in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace backupov::test {

// Processes events for `ms` milliseconds.
inline void processaPor(int ms) {
    pausePumping(std::chrono::milliseconds(ms));
}

// Processes events until `condicao` holds; false after `ms` milliseconds without it.
inline bool esperaAte(const std::function<bool()>& condicao, int ms = 10000) {
    QElapsedTimer relogio;
    relogio.start();
    while (!condicao()) {
        if (relogio.elapsed() > ms) {
            return false;
        }
        processaPor(10);
    }
    return true;
}

// One line of the state journal as any writer of its format frames a record: the record's
// CRC-32 (zlib's) in 8 lower-case hexadecimal digits, a tab, the record, a line feed.
inline QByteArray linhaDiario(const QByteArray& registro) {
    const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(registro.constData()),
                              static_cast<uInt>(registro.size()));
    return QByteArray::number(static_cast<qulonglong>(crc), 16).rightJustified(8, '0') + '\t' +
           registro + '\n';
}

inline QString md5Hex(const QByteArray& conteudo) {
    return QString::fromLatin1(
        QCryptographicHash::hash(conteudo, QCryptographicHash::Md5).toHex().toUpper());
}

class MonitorDeTeste {
public:
    // The watched folder `pasta` and the state folder `log` below a new scratch folder.
    explicit MonitorDeTeste(const QString& nome) {
        raiz = scratchDir(nome);
        pasta = raiz + QStringLiteral("/ARQUIVOS");
        log = raiz + QStringLiteral("/estado");
        QDir().mkpath(pasta);
        QDir().mkpath(log);
    }

    // A new monitor on the folders, with its events recorded.
    std::unique_ptr<TMonitorDir> cria() {
        auto m = std::make_unique<TMonitorDir>();
        m->setDiretorio(pasta);
        m->setDirLog(log);
        m->setAtrasoNotificacao(std::chrono::milliseconds(50));
        m->OnInsertArquivo = evento(QStringLiteral("I"));
        m->OnEditArquivo = evento(QStringLiteral("E"));
        m->OnDeleteArquivo = evento(QStringLiteral("D"));
        m->OnChange = [this](TMonitorDir*, const QString& a, bool& valid) {
            mudancas << relativo(a) + (valid ? QStringLiteral("+") : QStringLiteral("-"));
        };
        QObject::connect(m.get(), &TMonitorDir::verificacaoConcluida, [this] { ++passes; });
        return m;
    }

    QString caminho(const QString& relativoAPasta) const {
        return pasta + QLatin1Char('/') + relativoAPasta;
    }
    QString relativo(const QString& arquivo) const { return arquivo.mid(pasta.size() + 1); }
    void escreve(const QString& rel, const QByteArray& conteudo) const {
        writeFile(caminho(rel), conteudo);
    }
    QString estadoArquivo() const { return log + QStringLiteral("/logdir.bkp"); }

    // The events since the last call, and forgets them.
    QStringList toma() {
        QStringList r = eventos;
        eventos.clear();
        mudancas.clear();
        return r;
    }

    QString raiz, pasta, log;
    QStringList eventos;  // "I:rel", "E:rel", "D:rel"
    QStringList mudancas; // OnChange: "rel+" / "rel-"
    int passes = 0;
    // The answer to each event (default: handled).
    std::function<bool(const QString& tipo, const QString& rel)> resposta;
    // Runs inside each event, before it answers.
    std::function<void(const QString& tipo, const QString& rel)> durante;
    int profundidade = 0;
    int maiorProfundidade = 0;

private:
    Tchangearquivo evento(const QString& tipo) {
        return [this, tipo](TMonitorDir*, const QString& a, bool& valid) {
            ++profundidade;
            maiorProfundidade = std::max(maiorProfundidade, profundidade);
            const QString rel = relativo(a);
            eventos << tipo + QLatin1Char(':') + rel;
            if (durante) {
                durante(tipo, rel);
            }
            valid = resposta ? resposta(tipo, rel) : true;
            --profundidade;
        };
    }
};

} // namespace backupov::test
