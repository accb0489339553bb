// The SSH and SFTP client against the harness's OpenSSH server (tests/harness/services
// sshd): logins by password and by key from memory, refused logins, host keys, connect
// failures and cancels, folders, transfers byte for byte, cancelled and cut uploads,
// file operations and listings.

#include "support/TestEnv.h"
#include "transfer/KnownHostsFile.h"
#include "transfer/SftpClient.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace backupov;
namespace test = backupov::test;

namespace {

using backupov::test::portaFechada;

// Converts a QString to std::string so that gtest can compare the values and print them readably
// when an EXPECT_EQ fails. Both sides of a comparison go through it, so the two sides always have
// the same type.
std::string show(const QString& s) {
    return s.toStdString();
}

// ---- The harness's server -------------------------------------------------------------------

struct Servidor {
    QString host;
    quint16 porta = 0;
    QString usuario;
    QString senha;
    QString raiz; // where the sftp session starts, as the server sees it
    // Paths of the harness's client private keys. The matching public key sits at the same path
    // plus ".pub", which is how the host key tests read it.
    QString chaveEd25519;
    QString chaveRsa;
    // The harness's own known_hosts file. Tests copy it or build their own file, so the host keys
    // a client records never land in this file.
    QString knownHosts;
};

// Built once, on the first call, from the Sftp section of the test settings. The function-local
// static keeps every later call on the same values.
const Servidor& servidor() {
    static const Servidor s = [] {
        Servidor r;
        const QString root = QFileInfo(test::testRoot()).absoluteFilePath();
        const QString cliente = root + QStringLiteral("/services/sshd/client/");
        r.host = test::setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
        r.porta =
            static_cast<quint16>(test::intSetting(QStringLiteral("Sftp"), QStringLiteral("Porta")));
        r.usuario = test::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
        r.senha = test::setting(QStringLiteral("Sftp"), QStringLiteral("Senha"));
        // canonicalFilePath resolves links and "..", so raiz matches the absolute folder the
        // server reports. Several tests compare it with CurrentDirectory(). The path must exist,
        // or the result is empty.
        r.raiz = QFileInfo(root + QLatin1Char('/') +
                           test::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                     .canonicalFilePath();
        r.chaveEd25519 = cliente + QStringLiteral("id_ed25519");
        r.chaveRsa = cliente + QStringLiteral("id_rsa");
        r.knownHosts = cliente + QStringLiteral("known_hosts");
        return r;
    }();
    return s;
}

// Throws instead of returning an empty array. An unreadable file then fails the test loudly rather
// than comparing as zero bytes.
QByteArray leArquivo(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return f.readAll();
}

// Gives the same bytes for the same seed, so a case can be repeated. fillRange writes whole 32-bit
// words and the loop fills the 0 to 3 bytes left over. Example: 3001 bytes gives 750 words for
// bytes 0..2999, then one bounded(256) byte at index 3000. With 0 bytes neither step writes
// anything.
QByteArray bytesAleatorios(qint64 tamanho, quint32 semente) {
    QRandomGenerator gerador(semente);
    QByteArray bytes(tamanho, Qt::Uninitialized);
    auto* p = reinterpret_cast<quint32*>(bytes.data());
    gerador.fillRange(p, static_cast<qsizetype>(tamanho / 4));
    for (qint64 i = tamanho / 4 * 4; i < tamanho; ++i) {
        bytes[i] = static_cast<char>(gerador.bounded(256));
    }
    return bytes;
}

// Compares transfers as hex digests, so a mismatch prints two short strings instead of megabytes
// of binary data.
QByteArray sha256(const QByteArray& b) {
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

// A known_hosts file of its own for each test, holding the harness's host keys.
QString copiaKnownHosts() {
    // Copying gives the client a file it may append keys to, while the harness's file stays
    // untouched.
    const QString destino =
        test::scratchDir(QStringLiteral("sftp-kh")) + QStringLiteral("/known_hosts");
    test::writeFile(destino, leArquivo(servidor().knownHosts));
    return destino;
}

// A client for the harness's server, with password login and the harness's host keys.
std::unique_ptr<TSFTPClient> cliente(const QString& knownHosts = copiaKnownHosts()) {
    auto c = std::make_unique<TSFTPClient>();
    c->setHost(servidor().host);
    c->setPort(servidor().porta);
    c->setUserName(servidor().usuario);
    c->setPassword(servidor().senha);
    c->setHashManager(std::make_shared<KnownHostsFile>(knownHosts));
    return c;
}

// "." asks for the server's own start folder, as the start-folder cases below confirm. A failed
// login throws, so setup problems abort the test before its checks run.
std::unique_ptr<TSFTPClient> conectado() {
    auto c = cliente();
    c->Connect(QStringLiteral("."));
    if (!c->Connected()) {
        throw std::runtime_error("no login to the harness's sftp server");
    }
    return c;
}

// A new empty folder below the session's start folder; the local path of it is the same
// (the server runs on this machine). Removed again when the test ends.
class PastaRemota {
public:
    // The name is the session root plus "t-" and the first 12 of the 32 hex digits of a fresh
    // UUID. The folder itself is not created here: tests make it with MakeDir, which also checks
    // that MakeDir works.
    PastaRemota()
        : caminho_(servidor().raiz + QStringLiteral("/t-") +
                   QUuid::createUuid().toString(QUuid::Id128).left(12)) {}
    // Removes the folder through the local file system, which works because the server's paths are
    // local paths. It does nothing harmful if the test never created the folder.
    ~PastaRemota() { QDir(caminho_).removeRecursively(); }
    PastaRemota(const PastaRemota&) = delete;
    PastaRemota& operator=(const PastaRemota&) = delete;
    const QString& caminho() const { return caminho_; }
    // Plain text join with no normalisation. "a/b/" keeps its trailing slash, and a name such as
    // "falta/x.bin" may point below a folder that does not exist.
    QString operator/(const QString& nome) const { return caminho_ + QLatin1Char('/') + nome; }

private:
    QString caminho_;
};

// Runs f and returns the ESSH2Exception's message. Other exception types propagate. If nothing is
// thrown, a marker text comes back, so EXPECT_EQ shows that no error happened instead of an empty
// string.
template <class F> QString mensagemDe(F&& f) {
    try {
        f();
    } catch (const ESSH2Exception& e) {
        return e.message();
    }
    return QStringLiteral("<no ESSH2Exception>");
}

// ---- Sockets of the tests -------------------------------------------------------------------

// A listening socket that never accepts. Silent: TCP connects succeed and the client then
// waits for the server's banner forever. Full: its one-entry queue is taken by a filler
// connection, so a further TCP connect waits for an answer to its SYN.
class OuvinteMudo {
public:
    // sin_port is left at zero, so bind picks a free loopback port, and getsockname reads that
    // port back. The listener never calls accept.
    explicit OuvinteMudo(bool cheio) {
        ouvinte_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(ouvinte_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(ouvinte_, 0);
        socklen_t n = sizeof a;
        ::getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&a), &n);
        porta_ = ntohs(a.sin_port);
        if (cheio) {
            // The filler connects are nonblocking, so the constructor does not wait on them while
            // they take the small backlog of listen(…, 0).
            for (int i = 0; i < 2; ++i) {
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
                enchimento_.push_back(s);
            }
            ::usleep(100 * 1000);
        }
    }
    // Filler sockets are closed before the listener. A test that reuses the port afterwards then
    // finds nothing of this object left.
    ~OuvinteMudo() {
        for (const int s : enchimento_) {
            ::close(s);
        }
        ::close(ouvinte_);
    }
    OuvinteMudo(const OuvinteMudo&) = delete;
    OuvinteMudo& operator=(const OuvinteMudo&) = delete;
    // The port the client under test must connect to.
    quint16 porta() const { return porta_; }

private:
    int ouvinte_ = -1;
    quint16 porta_ = 0;
    std::vector<int> enchimento_;
};

// A second sshd of this test: the harness's configuration on a port of its own, which
// also accepts RSA signatures over SHA-1 ("ssh-rsa"). That is the only RSA signature
// libssh2 1.10 (Debian 12) makes for a login; OpenSSH 8.8 and later refuse it unless told
// otherwise (libssh2 issue 634), so an RSA key logs in only at such a server.
class SshdComSha1 {
public:
    // The config is the harness's sshd_config with its Port and PidFile lines rewritten; the
    // multiline regexes anchor per line. The pid file goes to this test's scratch folder so it
    // does not clash with the harness's sshd.
    SshdComSha1() : porta_(portaFechada()), pasta_(test::scratchDir(QStringLiteral("sshd-rsa"))) {
        QString config = test::readFile(QFileInfo(test::testRoot()).absoluteFilePath() +
                                        QStringLiteral("/services/sshd/sshd_config"));
        config.replace(
            QRegularExpression(QStringLiteral("^Port .*$"), QRegularExpression::MultilineOption),
            QStringLiteral("Port %1").arg(porta_));
        config.replace(
            QRegularExpression(QStringLiteral("^PidFile .*$"), QRegularExpression::MultilineOption),
            QStringLiteral("PidFile %1/sshd.pid").arg(pasta_));
        // The "+" adds ssh-rsa to the server's default list instead of replacing it, so the other
        // algorithms stay accepted.
        config += QStringLiteral("PubkeyAcceptedAlgorithms +ssh-rsa\n");
        test::writeFile(pasta_ + QStringLiteral("/sshd_config"), config);
        // -D keeps sshd in the foreground, so QProcess holds the real server process and terminate
        // reaches it. -E sends the log to a file that is shown if start-up fails.
        processo_.start(QStringLiteral("/usr/sbin/sshd"),
                        {QStringLiteral("-D"), QStringLiteral("-f"),
                         pasta_ + QStringLiteral("/sshd_config"), QStringLiteral("-E"),
                         pasta_ + QStringLiteral("/sshd.log")});
        if (!processo_.waitForStarted(10000)) {
            throw std::runtime_error("cannot start /usr/sbin/sshd");
        }
        QElapsedTimer espera;
        espera.start();
        // Polls every 50 ms until a TCP connect succeeds. It gives up at once if sshd has exited,
        // and after 10 s otherwise; in both cases it throws with the log text.
        while (!ouvindo()) {
            if (processo_.state() == QProcess::NotRunning || espera.elapsed() > 10000) {
                throw std::runtime_error(
                    "the test's sshd does not listen: " +
                    test::readFile(pasta_ + QStringLiteral("/sshd.log")).toStdString());
            }
            QThread::msleep(50);
        }
    }
    // SIGTERM first, then SIGKILL if sshd has not exited within 5 s, so the destructor never
    // hangs.
    ~SshdComSha1() {
        processo_.terminate();
        if (!processo_.waitForFinished(5000)) {
            processo_.kill();
            processo_.waitForFinished(5000);
        }
    }
    SshdComSha1(const SshdComSha1&) = delete;
    SshdComSha1& operator=(const SshdComSha1&) = delete;
    quint16 porta() const { return porta_; }

private:
    // A blocking connect to the test port on loopback. Success means sshd is accepting. The probe
    // connection is closed right away.
    bool ouvindo() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(porta_);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    quint16 porta_;
    QString pasta_;
    QProcess processo_;
};

// The server processes that hold the other end of the client's connection: the sshd
// child forked for this session and its own children, found by the socket's inode.
std::set<pid_t> processosDaSessao(int socketCliente) {
    // The client's local port is read from its socket. In /proc/net/tcp ports are written as 4
    // uppercase hex digits after a colon; for example, port 2222 becomes ":08AE".
    sockaddr_in local{};
    socklen_t n = sizeof local;
    ::getsockname(socketCliente, reinterpret_cast<sockaddr*>(&local), &n);
    const QString remota =
        QStringLiteral(":%1").arg(ntohs(local.sin_port), 4, 16, QLatin1Char('0')).toUpper();
    const QString servidorPorta =
        QStringLiteral(":%1").arg(servidor().porta, 4, 16, QLatin1Char('0')).toUpper();
    QString inode;
    for (const QString& linha :
         test::readFile(QStringLiteral("/proc/net/tcp")).split(QLatin1Char('\n'))) {
        const QStringList c = linha.simplified().split(QLatin1Char(' '));
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (c.size() > 9 && c[1].endsWith(servidorPorta) && c[2].endsWith(remota)) {
            inode = c[9];
        }
    }
    std::set<pid_t> pids;
    // With no matching line, for example an IPv6 connection that is not in this table, the result
    // is an empty set and the test asserts on it.
    if (inode.isEmpty()) {
        return pids;
    }
    const QString alvo = QStringLiteral("socket:[%1]").arg(inode);
    // Scans every numeric /proc entry for file descriptors linking to "socket:[inode]". The test
    // process itself is left out. Folders of processes that cannot be read list no entries and are
    // simply passed over.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numero = false;
        const pid_t p = pid.toInt(&numero);
        if (!numero || p == ::getpid()) {
            continue;
        }
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // QDir::System includes broken symlinks, which is what fd links to sockets are, since
        // their "socket:[…]" targets are not paths.
        for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
            char destino[256] = {};
            // readlink does not add a terminating NUL, so only the k bytes it returns are
            // compared.
            const ssize_t k = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), destino,
                                         sizeof destino - 1);
            if (k > 0 && QString::fromLatin1(destino, k) == alvo) {
                pids.insert(p);
            }
        }
    }
    return pids;
}

} // namespace

