/*
 * Helpers for the slow-link upload tests: random archives and MD5 checks, a background sampler of
 * the server-side file size, rate arithmetic over those samples, reads of the shaped link's byte
 * counter, ways to cut live connections, and the fixture that points the upload driver at both
 * servers. An Amostrador samples from construction until para() or destruction. Its samples go to
 * trechoDeRegime to find the steady stretch, then to janelas to split that stretch, and
 * Trecho::taxa turns each piece into bytes per second. SetUp must run before contexto(), usa() or
 * the path helpers, since they read the folders and base it fills in.
 */
#include "support/LinkSupport.h"

#include "common/ProgramLog.h"
#include "support/TestEnv.h"
#include "transfer/RemoteServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <chrono>
#include <csignal>
#include <sys/stat.h>

namespace backupov::test {

// Streams the file through the hash instead of loading it whole; an open or read failure gives an
// empty array, which no 32-character hex digest equals, so a comparison with it fails.
QByteArray md5(const QString& arquivo) {
    QFile f(arquivo);
    QCryptographicHash h(QCryptographicHash::Md5);
    return f.open(QIODevice::ReadOnly) && h.addData(&f) ? h.result().toHex() : QByteArray();
}

// Writes in 1 MiB blocks refilled with fresh random words each pass, so no block repeats; e.g.
// tamanho 2.5 MiB writes 1 MiB, 1 MiB, then 0.5 MiB. A size of zero or less leaves an empty,
// truncated file. Throws on an open failure or a short write.
void arquivoAleatorio(const QString& caminho, qint64 tamanho) {
    QFile f(caminho);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write " + caminho.toStdString());
    }
    QByteArray bloco(1 << 20, Qt::Uninitialized);
    for (qint64 feito = 0; feito < tamanho;) {
        // The block's byte count divided by four covers every byte, since 1 << 20 is a multiple of
        // four.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bloco.data()),
                                              bloco.size() / 4);
        const qint64 n = std::min<qint64>(bloco.size(), tamanho - feito);
        if (f.write(bloco.constData(), n) != n) {
            throw std::runtime_error("cannot write " + caminho.toStdString());
        }
        feito += n;
    }
}

// Bytes gained per second; e.g. 10 KiB at 2 s to 110 KiB at 12 s gives 102400 / 10 = 10240 B/s. A
// stretch of zero length, such as a default Trecho, gives 0 instead of dividing by zero.
double Trecho::taxa() const {
    return segundos() > 0 ? static_cast<double>(ate.tamanho - de.tamanho) / segundos() : 0.0;
}

std::string Trecho::texto() const {
    return QStringLiteral("%1 s to %2 s: %3 KiB/s")
        .arg(de.segundos, 0, 'f', 1)
        .arg(ate.segundos, 0, 'f', 1)
        .arg(taxa() / 1024, 0, 'f', 1)
        .toStdString();
}

namespace {

// Size from stat(), or -1 when stat fails, e.g. while the file does not exist yet.
qint64 tamanhoDe(const QString& caminho) {
    struct stat st {};
    return ::stat(QFile::encodeName(caminho).constData(), &st) == 0 ? st.st_size : -1;
}

} // namespace