// ---- Logins ---------------------------------------------------------------------------------

TEST(SFTPLogin, PasswordAndKeysFromMemoryLogIn) {
    // Each case logs in one way. senhaCerta false sets a wrong password, so only the key can
    // succeed.
    const struct {
        const char* caso;
        TAuthModes modos;
        QString chave; // file read into memory
        bool senhaCerta;
    } casos[] = {
        {"password, try all", {amTryAll}, {}, true},
        {"password only", {amPassword}, {}, true},
        {"ed25519 key", {amPublicKey}, servidor().chaveEd25519, false},
        // The password fails first, then the key is tried in the same round.
        {"password then key", {amPassword, amPublicKey}, servidor().chaveEd25519, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        auto cl = cliente();
        cl->setAuthModes(c.modos);
        if (!c.senhaCerta) {
            cl->setPassword(QStringLiteral("senha errada"));
        }
        if (!c.chave.isEmpty()) {
            QByteArray chave = leArquivo(c.chave);
            chave.replace("\n", "\r\n"); // as a key text kept on Windows
            cl->setPrivateKey(chave);
        }
        int conectou = 0;
        // OnConnected must fire exactly once per successful Connect.
        cl->OnConnected = [&](TSSH2Client&) { ++conectou; };
        // Declining ends the login round after a failure instead of asking for another attempt.
        cl->OnAuthFailed = [](TSSH2Client&, bool& continuar) { continuar = false; };
        cl->Connect(QStringLiteral("."));
        ASSERT_TRUE(cl->Connected());
        EXPECT_EQ(conectou, 1);
        EXPECT_EQ(show(cl->CurrentDirectory()), show(servidor().raiz));
        EXPECT_EQ(cl->TimeOut(), 10); // raised from 0
        EXPECT_TRUE(cl->GetSessionMethodsStr().startsWith(QStringLiteral("KEX: ")));
        cl->Disconnect();
        EXPECT_FALSE(cl->Connected());
        // After Disconnect the socket handle is -1, the same value the refused-login cases expect.
        EXPECT_EQ(cl->SocketHandle(), -1);
    }
}

TEST(SFTPLogin, RsaKeyFromMemoryWhereSha1SignaturesAreAccepted) {
    SshdComSha1 sshd;
    auto cl = cliente();
    cl->setPort(sshd.porta());
    // With an empty password, the login can only succeed by the key.
    cl->setPassword(QString());
    cl->setAuthModes({amPublicKey});
    cl->setPrivateKey(leArquivo(servidor().chaveRsa)); // PEM ("BEGIN RSA PRIVATE KEY")
    cl->OnAuthFailed = [](TSSH2Client&, bool& continuar) { continuar = false; };
    cl->Connect(QStringLiteral("."));
    ASSERT_TRUE(cl->Connected());
    EXPECT_EQ(show(cl->CurrentDirectory()), show(servidor().raiz));
    // After logging in, a small upload proves that the session works, not just the login.
    QBuffer b;
    b.setData("rsa");
    b.open(QIODevice::ReadOnly);
    PastaRemota pasta;
    cl->MakeDir(pasta.caminho());
    cl->Put(b, pasta / QStringLiteral("rsa.txt"));
    EXPECT_EQ(leArquivo(pasta / QStringLiteral("rsa.txt")), QByteArray("rsa"));
}

TEST(SFTPLogin, RefusedLoginsEndWithoutConnectionAndWithoutHanging) {
    // A key the server does not know.
    const QString pasta = test::scratchDir(QStringLiteral("sftp-chave"));
    // -N with an empty argument makes a key without a passphrase. It is written to a fresh scratch
    // folder, so this server never knew it.
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"),
                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                  QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                  pasta + QStringLiteral("/k")});
    ASSERT_TRUE(keygen.waitForFinished(30000));
    const QByteArray chaveDesconhecida = leArquivo(pasta + QStringLiteral("/k"));

    const struct {
        const char* caso;
        TAuthModes modos;
        QByteArray chave;
        int rodadasHandler; // -1: no handler; n: continue n times, then decline
        // How many times OnAuthFailed must have been called when Connect returns.
        int chamadasEsperadas;
    } casos[] = {
        {"wrong password, no handler", {amTryAll}, {}, -1, 0},
        {"wrong password, handler declines", {amTryAll}, {}, 0, 1},
        {"wrong password, handler retries twice", {amPassword}, {}, 2, 3},
        {"unknown key", {amPublicKey}, chaveDesconhecida, 0, 1},
        {"key text that is no key", {amPublicKey}, QByteArray("não é uma chave\n"), 0, 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        auto cl = cliente();
        cl->setPassword(QStringLiteral("senha errada"));
        cl->setAuthModes(c.modos);
        cl->setPrivateKey(c.chave);
        int chamadas = 0;
        if (c.rodadasHandler >= 0) {
            cl->OnAuthFailed = [&](TSSH2Client&, bool& continuar) {
                // Continues while the count is below rodadasHandler. With 2 the calls give true,
                // true, false, so there are 3 calls in all; with 0 the first call declines.
                continuar = chamadas++ < c.rodadasHandler;
            };
        }
        QElapsedTimer relogio;
        relogio.start();
        cl->Connect(QStringLiteral("."));
        EXPECT_FALSE(cl->Connected());
        EXPECT_EQ(cl->SocketHandle(), -1); // disconnected
        EXPECT_EQ(chamadas, c.chamadasEsperadas);
        // Each refusal must end the attempt well within 30 s, which shows that no case waits
        // forever.
        EXPECT_LT(relogio.elapsed(), 30000);
    }
}

// ---- Host keys ------------------------------------------------------------------------------

TEST(SFTPHostKey, FirstConnectionRecordsTheKeyAndLaterOnesCheckIt) {
    // The "sub" folder does not exist yet in the scratch folder, so this also checks that the
    // client creates the file's folder when it records the first key.
    const QString arquivo =
        test::scratchDir(QStringLiteral("sftp-kh")) + QStringLiteral("/sub/known_hosts");
    std::vector<TFingerprintState> eventos;
    {
        auto cl = cliente(arquivo);
        // For a new key the client proposes chaSave. The handler leaves that action as it is, so
        // the key gets stored.
        cl->OnFingerprint = [&](TSSH2Client&, TFingerprintState s, TConnectHashAction& a) {
            eventos.push_back(s);
            EXPECT_EQ(a, chaSave);
        };
        cl->Connect(QStringLiteral("."));
        ASSERT_TRUE(cl->Connected());
    }
    ASSERT_EQ(eventos.size(), 1U);
    EXPECT_EQ(eventos[0], fsNew);
    ASSERT_TRUE(QFileInfo::exists(arquivo));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(arquivo).constData(), &st), 0);
    // The recorded file is readable and writable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // One line, in OpenSSH's format, with one of the server's real keys.
    const QString gravado = test::readFile(arquivo).trimmed();
    // A recorded line has three fields: "[host]:port", the key type and the base64 key. That is
    // the form OpenSSH uses for non-default ports.
    const QStringList campos = gravado.split(QLatin1Char(' '));
    ASSERT_EQ(campos.size(), 3) << show(gravado);
    EXPECT_EQ(show(campos[0]),
              show(QStringLiteral("[%1]:%2").arg(servidor().host).arg(servidor().porta)));
    EXPECT_TRUE(
        test::readFile(servidor().knownHosts).contains(campos[1] + QLatin1Char(' ') + campos[2]))
        << show(gravado);

    // The next connection finds the key: no event, the file stays as it is.
    eventos.clear();
    auto cl = cliente(arquivo);
    // A second client on the same file finds the key already there: the handler must not run and
    // the file must not change.
    cl->OnFingerprint = [&](TSSH2Client&, TFingerprintState s, TConnectHashAction&) {
        eventos.push_back(s);
    };
    cl->Connect(QStringLiteral("."));
    EXPECT_TRUE(cl->Connected());
    EXPECT_TRUE(eventos.empty());
    EXPECT_EQ(test::readFile(arquivo).trimmed(), gravado);
}