// The sampling thread starts at once; only it appends to amostras_ until parar_ is set, and para()
// reads the vector only after joining it.
Amostrador::Amostrador(QStringList caminhos) : caminhos_(std::move(caminhos)) {
    thread_ = std::thread([this] {
        const auto inicio = std::chrono::steady_clock::now();
        while (!parar_) {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
            amostras_.push_back({s, tamanhoAgora()});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

// Stops and joins the thread if the test did not, so it never outlives the members it reads.
Amostrador::~Amostrador() {
    para();
}

// May be called more than once: after the first join the thread is no longer joinable and the same
// samples come back. The join waits out at most the thread's current 100 ms pause.
std::vector<Amostra> Amostrador::para() {
    parar_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return amostras_;
}

// Paths are tried in order, so while the temporary piece exists it wins; a missing path is
// skipped, and 0 means none exists yet.
qint64 Amostrador::tamanhoAgora() const {
    for (const QString& c : caminhos_) {
        if (const qint64 n = tamanhoDe(c); n >= 0) {
            return n;
        }
    }
    return 0;
}

// Samples of size 0 (nothing arrived) or of at least total (file complete) are ignored. Example:
// first partial sample at 0.3 s and aquecimento 2 make de the first partial sample at 2.3 s or
// later, and ate the last partial one. When no sample qualifies, the result stays all zeros, whose
// taxa() is 0.
Trecho trechoDeRegime(const std::vector<Amostra>& amostras, qint64 total, double aquecimento) {
    Trecho t;
    double primeiros = -1;
    bool achouInicio = false;
    for (const Amostra& a : amostras) {
        if (a.tamanho <= 0 || a.tamanho >= total) {
            continue;
        }
        if (primeiros < 0) {
            primeiros = a.segundos;
        }
        if (!achouInicio && a.segundos >= primeiros + aquecimento) {
            t.de = a;
            achouInicio = true;
        }
        if (achouInicio) {
            t.ate = a;
        }
    }
    return t;
}

std::vector<Trecho> janelas(const std::vector<Amostra>& amostras, const Trecho& trecho,
                            double segundos) {
    std::vector<Trecho> r;
    Trecho atual{trecho.de, trecho.de};
    for (const Amostra& a : amostras) {
        // Samples at or before the current window's start, or past the stretch's end, are skipped.
        if (a.segundos <= atual.de.segundos || a.segundos > trecho.ate.segundos) {
            continue;
        }
        if (a.segundos - atual.de.segundos >= segundos) {
            atual.ate = a;
            r.push_back(atual);
            atual = Trecho{a, a};
        }
    }
    return r;
}

// Keeps the first sample at or after each mark, then sets the mark one second past that sample, so
// no two entries are closer than a second. Sizes are whole KiB, rounded down.
std::string descreve(const std::vector<Amostra>& amostras) {
    QString s = QStringLiteral("server-side size (s: KiB):");
    double proxima = 0;
    for (const Amostra& a : amostras) {
        if (a.segundos >= proxima) {
            s += QStringLiteral(" %1:%2").arg(a.segundos, 0, 'f', 1).arg(a.tamanho / 1024);
            proxima = a.segundos + 1;
        }
    }
    return s.toStdString();
}

// Runs tc for the device named in BACKUPOV_SLOW_LINK_DEVICE and returns the first "Sent N bytes"
// number in its report. Throws when tc does not finish within 10 s, exits non-zero, or reports no
// such count.
qint64 bytesNoEnlace() {
    QProcess tc;
    tc.start(QStringLiteral("tc"),
             {QStringLiteral("-s"), QStringLiteral("qdisc"), QStringLiteral("show"),
              QStringLiteral("dev"), qEnvironmentVariable("BACKUPOV_SLOW_LINK_DEVICE")});
    if (!tc.waitForFinished(10000) || tc.exitCode() != 0) {
        throw std::runtime_error("tc -s qdisc show failed");
    }
    static const QRegularExpression enviados(QStringLiteral("Sent (\\d+) bytes"));
    const QRegularExpressionMatch m = enviados.match(QString::fromUtf8(tc.readAllStandardOutput()));
    if (!m.hasMatch()) {
        throw std::runtime_error("no byte count in tc's answer");
    }
    return m.captured(1).toLongLong();
}

int cortaSessoesSftp() {
    const QString arquivoPid = testRoot() + QStringLiteral("/services/sshd/sshd.pid");
    // A missing or unreadable pid file converts to 0, which is rejected just below.
    const pid_t ouvinte = readFile(arquivoPid).trimmed().toInt();
    if (ouvinte <= 0) {
        throw std::runtime_error("no sshd listener in " + arquivoPid.toStdString());
    }
    // Parent of every process, from /proc/PID/stat (the field after the name's ')').
    QHash<pid_t, pid_t> pais;
    for (const QString& nome : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numero = false;
        const pid_t pid = nome.toInt(&numero);
        if (!numero) {
            continue;
        }
        // The process name may hold spaces or ')', so the split starts two characters past the
        // last ')', skipping it and the space. The fields then read state, parent pid, and so on,
        // so index 1 is the parent. Text yielding fewer than two fields, as for a process gone
        // meanwhile, is left out.
        const QString stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QStringList campos = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2)
                                       .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (campos.size() > 1) {
            pais.insert(pid, campos.at(1).toInt());
        }
    }
    QSet<pid_t> alvo{ouvinte};
    // Repeats passes until one adds nothing, so descendants are found however deep they are and in
    // whatever order the hash yields them.
    for (bool mudou = true; mudou;) {
        mudou = false;
        for (auto it = pais.cbegin(); it != pais.cend(); ++it) {
            if (!alvo.contains(it.key()) && alvo.contains(it.value())) {
                alvo.insert(it.key());
                mudou = true;
            }
        }
    }
    // The listener itself is spared so new sessions are still accepted; the count is of processes
    // signalled, since each kill's result is not checked.
    alvo.remove(ouvinte);
    for (const pid_t pid : alvo) {
        ::kill(pid, SIGKILL);
    }
    return static_cast<int>(alvo.size());
}

// Throws with ss's error output when it does not finish within 10 s or exits non-zero.
void cortaConexoes() {
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-K"), QStringLiteral("-t"),
                                    QStringLiteral("state"), QStringLiteral("established")});
    if (!ss.waitForFinished(10000) || ss.exitCode() != 0) {
        throw std::runtime_error("ss -K failed: " + ss.readAllStandardError().toStdString());
    }
}

void EnvioNoEnlace::SetUp() {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("BACKUPOV_SLOW_LINK_RATE"))
        << "a slow-link test runs inside scripts/slow-link RATE -- TEST";
    estado_.BackupEmAndamento.liga();
    // The fixed reference date matches the 2020/03 folder and the 5_3_2020 in destino_ that the
    // path helpers build.
    estado_.defineDataReferencia(QDateTime(QDate(2020, 3, 5), QTime(0, 0)));
    dir_ = scratchDir(QStringLiteral("enlace"));
    ProgramLog::setFolder(dir_);
    settings_.pastaPrograma = dir_;
    raizFtp_ =
        testRoot() + QLatin1Char('/') + setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"));
    // Resolved to its canonical path; Qt gives an empty string for a path that does not exist.
    raizSftp_ = QFileInfo(testRoot() + QLatin1Char('/') +
                          setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                    .canonicalFilePath();
    // The base folder takes this test's scratch folder name, so tests with differently named
    // scratch folders upload into separate folders on the shared servers.
    base_ = QStringLiteral("/bkp-") + QFileInfo(dir_).fileName();
    GrupoFtp& g = config_.banco;
    g.conexaoPassiva = true;
    g.host = setting(QStringLiteral("Ftp"), QStringLiteral("Host"));
    g.porta = setting(QStringLiteral("Ftp"), QStringLiteral("Porta"));
    g.usuario = setting(QStringLiteral("Ftp"), QStringLiteral("Usuario"));
    g.caminho = base_;
    g.hostSsh = setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
    g.portaSsh = setting(QStringLiteral("Sftp"), QStringLiteral("Porta"));
    g.usuarioSsh = setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
    // The SFTP base folder exists on the server (made here, open to the server's account).
    QDir().mkpath(raizSftp_ + base_);
    // In Qt's flags 0x7777 grants read, write and execute to owner, user, group and other, so the
    // server's account can write into a folder the test created.
    QFile::setPermissions(raizSftp_ + base_, QFile::Permissions(0x7777));
    arquivo_ = dir_ + QStringLiteral("/X_FBK.zip");
    destino_ = QStringLiteral("X_5_3_2020__9_7_3_FBK.zip");
}

// Notices and progress go to ui_, log lines collect in memo_, the FTP config reload does nothing,
// and there is no pause between connections.
TFrm_Progress::Contexto EnvioNoEnlace::contexto() {
    return {.settings = settings_,
            .avisos = ui_,
            .andamento = ui_,
            .config = config_,
            .GetConfigFTP = [] {},
            .estado = estado_,
            .memo = [this](const QString& l) { memo_ << l; },
            .pausaConexao = std::chrono::milliseconds(0)};
}

// Any tipo other than 0 picks the SFTP password.
void EnvioNoEnlace::usa(int tipo) {
    // One password field serves both kinds; the test accounts' differ.
    config_.banco.senha = setting(tipo == 0 ? QStringLiteral("Ftp") : QStringLiteral("Sftp"),
                                  QStringLiteral("Senha"));
}

QString EnvioNoEnlace::logPrograma() const {
    return readFile(dir_ + QStringLiteral("/LOG_ViruvuRaz.txt"));
}

// Example: tipo 0 gives raizFtp_ + base_ + "/2020/03/S/E/X_5_3_2020__9_7_3_FBK.zip"; any other
// tipo uses raizSftp_.
QString EnvioNoEnlace::noServidor(int tipo) const {
    return (tipo == 0 ? raizFtp_ : raizSftp_) + base_ + QStringLiteral("/2020/03/S/E/") + destino_;
}

// Same folder as noServidor, with the file name that NomeTemporarioEnvio gives for destino_.
QString EnvioNoEnlace::pecaNoServidor(int tipo) const {
    return (tipo == 0 ? raizFtp_ : raizSftp_) + base_ + QStringLiteral("/2020/03/S/E/") +
           NomeTemporarioEnvio(destino_);
}

} // namespace backupov::test