TEST(SFTPHostKey, AChangedKeyRefusesTheConnection) {
    // Keys of both kinds the server has, but not the server's.
    const QString nome = QStringLiteral("[%1]:%2").arg(servidor().host).arg(servidor().porta);
    QString conteudo;
    for (const QString& pub : {servidor().chaveEd25519, servidor().chaveRsa}) {
        const QStringList c =
            test::readFile(pub + QStringLiteral(".pub")).trimmed().split(QLatin1Char(' '));
        conteudo += nome + QLatin1Char(' ') + c[0] + QLatin1Char(' ') + c[1] + QLatin1Char('\n');
    }
    const QString arquivo =
        test::scratchDir(QStringLiteral("sftp-kh")) + QStringLiteral("/known_hosts");
    test::writeFile(arquivo, conteudo);

    auto cl = cliente(arquivo);
    std::vector<TFingerprintState> eventos;
    cl->OnFingerprint = [&](TSSH2Client&, TFingerprintState s, TConnectHashAction& a) {
        eventos.push_back(s);
        // For a changed key the proposed action is chaCancel, and the handler keeps it.
        EXPECT_EQ(a, chaCancel);
    };
    EXPECT_EQ(show(mensagemDe([&] { cl->Connect(QStringLiteral(".")); })),
              show(QStringLiteral("A chave do servidor %1:%2 mudou: conexão recusada.")
                       .arg(servidor().host)
                       .arg(servidor().porta)));
    EXPECT_FALSE(cl->Connected());
    EXPECT_EQ(cl->SocketHandle(), -1);
    ASSERT_EQ(eventos.size(), 1U);
    EXPECT_EQ(eventos[0], fsChanged);
    // A refused changed key leaves the known_hosts file byte for byte as it was.
    EXPECT_EQ(test::readFile(arquivo), conteudo);
}

TEST(SFTPHostKey, KeysOfOtherPortsDoNotCountAndADeclinedNewKeyIsNotStored) {
    // A wrong key for the same address on port 22 is another server.
    const QStringList c = test::readFile(servidor().chaveEd25519 + QStringLiteral(".pub"))
                              .trimmed()
                              .split(QLatin1Char(' '));
    // A host name without brackets and port means port 22 in known_hosts. The harness's server
    // runs on another port, so its key counts as new, even though this line holds the wrong key.
    const QString outraPorta =
        servidor().host + QLatin1Char(' ') + c[0] + QLatin1Char(' ') + c[1] + QLatin1Char('\n');
    const QString arquivo =
        test::scratchDir(QStringLiteral("sftp-kh")) + QStringLiteral("/known_hosts");
    test::writeFile(arquivo, outraPorta);

    {
        auto cl = cliente(arquivo);
        cl->OnFingerprint = [](TSSH2Client&, TFingerprintState s, TConnectHashAction& a) {
            EXPECT_EQ(s, fsNew);
            // Cancelling a new key refuses the connection and writes nothing to the file.
            a = chaCancel;
        };
        cl->Connect(QStringLiteral("."));
        EXPECT_FALSE(cl->Connected());
        EXPECT_EQ(test::readFile(arquivo), outraPorta);
    }
    // Without a handler the new key is accepted and appended after the existing line, which stays
    // first.
    auto cl = cliente(arquivo);
    cl->Connect(QStringLiteral("."));
    EXPECT_TRUE(cl->Connected());
    const QString depois = test::readFile(arquivo);
    EXPECT_TRUE(depois.startsWith(outraPorta)) << show(depois);
    EXPECT_TRUE(
        depois.contains(QStringLiteral("[%1]:%2 ").arg(servidor().host).arg(servidor().porta)));
}

// ---- Connect failures and cancels -----------------------------------------------------------

TEST(SFTPConnect, FailuresOfTheSocketRaiseTheSystemsText) {
    // Each case lists the texts the system may give. An unknown host can give EAI_NONAME or
    // EAI_AGAIN depending on the resolver, for example when no name server is reachable. The
    // ".invalid" name is reserved and never resolves.
    const struct {
        const char* caso;
        QString host;
        quint16 porta;
        std::vector<QString> textos;
    } casos[] = {
        {"closed port",
         QStringLiteral("127.0.0.1"),
         portaFechada(),
         {QString::fromLocal8Bit(std::strerror(ECONNREFUSED))}},
        {"unknown host",
         QStringLiteral("servidor.invalid"),
         22,
         {QString::fromLocal8Bit(gai_strerror(EAI_NONAME)),
          QString::fromLocal8Bit(gai_strerror(EAI_AGAIN))}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        auto cl = cliente();
        cl->setHost(c.host);
        cl->setPort(c.porta);
        QElapsedTimer relogio;
        relogio.start();
        const QString mensagem = mensagemDe([&] { cl->Connect(QStringLiteral(".")); });
        EXPECT_NE(std::find(c.textos.begin(), c.textos.end(), mensagem), c.textos.end())
            << show(mensagem);
        EXPECT_FALSE(cl->Connected());
        // Both failures must come back within 10 s, so neither case waits for a long timeout.
        EXPECT_LT(relogio.elapsed(), 10000);
    }
}

TEST(SFTPConnect, CancelEndsAWaitingConnectAtOnce) {
    // TcpSemResposta uses a full listener, where the SYN gets no answer. ServidorMudo uses a
    // silent listener, where TCP succeeds but no SSH banner ever comes.
    enum Fase { TcpSemResposta, ServidorMudo };
    enum Origem { EventoDaEspera, OutraThread };
    const struct {
        const char* caso;
        Fase fase;
        Origem origem;
    } casos[] = {
        {"TCP connect, cancel from an event handler", TcpSemResposta, EventoDaEspera},
        {"TCP connect, cancel from another thread", TcpSemResposta, OutraThread},
        {"no SSH banner, cancel from another thread", ServidorMudo, OutraThread},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        OuvinteMudo ouvinte(c.fase == TcpSemResposta);
        auto cl = cliente();
        cl->setPort(ouvinte.porta());
        QElapsedTimer relogio;
        relogio.start();
        std::atomic<qint64> cancelouEm{-1};
        // Records when the cancel happened, so the test can measure how long Connect takes to
        // return after it.
        const auto cancela = [&] {
            cancelouEm = relogio.elapsed();
            cl->Cancel(false);
        };
        std::thread outra;
        if (c.origem == EventoDaEspera) {
            // The single-shot timer fires only if Connect dispatches Qt events while it waits.
            // This case therefore checks that cancelling from an event handler during the wait
            // works.
            QTimer::singleShot(300, cancela);
        } else {
            outra = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cancela();
            });
        }
        // Connect blocks here until it is cancelled. The other thread, if any, is joined only
        // after Connect returns.
        const QString mensagem = mensagemDe([&] { cl->Connect(QStringLiteral(".")); });
        const qint64 fim = relogio.elapsed();
        if (outra.joinable()) {
            outra.join();
        }
        EXPECT_EQ(show(mensagem), "Conexão cancelada.");
        // -1 means Connect returned before the cancel ran, which would make the timing check
        // meaningless.
        ASSERT_GE(cancelouEm.load(), 0) << "the connect ended before the cancel";
        // Connect must return within 100 ms of the cancel, not at some later timeout.
        EXPECT_LT(fim - cancelouEm.load(), 100) << "cancelled at " << cancelouEm.load();
        EXPECT_FALSE(cl->Connected());
        // Disconnect after a cancelled connect must still work and leave the socket handle at -1.
        cl->Disconnect();
        EXPECT_EQ(cl->SocketHandle(), -1);
    }
    // The client connects normally afterwards.
    auto cl = cliente();
    cl->Connect(QStringLiteral("."));
    EXPECT_TRUE(cl->Connected());
}

// ---- Folders --------------------------------------------------------------------------------

TEST(SFTPFolders, StartFolderProbeAndMakeDir) {
    PastaRemota pasta;
    auto cl = conectado();
    const QString raiz = cl->CurrentDirectory();

    // MakeDir: recursion, names ignored, a refusal.
    cl->MakeDir(pasta / QStringLiteral("a/b/"), 0, true);
    EXPECT_TRUE(QFileInfo(pasta / QStringLiteral("a/b")).isDir());
    EXPECT_EQ(QFileInfo(pasta / QStringLiteral("a")).permissions() & QFileDevice::ExeOther,
              QFileDevice::ExeOther); // 0755 (less the server's umask)
    // An explicit 0700, non-recursive: the folder gets no read permission for others.
    cl->MakeDir(pasta / QStringLiteral("m"), 0700, false);
    EXPECT_EQ(QFileInfo(pasta / QStringLiteral("m")).permissions() & QFileDevice::ReadOther,
              QFileDevice::Permissions());
    // Empty, "." and "/" are skipped without an error.
    for (const char* ignorado : {"", ".", "/"}) {
        cl->MakeDir(QString::fromUtf8(ignorado));
    }
    // An existing folder makes the server answer with its generic failure status, which is raised
    // as "SFTP: Failure".
    EXPECT_EQ(show(mensagemDe([&] { cl->MakeDir(pasta / QStringLiteral("a")); })), "SFTP: Failure");
    // Without recursion, a missing parent folder gives "SFTP: No such file".
    EXPECT_EQ(show(mensagemDe([&] { cl->MakeDir(pasta / QStringLiteral("x/y"), 0, false); })),
              "SFTP: No such file");

    // Entering folders.
    cl->setCurrentDirectory(pasta / QStringLiteral("falta"));
    EXPECT_FALSE(cl->LastDirChangedOK());
    EXPECT_EQ(cl->CurrentDirectory(), raiz);
    cl->setCurrentDirectory(pasta / QStringLiteral("a/b"));
    EXPECT_TRUE(cl->LastDirChangedOK());
    EXPECT_EQ(cl->CurrentDirectory(), pasta / QStringLiteral("a/b"));
    // OpenDir creates the missing path when asked, then enters it. Without creation it returns
    // false and stays where it was.
    EXPECT_TRUE(cl->OpenDir(pasta / QStringLiteral("c/d"), true, 0750));
    EXPECT_EQ(cl->CurrentDirectory(), pasta / QStringLiteral("c/d"));
    EXPECT_TRUE(QFileInfo(pasta / QStringLiteral("c/d")).isDir());
    EXPECT_FALSE(cl->OpenDir(pasta / QStringLiteral("e"), false));
    EXPECT_EQ(cl->CurrentDirectory(), pasta / QStringLiteral("c/d"));

    // The start folder of a connection.
    const struct {
        const char* caso;
        QString pedida;
        std::optional<bool> resposta; // OnCantChangeStartDir; none: no handler
        bool conecta;
        QString atual;
    } casos[] = {
        {"server's folder", QStringLiteral("."), std::nullopt, true, raiz},
        {"existing folder", pasta / QStringLiteral("a"), std::nullopt, true,
         pasta / QStringLiteral("a")},
        {"missing, no handler", pasta / QStringLiteral("falta"), std::nullopt, true, raiz},
        {"missing, handler goes on", pasta / QStringLiteral("falta"), true, true, raiz},
        {"missing, handler stops", pasta / QStringLiteral("falta"), false, false, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        auto outro = cliente();
        int perguntas = 0;
        if (c.resposta) {
            outro->OnCantChangeStartDir = [&](TSSH2Client&, bool& continuar) {
                ++perguntas;
                continuar = *c.resposta;
            };
        }
        outro->Connect(c.pedida);
        EXPECT_EQ(outro->Connected(), c.conecta);
        // The handler is asked once for a missing folder. It is never asked for existing folders
        // or when no handler is set.
        EXPECT_EQ(perguntas, c.resposta ? 1 : 0);
        if (c.conecta) {
            EXPECT_EQ(show(outro->CurrentDirectory()), show(c.atual));
        }
    }
}

// ---- Transfers ------------------------------------------------------------------------------

TEST(SFTPTransfer, PutAndGetAreByteForByte) {
    PastaRemota pasta;
    auto cl = conectado();
    cl->MakeDir(pasta.caminho());
    const struct {
        qint64 tamanho;
        quint32 bloco; // WriteBufferLen; 0: the default
    } casos[] = {
        {0, 0}, {3001, 1}, {1000003, 4099}, {6 * 1024 * 1024 + 5, 32767}, {6 * 1024 * 1024 + 5, 0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(testing::Message() << c.tamanho << " bytes, block " << c.bloco);
        const QByteArray dados = bytesAleatorios(c.tamanho, static_cast<quint32>(c.tamanho));
        const QString local =
            test::scratchDir(QStringLiteral("sftp-put")) + QStringLiteral("/origem.bin");
        test::writeFile(local, dados);
        const QString remoto = pasta / QStringLiteral("arquivo %1.bin").arg(c.tamanho);
        if (c.bloco != 0) {
            // After each Put the block length is set back to 1 MiB, so a case with block 0 does
            // not inherit the previous case's block.
            cl->setWriteBufferLen(c.bloco);
        }
        quint64 ultimo = 0;
        quint64 totalVisto = 0;
        // Progress reports the remote path, an amount done that strictly grows, and the total
        // size.
        cl->OnTransferProgress = [&](TSSH2Client&, const QString& nome, quint64 feito,
                                     quint64 total) {
            EXPECT_EQ(nome, remoto);
            EXPECT_GT(feito, ultimo);
            ultimo = feito;
            totalVisto = total;
        };
        QFile origem(local);
        ASSERT_TRUE(origem.open(QIODevice::ReadOnly));
        cl->Put(origem, remoto);
        cl->setWriteBufferLen(1024 * 1024);
        // The last progress value must equal the whole size. For an empty file it stays at the
        // initial 0.
        EXPECT_EQ(ultimo, static_cast<quint64>(c.tamanho));
        if (c.tamanho > 0) {
            EXPECT_EQ(totalVisto, static_cast<quint64>(c.tamanho));
        }
        // The remote file is read through its local path, because the server runs on this machine.
        EXPECT_EQ(sha256(leArquivo(remoto)), sha256(dados));

        // Back again, whole and resumed from the middle.
        QBuffer inteiro;
        inteiro.open(QIODevice::WriteOnly);
        cl->OnTransferProgress = nullptr;
        cl->Get(remoto, inteiro);
        EXPECT_EQ(sha256(inteiro.data()), sha256(dados));
        // The buffer already holds the first half and its position is at its end. A resumed Get
        // then reports only the rest as its total; for example, 3001 bytes gives 1500 held and
        // 1501 fetched.
        QBuffer retomado;
        retomado.open(QIODevice::WriteOnly);
        retomado.write(dados.left(c.tamanho / 2));
        cl->OnTransferProgress = [&](TSSH2Client&, const QString&, quint64, quint64 total) {
            EXPECT_EQ(total, static_cast<quint64>(c.tamanho - c.tamanho / 2));
        };
        cl->Get(remoto, retomado, true);
        EXPECT_EQ(sha256(retomado.data()), sha256(dados));
        cl->OnTransferProgress = nullptr;
    }
}

TEST(SFTPTransfer, CompressionIsNegotiatedAndTransfersStayExact) {
    PastaRemota pasta;
    auto cl = cliente();
    cl->setCompression(true);
    cl->Connect(QStringLiteral("."));
    ASSERT_TRUE(cl->Connected());
    EXPECT_TRUE(cl->GetSessionMethodsStr().contains(
        QStringLiteral("COMP: zlib@openssh.com zlib@openssh.com")))
        << show(cl->GetSessionMethodsStr());
    cl->MakeDir(pasta.caminho());
    // Compressible and incompressible halves.
    const QByteArray dados = QByteArray(3 * 1024 * 1024, 'a') + bytesAleatorios(3 * 1024 * 1024, 5);
    QBuffer origem;
    origem.setData(dados);
    origem.open(QIODevice::ReadOnly);
    cl->Put(origem, pasta / QStringLiteral("comprimido.bin"));
    EXPECT_EQ(sha256(leArquivo(pasta / QStringLiteral("comprimido.bin"))), sha256(dados));
    QBuffer volta;
    volta.open(QIODevice::WriteOnly);
    cl->Get(pasta / QStringLiteral("comprimido.bin"), volta);
    EXPECT_EQ(sha256(volta.data()), sha256(dados));
}

TEST(SFTPTransfer, PutSendsFromTheStreamsPositionAndKeepsExistingFilesWhenAsked) {
    PastaRemota pasta;
    auto cl = conectado();
    cl->MakeDir(pasta.caminho());
    const QByteArray dados = bytesAleatorios(1000, 7);
    QBuffer origem;
    origem.setData(dados);
    origem.open(QIODevice::ReadOnly);
    // Put sends from the stream's current position. Starting at 100 of 1000 bytes means 900 bytes
    // sent, and progress ends at (900, 900).
    origem.seek(100);
    std::vector<std::pair<quint64, quint64>> progresso;
    cl->OnTransferProgress = [&](TSSH2Client&, const QString&, quint64 feito, quint64 total) {
        progresso.emplace_back(feito, total);
    };
    cl->Put(origem, pasta / QStringLiteral("cauda.bin"));
    EXPECT_EQ(leArquivo(pasta / QStringLiteral("cauda.bin")), dados.mid(100));
    ASSERT_FALSE(progresso.empty());
    EXPECT_EQ(progresso.back(), std::make_pair(quint64{900}, quint64{900}));

    QBuffer outro;
    outro.setData("outro conteúdo");
    outro.open(QIODevice::ReadOnly);
    // With overwrite off, an existing file makes the server refuse the open, and the file keeps
    // its old content.
    EXPECT_EQ(show(mensagemDe([&] { cl->Put(outro, pasta / QStringLiteral("cauda.bin"), false); })),
              "SFTP: Failure");
    EXPECT_EQ(leArquivo(pasta / QStringLiteral("cauda.bin")), dados.mid(100));
    // Rewinds so that the next Put sends the whole text from the start.
    outro.seek(0);
    // With overwrite on, the shorter text replaces the file entirely; the exact comparison shows
    // that no old tail is left.
    cl->Put(outro, pasta / QStringLiteral("cauda.bin"), true);
    EXPECT_EQ(leArquivo(pasta / QStringLiteral("cauda.bin")), QByteArray("outro conteúdo"));
    EXPECT_EQ(show(mensagemDe([&] { cl->Put(outro, pasta / QStringLiteral("falta/x.bin")); })),
              "SFTP: No such file");
}

TEST(SFTPTransfer, ACancelledPutIsAFailure) {
    PastaRemota pasta;
    // 24 MiB is large enough that a cancel after 2 MiB stops the upload well before the end.
    const QByteArray dados = bytesAleatorios(24 * 1024 * 1024, 11);
    const QString local =
        test::scratchDir(QStringLiteral("sftp-cancel")) + QStringLiteral("/grande.bin");
    test::writeFile(local, dados);
    for (const bool desconecta : {false, true}) {
        SCOPED_TRACE(desconecta ? "Cancel(true)" : "Cancel(false)");
        auto cl = conectado();
        // Each run gets its own subfolder. Recursion also creates the shared test folder on the
        // first run.
        cl->MakeDir(pasta.caminho() + (desconecta ? QStringLiteral("/d") : QStringLiteral("/c")), 0,
                    true);
        const QString remoto = pasta.caminho() + (desconecta ? QStringLiteral("/d/g.bin")
                                                             : QStringLiteral("/c/g.bin"));
        quint64 ultimo = 0;
        cl->OnTransferProgress = [&](TSSH2Client& s, const QString&, quint64 feito, quint64) {
            ultimo = feito;
            if (feito >= 2 * 1024 * 1024) {
                // Cancel(true) also drops the connection. Cancel(false) keeps it open, which the
                // Connected() check below tells apart.
                s.Cancel(desconecta);
            }
        };
        QFile origem(local);
        ASSERT_TRUE(origem.open(QIODevice::ReadOnly));
        QElapsedTimer relogio;
        relogio.start();
        EXPECT_EQ(show(mensagemDe([&] { cl->Put(origem, remoto); })),
                  show(QStringLiteral("Envio de %1 cancelado.").arg(remoto)));
        EXPECT_LT(relogio.elapsed(), 10000);
        // Both the progress and the remote file stop short of the full size.
        EXPECT_LT(ultimo, static_cast<quint64>(dados.size()));
        EXPECT_LT(QFileInfo(remoto).size(), dados.size());
        EXPECT_EQ(cl->Connected(), !desconecta);
        if (!desconecta) {
            // Still usable; the next Put starts afresh.
            cl->OnTransferProgress = nullptr;
            // The partial file is left on the server. Rewinding the source and putting again must
            // produce the whole file.
            EXPECT_TRUE(cl->Exists(remoto));
            origem.seek(0);
            cl->Put(origem, remoto);
            EXPECT_EQ(sha256(leArquivo(remoto)), sha256(dados));
        }
    }
}

TEST(SFTPTransfer, AConnectionCutDuringPutRaisesAtOnce) {
    PastaRemota pasta;
    const QByteArray dados = bytesAleatorios(64 * 1024 * 1024, 13);
    const QString local =
        test::scratchDir(QStringLiteral("sftp-corte")) + QStringLiteral("/grande.bin");
    test::writeFile(local, dados);
    auto cl = conectado();
    cl->MakeDir(pasta.caminho());
    // The server processes are found before the upload, while the connection is known to be alive.
    const std::set<pid_t> sessao = processosDaSessao(cl->SocketHandle());
    ASSERT_FALSE(sessao.empty()) << "no server process found for the connection";

    bool cortou = false;
    QElapsedTimer relogio;
    // At 4 MiB every server process of the session is killed once, and timing starts from that
    // moment.
    cl->OnTransferProgress = [&](TSSH2Client&, const QString&, quint64 feito, quint64) {
        if (!cortou && feito >= 4 * 1024 * 1024) {
            cortou = true;
            for (const pid_t p : sessao) {
                ::kill(p, SIGKILL);
            }
            relogio.start();
        }
    };
    QFile origem(local);
    ASSERT_TRUE(origem.open(QIODevice::ReadOnly));
    bool sucesso = false;
    QString mensagem;
    // A plain try block is used here because the test also needs to know whether Put returned
    // normally.
    try {
        cl->Put(origem, pasta / QStringLiteral("cortado.bin"));
        sucesso = true;
    } catch (const ESSH2Exception& e) {
        mensagem = e.message();
    }
    ASSERT_TRUE(cortou);
    EXPECT_FALSE(sucesso);
    // The cut must surface as a connection-lost error within 5 s, not as a hang or a normal
    // return.
    EXPECT_TRUE(mensagem.startsWith(QStringLiteral("SFTP: Connection lost"))) << show(mensagem);
    EXPECT_LT(relogio.elapsed(), 5000) << show(mensagem);
    QElapsedTimer fim;
    fim.start();
    // Disconnect on a dead connection must return quickly, within 2 s.
    cl->Disconnect();
    EXPECT_LT(fim.elapsed(), 2000);
    EXPECT_FALSE(cl->Connected());

    // A new connection works.
    cl->Connect(QStringLiteral("."));
    EXPECT_TRUE(cl->Connected());
}

// ---- Files and listings ---------------------------------------------------------------------

TEST(SFTPFiles, ExistsDeleteAndRename) {
    PastaRemota pasta;
    auto cl = conectado();
    cl->MakeDir(pasta / QStringLiteral("vazia"), 0, true);
    cl->MakeDir(pasta / QStringLiteral("cheia"));
    QBuffer b;
    b.setData("x");
    b.open(QIODevice::ReadOnly);
    cl->Put(b, pasta / QStringLiteral("cheia/a.txt"));
    // Rewinds so that the second file also gets the one byte.
    b.seek(0);
    cl->Put(b, pasta / QStringLiteral("b.txt"));

    const struct {
        QString nome;
        bool existe;
    } existencia[] = {
        {pasta / QStringLiteral("cheia/a.txt"), true},
        {pasta / QStringLiteral("cheia/A.TXT"), false}, // the server's case rules
        {pasta / QStringLiteral("falta.txt"), false},
        {pasta / QStringLiteral("vazia"), true}, // OpenSSH opens folders for reading
    };
    for (const auto& e : existencia) {
        EXPECT_EQ(cl->Exists(e.nome), e.existe) << show(e.nome);
    }

    // Renaming to a name with a space must work, and the old name must no longer exist.
    cl->Rename(pasta / QStringLiteral("cheia/a.txt"), pasta / QStringLiteral("cheia/c d.txt"));
    EXPECT_FALSE(cl->Exists(pasta / QStringLiteral("cheia/a.txt")));
    EXPECT_TRUE(cl->Exists(pasta / QStringLiteral("cheia/c d.txt")));
    EXPECT_EQ(show(mensagemDe([&] {
                  cl->Rename(pasta / QStringLiteral("falta"), pasta / QStringLiteral("x"));
              })),
              "SFTP: No such file");
    // A folder that still holds a file cannot be removed; the server gives its generic failure
    // status.
    EXPECT_EQ(show(mensagemDe([&] { cl->DeleteDir(pasta / QStringLiteral("cheia")); })),
              "SFTP: Failure");
    EXPECT_EQ(show(mensagemDe([&] { cl->DeleteFile(pasta / QStringLiteral("falta.txt")); })),
              "SFTP: No such file");
    cl->DeleteFile(pasta / QStringLiteral("cheia/c d.txt"));
    cl->DeleteDir(pasta / QStringLiteral("cheia"));
    cl->DeleteDir(pasta / QStringLiteral("vazia"));
    cl->DeleteFile(pasta / QStringLiteral("b.txt"));
    // Deleting the file and then each folder in turn leaves the test folder empty, and the
    // connection stays usable.
    EXPECT_TRUE(QDir(pasta.caminho()).isEmpty());
    EXPECT_TRUE(cl->Connected());
}

TEST(SFTPFiles, ListReadsNamesTypesLinksAndOwners) {
    PastaRemota pasta;
    auto cl = conectado();
    cl->MakeDir(pasta / QStringLiteral("pasta com espaço"), 0, true);
    const struct {
        QString nome;
        int tamanho;
    } arquivos[] = {
        {QStringLiteral("arquivo com espaço.txt"), 10},
        {QStringLiteral("ação_日本.bin"), 2000},
        {QStringLiteral(".oculto"), 1},
        {QStringLiteral("Zulu"), 3},
    };
    for (const auto& a : arquivos) {
        QBuffer b;
        b.setData(QByteArray(a.tamanho, 'z'));
        b.open(QIODevice::ReadOnly);
        cl->Put(b, pasta / a.nome);
    }
    // MakeSymLink takes the link first and the target second. The check below confirms that order
    // through the local file system.
    cl->MakeSymLink(pasta / QStringLiteral("link para pasta"),
                    pasta / QStringLiteral("pasta com espaço"));
    cl->MakeSymLink(pasta / QStringLiteral("link para arquivo"),
                    pasta / QStringLiteral("ação_日本.bin"));
    // A link to a name that does not exist, which gives a broken link in the listing.
    cl->MakeSymLink(pasta / QStringLiteral("quebrado"), pasta / QStringLiteral("não existe"));
    // Permissions are given as octal text. PermsOctal() reads the same form back below.
    cl->SetPermissions(pasta / QStringLiteral("Zulu"), QStringLiteral("0600"));
    ASSERT_EQ(QFileInfo(pasta / QStringLiteral("link para pasta")).symLinkTarget(),
              pasta / QStringLiteral("pasta com espaço"));

    // List enters the folder, so the current folder changes to it.
    cl->List(pasta.caminho());
    EXPECT_EQ(cl->CurrentDirectory(), pasta.caminho());
    TSFTPItems itens = cl->DirectoryItems();
    EXPECT_EQ(itens.Path(), pasta.caminho());
    // Folders and links to folders come first, then files and other links. Within each group names
    // sort by code point, case-sensitive: '.' before 'Z' before 'a', and "ar" before "aç". "." and
    // ".." do not appear in the result.
    itens.SortDefault();
    QStringList ordem;
    for (const TSFTPItem& i : itens) {
        ordem << i.FileName;
    }
    EXPECT_EQ(
        show(ordem.join(QLatin1Char('|'))),
        show(QStringLiteral("link para pasta|pasta com espaço|.oculto|Zulu|arquivo com espaço.txt|"
                            "ação_日本.bin|link para arquivo|quebrado")));

    // If the name is not found, EXPECT_GE records the failure and index 0 keeps the returned
    // reference valid for the checks that follow.
    const auto item = [&](const QString& nome) -> const TSFTPItem& {
        const int i = itens.IndexOf(nome);
        EXPECT_GE(i, 0) << show(nome);
        return itens[std::max(i, 0)];
    };
    EXPECT_EQ(item(QStringLiteral("pasta com espaço")).ItemType, sitDirectory);
    const TSFTPItem& linkPasta = item(QStringLiteral("link para pasta"));
    EXPECT_EQ(linkPasta.ItemType, sitSymbolicLinkDir);
    EXPECT_EQ(linkPasta.LinkPath, pasta / QStringLiteral("pasta com espaço"));
    const TSFTPItem& linkArquivo = item(QStringLiteral("link para arquivo"));
    EXPECT_EQ(linkArquivo.ItemType, sitSymbolicLink);
    EXPECT_EQ(linkArquivo.LinkPath, pasta / QStringLiteral("ação_日本.bin"));
    // For a link to a file, LinkSize is the size of the target, 2000 bytes here.
    EXPECT_EQ(linkArquivo.LinkSize, 2000U);
    const TSFTPItem& quebrado = item(QStringLiteral("quebrado"));
    EXPECT_EQ(quebrado.ItemType, sitSymbolicLink);
    // A broken link has no resolved target, so its LinkPath is empty and its LinkSize is zero.
    EXPECT_TRUE(quebrado.LinkPath.isEmpty());
    EXPECT_EQ(quebrado.LinkSize, 0U);
    const TSFTPItem& utf8 = item(QStringLiteral("ação_日本.bin"));
    EXPECT_EQ(utf8.ItemType, sitFile);
    EXPECT_EQ(utf8.FileSize, 2000U);
    EXPECT_EQ(show(utf8.UIDStr), show(servidor().usuario));
    // Hidden is set for names starting with a dot and not for other names.
    EXPECT_FALSE(utf8.Hidden);
    EXPECT_TRUE(item(QStringLiteral(".oculto")).Hidden);
    EXPECT_EQ(show(item(QStringLiteral("Zulu")).PermsOctal()), "0600");
    // The file was just written, so its modification time is within two minutes of now.
    EXPECT_LE(std::abs(utf8.LastModificationTime.secsTo(QDateTime::currentDateTime())), 120);

    // A folder that cannot be entered.
    EXPECT_EQ(show(mensagemDe([&] { cl->List(pasta / QStringLiteral("falta")); })),
              show(QStringLiteral("Could not change to dir: ") + (pasta / QStringLiteral("falta")) +
                   QStringLiteral(" :: SFTP: No such file")));
    // A failed List leaves the current folder where the last successful List put it.
    EXPECT_EQ(cl->CurrentDirectory(), pasta.caminho());
}
