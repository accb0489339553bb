// The FTP client against the harness FTP server (pyftpdlib on loopback,
// tests/harness/services ftp): login and connection failures, uploads checked byte for
// byte on the server's disk in passive and active mode, replacement of an existing file,
// folder changes, names that are URL syntax, listing, deletion, renaming, cancelling and a
// connection cut in the middle of an upload. (The level-by-level folder walk is tested
// with the SFTP one in RemoteFolders_itest.cpp.)
//
// Each test works in a folder of its own below the server's root. The cut and the
// passive-less server are played by tests/transfer/proxy_ftp.py, a proxy of this suite
// in front of the shared server.

#include "common/Pump.h"
#include "support/LoopbackPort.h"
#include "support/TestEnv.h"
#include "transfer/FtpClient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace backupov;

namespace {

constexpr qint64 MiB = 1024 * 1024;

std::string show(const QString& s) {
    return s.toStdString();
}

QString senhaFtp() {
    return test::setting(QStringLiteral("Ftp"), QStringLiteral("Senha"));
}

QByteArray bytesAleatorios(qint64 tamanho, quint32 semente) {
    QByteArray bytes(tamanho, Qt::Uninitialized);
    QRandomGenerator gerador(semente);
    const qint64 palavras = tamanho / 4;
    std::vector<quint32> bloco(static_cast<size_t>(palavras));
    gerador.fillRange(bloco.data(), bloco.size());
    std::memcpy(bytes.data(), bloco.data(), static_cast<size_t>(palavras) * 4);
    for (qint64 i = palavras * 4; i < tamanho; ++i) {
        bytes[i] = static_cast<char>(gerador.bounded(256));
    }
    return bytes;
}

QByteArray md5DoArquivo(const QString& caminho) {
    QFile f(caminho);
    if (!f.open(QIODevice::ReadOnly)) {
        return "(sem arquivo)";
    }
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    return h.result().toHex();
}

QByteArray md5(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// tests/transfer/proxy_ftp.py in front of the harness server, for one test.
class ProxyFtp {
public:
    explicit ProxyFtp(const QStringList& opcoes) {
        const QString pasta = test::scratchDir(QStringLiteral("proxy-ftp"));
        const QString arquivoPorta = pasta + QStringLiteral("/porta");
        processo_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processo_.start(
            QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral("-I"),
                        QStringLiteral(BACKUPOV_SOURCE_DIR "/tests/transfer/proxy_ftp.py"),
                        QStringLiteral("--target-host"),
                        test::setting(QStringLiteral("Ftp"), QStringLiteral("Host")),
                        QStringLiteral("--target-port"),
                        test::setting(QStringLiteral("Ftp"), QStringLiteral("Porta")),
                        QStringLiteral("--port-file"), arquivoPorta} +
                opcoes);
        if (!processo_.waitForStarted(10000)) {
            throw std::runtime_error("proxy_ftp.py did not start");
        }
        QElapsedTimer relogio;
        relogio.start();
        while (relogio.elapsed() < 10000) {
            const QString texto = test::readFile(arquivoPorta).trimmed();
            if (!texto.isEmpty()) {
                porta_ = texto.toInt();
                return;
            }
            if (processo_.state() == QProcess::NotRunning) {
                break;
            }
            QThread::msleep(20);
        }
        throw std::runtime_error("proxy_ftp.py wrote no port");
    }
    ~ProxyFtp() {
        processo_.kill();
        processo_.waitForFinished(5000);
    }
    ProxyFtp(const ProxyFtp&) = delete;
    ProxyFtp& operator=(const ProxyFtp&) = delete;
    int porta() const { return porta_; }

private:
    QProcess processo_;
    int porta_ = 0;
};

class ClienteFtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        raiz_ = test::testRoot() + QLatin1Char('/') +
                test::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"));
        base_ =
            QStringLiteral("cliente-ftp-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        ASSERT_TRUE(QDir().mkpath(raiz_ + QLatin1Char('/') + base_)) << show(raiz_);
        local_ = test::scratchDir(QStringLiteral("cliente-ftp"));
    }
    void TearDown() override { QDir(raiz_ + QLatin1Char('/') + base_).removeRecursively(); }

    // Settings of the harness server; the port may be a proxy's.
    void configura(ClienteFtp& ftp, int porta = 0) const {
        ftp.setHost(test::setting(QStringLiteral("Ftp"), QStringLiteral("Host")));
        ftp.setPort(porta != 0 ? porta
                               : test::intSetting(QStringLiteral("Ftp"), QStringLiteral("Porta")));
        ftp.setUsername(test::setting(QStringLiteral("Ftp"), QStringLiteral("Usuario")));
        ftp.setPassword(senhaFtp());
    }

    // Connected and inside this test's folder.
    void conecta(ClienteFtp& ftp, int porta = 0) const {
        configura(ftp, porta);
        ftp.Connect();
        if (!ftp.ChangeDir(QLatin1Char('/') + base_)) { // ends the test: never work in the root
            throw std::runtime_error("the test's folder is not on the server: " + show(base_));
        }
    }

    // The server's disk path of a path below this test's folder.
    QString noServidor(const QString& relativo = {}) const {
        return raiz_ + QLatin1Char('/') + base_ +
               (relativo.isEmpty() ? QString() : QLatin1Char('/') + relativo);
    }
    // The remote path of a path below this test's folder.
    QString remoto(const QString& relativo = {}) const {
        return QLatin1Char('/') + base_ +
               (relativo.isEmpty() ? QString() : QLatin1Char('/') + relativo);
    }

    QString arquivoLocal(const QString& nome, const QByteArray& conteudo) const {
        const QString caminho = local_ + QLatin1Char('/') + nome;
        test::writeFile(caminho, conteudo);
        return caminho;
    }

    QString raiz_;
    QString base_;
    QString local_;
};

// ---- Connecting -----------------------------------------------------------------------------

TEST_F(ClienteFtpTest, LoginAbreSessaoNaPastaInicialEDisconnectFecha) {
    ClienteFtp ftp;
    EXPECT_FALSE(ftp.Connected());
    configura(ftp);
    ftp.Connect();
    EXPECT_TRUE(ftp.Connected());
    EXPECT_EQ(show(ftp.CurrentDir()), "/"); // the harness account starts at its root

    ftp.Disconnect();
    EXPECT_FALSE(ftp.Connected());
    try {
        ftp.List();
        FAIL() << "List after Disconnect must raise";
    } catch (const ErroFtp& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("Não conectado"))) << e.what();
    }
}

struct FalhaDeConexao {
    const char* caso;
    const char* esperado; // in the message
};
void PrintTo(const FalhaDeConexao& c, std::ostream* os) {
    *os << c.caso;
}

class ClienteFtpFalhaTest : public ClienteFtpTest,
                            public ::testing::WithParamInterface<FalhaDeConexao> {};

TEST_P(ClienteFtpFalhaTest, ConnectFalhaLogoComMensagemClaraSemSenha) {
    const FalhaDeConexao& c = GetParam();
    const QString caso = QString::fromLatin1(c.caso);
    const QString senhaErrada =
        QStringLiteral("senha-errada-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const test::PortaLocal fechada(false);
    const test::PortaLocal muda(true);

    ClienteFtp ftp;
    configura(ftp);
    if (caso == QLatin1String("senha errada")) {
        ftp.setPassword(senhaErrada);
    } else if (caso == QLatin1String("porta fechada")) {
        ftp.setPort(fechada.porta());
    } else if (caso == QLatin1String("servidor mudo")) {
        ftp.setPort(muda.porta());
        ftp.setConnectTimeout(std::chrono::milliseconds(2000));
    }

    QElapsedTimer relogio;
    relogio.start();
    try {
        ftp.Connect();
        FAIL() << c.caso << ": Connect must raise";
    } catch (const ErroFtp& e) {
        const QString texto = e.message();
        EXPECT_TRUE(texto.startsWith(
            QStringLiteral("Não foi possível conectar ao servidor FTP 127.0.0.1:")))
            << texto.toStdString();
        EXPECT_TRUE(texto.contains(QString::fromUtf8(c.esperado))) << c.caso << ": " << e.what();
        EXPECT_FALSE(texto.contains(senhaErrada)) << e.what();
        EXPECT_FALSE(texto.contains(senhaFtp())) << e.what();
    }
    EXPECT_LT(relogio.elapsed(), 5000) << c.caso;
    EXPECT_FALSE(ftp.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ClienteFtpFalhaTest,
    ::testing::Values(
        // The server's own reply travels in the message.
        FalhaDeConexao{"senha errada", "login recusado (usuário ou senha incorretos). "
                                       "Resposta do servidor: 530"},
        FalhaDeConexao{"porta fechada", "conexão recusada ou servidor inalcançável"},
        // Accepts the TCP connection and never greets: the connect time-out ends it.
        FalhaDeConexao{"servidor mudo", "tempo esgotado"}));

// ---- Uploads ----------------------------------------------------------------------------------

struct Envio {
    bool passivo;
    qint64 tamanho;
};
void PrintTo(const Envio& c, std::ostream* os) {
    *os << (c.passivo ? "passivo, " : "ativo, ") << c.tamanho << " bytes";
}

class ClienteFtpEnvioTest : public ClienteFtpTest, public ::testing::WithParamInterface<Envio> {};

TEST_P(ClienteFtpEnvioTest, PutChegaIgualAoServidorComProgresso) {
    const Envio& c = GetParam();
    const QByteArray conteudo = bytesAleatorios(c.tamanho, static_cast<quint32>(c.tamanho + 7));
    const QString origem = arquivoLocal(QStringLiteral("origem.bin"), conteudo);

    ClienteFtp ftp;
    ftp.setPassive(c.passivo);
    std::vector<std::pair<qint64, qint64>> avisos;
    ftp.setProgresso([&](qint64 enviados, qint64 total) { avisos.emplace_back(enviados, total); });
    conecta(ftp);
    // Through runPumping, as the main thread calls it.
    runPumping([&] { ftp.Put(origem, QStringLiteral("arquivo_FBK.zip")); });

    EXPECT_EQ(md5DoArquivo(noServidor(QStringLiteral("arquivo_FBK.zip"))), md5(conteudo));
    EXPECT_EQ(QFileInfo(noServidor(QStringLiteral("arquivo_FBK.zip"))).size(), c.tamanho);
    ASSERT_FALSE(avisos.empty()); // one (0, 0) for an empty file
    EXPECT_EQ(avisos.front(), std::make_pair(qint64{0}, c.tamanho));
    EXPECT_EQ(avisos.back(), std::make_pair(c.tamanho, c.tamanho));
    for (size_t i = 1; i < avisos.size(); ++i) {
        EXPECT_LE(avisos[i - 1].first, avisos[i].first);
        EXPECT_EQ(avisos[i].second, c.tamanho);
    }
    EXPECT_TRUE(ftp.Connected()); // the session goes on after an upload
    EXPECT_EQ(ftp.Size(QStringLiteral("arquivo_FBK.zip")), c.tamanho);
}

INSTANTIATE_TEST_SUITE_P(Casos, ClienteFtpEnvioTest,
                         ::testing::Values(Envio{true, 0}, Envio{true, 1},
                                           Envio{true, 5 * MiB + 4321}, Envio{false, 0},
                                           Envio{false, 5 * MiB + 4321}));

// A server that refuses passive mode (the proxy answers EPSV and PASV with 502): active
// mode must still transfer, so it really is the server connecting back.
TEST_F(ClienteFtpTest, ModoAtivoNaoDependeDePassivo) {
    ProxyFtp proxy({QStringLiteral("--no-passive")});
    const QByteArray conteudo = bytesAleatorios(300 * 1024, 11);
    const QString origem = arquivoLocal(QStringLiteral("ativo.bin"), conteudo);

    ClienteFtp ativo;
    ativo.setPassive(false);
    conecta(ativo, proxy.porta());
    ativo.Put(origem, QStringLiteral("ativo.bin"));
    EXPECT_EQ(md5DoArquivo(noServidor(QStringLiteral("ativo.bin"))), md5(conteudo));

    ClienteFtp passivo;
    passivo.setPassive(true);
    conecta(passivo, proxy.porta());
    try {
        passivo.Put(origem, QStringLiteral("passivo.bin"));
        FAIL() << "passive mode must fail without PASV/EPSV";
    } catch (const ErroFtp& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Falha ao enviar \"passivo.bin\"")))
            << e.what();
    }
}

// STOR replaces: an existing, longer file ends up holding exactly the new bytes (with
// APPE the old bytes would stay in front).
TEST_F(ClienteFtpTest, PutSubstituiArquivoExistenteMaior) {
    test::writeFile(noServidor(QStringLiteral("banco_FBK.zip")), bytesAleatorios(200 * 1024, 1));
    const QByteArray novo = bytesAleatorios(1000, 2);
    const QString origem = arquivoLocal(QStringLiteral("novo.bin"), novo);

    ClienteFtp ftp;
    conecta(ftp);
    ftp.Put(origem, QStringLiteral("banco_FBK.zip"));

    QFile f(noServidor(QStringLiteral("banco_FBK.zip")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == novo);
}

TEST_F(ClienteFtpTest, PutDeArquivoLocalInexistenteFalhaSemTocarOServidor) {
    ClienteFtp ftp;
    conecta(ftp);
    try {
        ftp.Put(local_ + QStringLiteral("/nao-existe.zip"), QStringLiteral("x.zip"));
        FAIL() << "Put of a missing local file must raise";
    } catch (const ErroFtp& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("não foi possível abrir o arquivo local")))
            << e.what();
    }
    EXPECT_FALSE(QFileInfo::exists(noServidor(QStringLiteral("x.zip"))));
    EXPECT_TRUE(ftp.Connected());
}

// ---- Folders ------------------------------------------------------------------------------

TEST_F(ClienteFtpTest, ChangeDirRecusadoMantemPastaEAbsolutoVaiDaRaiz) {
    QDir().mkpath(noServidor(QStringLiteral("x/y")));
    ClienteFtp ftp;
    conecta(ftp);
    EXPECT_FALSE(ftp.ChangeDir(QStringLiteral("nao-existe")));
    EXPECT_EQ(show(ftp.CurrentDir()), show(remoto()));
    EXPECT_TRUE(ftp.Connected()); // a refusal does not end the session

    EXPECT_TRUE(ftp.ChangeDir(QStringLiteral("x/y")));
    EXPECT_TRUE(ftp.ChangeDir(QStringLiteral("..")));
    EXPECT_EQ(show(ftp.CurrentDir()), show(remoto(QStringLiteral("x"))));
    EXPECT_TRUE(ftp.ChangeDir(QStringLiteral("/")));
    EXPECT_EQ(show(ftp.CurrentDir()), "/");
    EXPECT_TRUE(ftp.ChangeDir(remoto(QStringLiteral("x"))));
    ftp.Put(arquivoLocal(QStringLiteral("m"), "m"), QStringLiteral("m"));
    EXPECT_TRUE(QFileInfo::exists(noServidor(QStringLiteral("x/m"))));
}

// ---- Names, listing, deleting, renaming ---------------------------------------------------------

class ClienteFtpNomeTest : public ClienteFtpTest,
                           public ::testing::WithParamInterface<const char*> {};

// Each name is used as a folder and as a file: created, entered, sent, listed, sized,
// renamed and deleted, and checked on the server's disk under exactly that name.
TEST_P(ClienteFtpNomeTest, NomeComBrancosESimbolosChegaIntacto) {
    const QString nome = QString::fromUtf8(GetParam());
    // Line feeds and carriage returns among the bytes: an ASCII-mode transfer (what
    // ";type=a" in a URL asks for) would change them.
    QByteArray conteudo = bytesAleatorios(64 * 1024, 5);
    conteudo.append("\r\n\n\r");
    const QString origem = arquivoLocal(QStringLiteral("origem.bin"), conteudo);

    ClienteFtp ftp;
    conecta(ftp);
    ftp.MakeDir(nome);
    ASSERT_TRUE(QFileInfo(noServidor(nome)).isDir()) << GetParam();
    ASSERT_TRUE(ftp.ChangeDir(nome));
    ftp.Put(origem, nome);
    EXPECT_EQ(md5DoArquivo(noServidor(nome + QLatin1Char('/') + nome)), md5(conteudo))
        << GetParam();
    EXPECT_EQ(ftp.List(), QStringList{nome});
    EXPECT_EQ(ftp.Size(nome), conteudo.size());

    const QString removido = nome + QStringLiteral("(removido)");
    ftp.Rename(nome, removido);
    EXPECT_EQ(ftp.List(), QStringList{removido});
    EXPECT_TRUE(QFileInfo::exists(noServidor(nome + QLatin1Char('/') + removido)));
    ftp.Delete(removido);
    EXPECT_TRUE(ftp.List().isEmpty());
    EXPECT_EQ(ftp.Size(removido), -1);
}

INSTANTIATE_TEST_SUITE_P(Casos, ClienteFtpNomeTest,
                         ::testing::Values("com espaço e ação", "a#b", "100%", "%41%42", "x;type=a",
                                           "que?sim", "  dois espaços  ", "日本語", "*estrela",
                                           "aspas \"e\" 'apóstrofo'"));

TEST_F(ClienteFtpTest, ListaNomesDaPastaAtual) {
    test::writeFile(noServidor(QStringLiteral("um.zip")), "1");
    test::writeFile(noServidor(QStringLiteral("dois com espaço.zip")), "2");
    QDir().mkpath(noServidor(QStringLiteral("pasta")));
    test::writeFile(noServidor(QStringLiteral("pasta/dentro.zip")), "3");

    ClienteFtp ftp;
    conecta(ftp);
    QStringList nomes = ftp.List();
    nomes.sort();
    EXPECT_EQ(nomes, (QStringList{QStringLiteral("dois com espaço.zip"), QStringLiteral("pasta"),
                                  QStringLiteral("um.zip")}));
    ASSERT_TRUE(ftp.ChangeDir(QStringLiteral("pasta")));
    EXPECT_EQ(ftp.List(), QStringList{QStringLiteral("dentro.zip")});
}

// Refusals raise ErroFtp with the server's code and leave the session usable.
TEST_F(ClienteFtpTest, RecusasDoServidorLevantamErroEASessaoContinua) {
    test::writeFile(noServidor(QStringLiteral("existe.zip")), "x");
    QDir().mkpath(noServidor(QStringLiteral("pasta")));
    ClienteFtp ftp;
    conecta(ftp);

    const std::vector<std::pair<const char*, std::function<void()>>> casos = {
        {"DELE de arquivo inexistente", [&] { ftp.Delete(QStringLiteral("nao-existe.zip")); }},
        {"RNFR de arquivo inexistente",
         [&] { ftp.Rename(QStringLiteral("nao-existe.zip"), QStringLiteral("y.zip")); }},
        {"MKD de pasta existente", [&] { ftp.MakeDir(QStringLiteral("pasta")); }},
    };
    for (const auto& [caso, chamada] : casos) {
        try {
            chamada();
            ADD_FAILURE() << caso << ": must raise";
        } catch (const ErroFtp& e) {
            EXPECT_TRUE(e.recusada()) << caso << ": " << e.what();
            EXPECT_EQ(e.codigoResposta(), 550) << caso;
            EXPECT_TRUE(e.message().contains(QStringLiteral("Resposta do servidor: 550")))
                << e.what();
        }
        EXPECT_TRUE(ftp.Connected()) << caso;
        EXPECT_EQ(ftp.Size(QStringLiteral("existe.zip")), 1) << caso;
    }
    EXPECT_EQ(ftp.Size(QStringLiteral("nao-existe.zip")), -1);
}

// A name cannot smuggle a second command into the control connection.
TEST_F(ClienteFtpTest, NomeComQuebraDeLinhaERecusadoAntesDeSair) {
    test::writeFile(noServidor(QStringLiteral("alvo.zip")), "fica");
    ClienteFtp ftp;
    conecta(ftp);
    for (const QString& nome :
         {QStringLiteral("x\r\nDELE alvo.zip"), QStringLiteral("x\nDELE alvo.zip"),
          QStringLiteral("x\rDELE alvo.zip")}) {
        EXPECT_THROW(ftp.Delete(nome), ErroFtp);
        EXPECT_THROW(ftp.MakeDir(nome), ErroFtp);
        EXPECT_THROW(ftp.Rename(QStringLiteral("alvo.zip"), nome), ErroFtp);
    }
    EXPECT_TRUE(QFileInfo::exists(noServidor(QStringLiteral("alvo.zip"))));
    EXPECT_TRUE(ftp.Connected());
}

// ---- Cancel and cut ------------------------------------------------------------------------

enum class Parada { CancelNoProgresso, CancelDeOutraThread, ExcecaoNoProgresso };
void PrintTo(Parada p, std::ostream* os) {
    *os << (p == Parada::CancelNoProgresso     ? "Cancel no progresso"
            : p == Parada::CancelDeOutraThread ? "Cancel de outra thread"
                                               : "exceção no progresso");
}

class ClienteFtpParadaTest : public ClienteFtpTest, public ::testing::WithParamInterface<Parada> {};

// A stopped Put fails (it never reports an upload that did not complete), quickly, and
// the session is closed; a new Connect works.
TEST_P(ClienteFtpParadaTest, PutInterrompidoFalhaENaoDeixaArquivoCompleto) {
    const qint64 tamanho = 64 * MiB;
    const QString origem = arquivoLocal(QStringLiteral("grande.bin"), bytesAleatorios(tamanho, 3));
    ClienteFtp ftp;
    std::atomic<qint64> enviados{0};
    ftp.setProgresso([&](qint64 n, qint64) {
        enviados.store(n);
        if (n < MiB) {
            return;
        }
        if (GetParam() == Parada::CancelNoProgresso) {
            ftp.Cancel();
        } else if (GetParam() == Parada::ExcecaoNoProgresso) {
            throw std::runtime_error("parada pedida pelo progresso");
        } else {
            QThread::msleep(1); // leaves the main thread's timer time to see it
        }
    });
    conecta(ftp);

    QTimer vigia; // on the main thread, which keeps pumping while Put runs on a worker
    vigia.setInterval(2);
    QObject::connect(&vigia, &QTimer::timeout, [&] {
        if (GetParam() == Parada::CancelDeOutraThread && enviados.load() >= MiB) {
            ftp.Cancel();
            vigia.stop();
        }
    });
    vigia.start();

    QElapsedTimer relogio;
    relogio.start();
    try {
        runPumping([&] { ftp.Put(origem, QStringLiteral("grande.bin")); });
        FAIL() << "a stopped Put must raise";
    } catch (const ErroFtp& e) {
        EXPECT_NE(GetParam(), Parada::ExcecaoNoProgresso) << e.what();
        EXPECT_EQ(show(e.message()), "Falha ao enviar \"grande.bin\" ao servidor FTP: cancelado");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(GetParam(), Parada::ExcecaoNoProgresso) << e.what();
        EXPECT_STREQ(e.what(), "parada pedida pelo progresso");
    }
    EXPECT_LT(relogio.elapsed(), 5000);
    EXPECT_LT(enviados.load(), tamanho);
    EXPECT_LT(QFileInfo(noServidor(QStringLiteral("grande.bin"))).size(), tamanho);
    EXPECT_FALSE(ftp.Connected());

    // The next call clears the cancel request: a new session uploads normally.
    ftp.setProgresso({});
    conecta(ftp);
    const QString pequeno = arquivoLocal(QStringLiteral("pequeno.bin"), "depois");
    ftp.Put(pequeno, QStringLiteral("grande.bin"));
    EXPECT_EQ(test::readFile(noServidor(QStringLiteral("grande.bin"))), QStringLiteral("depois"));
}

INSTANTIATE_TEST_SUITE_P(Casos, ClienteFtpParadaTest,
                         ::testing::Values(Parada::CancelNoProgresso, Parada::CancelDeOutraThread,
                                           Parada::ExcecaoNoProgresso));

class ClienteFtpCorteTest : public ClienteFtpTest,
                            public ::testing::WithParamInterface<const char*> {};

// The proxy cuts the data connection after 1 MiB ("data": the server sees a normal end of
// the upload and confirms it; "control": the control connection goes too). Put must
// fail, within the time-outs' reach but well before them.
TEST_P(ClienteFtpCorteTest, ConexaoCortadaNoMeioDoEnvioFalhaSemTravar) {
    ProxyFtp proxy({QStringLiteral("--cut-after"), QString::number(MiB), QStringLiteral("--cut"),
                    QString::fromLatin1(GetParam())});
    const qint64 tamanho = 32 * MiB;
    const QString origem = arquivoLocal(QStringLiteral("grande.bin"), bytesAleatorios(tamanho, 9));
    ClienteFtp ftp;
    ftp.setStallTimeout(std::chrono::seconds(20));
    ftp.setResponseTimeout(std::chrono::seconds(20));
    conecta(ftp, proxy.porta());

    QElapsedTimer relogio;
    relogio.start();
    try {
        runPumping([&] { ftp.Put(origem, QStringLiteral("cortado.bin")); });
        FAIL() << GetParam() << ": a cut upload must raise";
    } catch (const ErroFtp& e) {
        EXPECT_TRUE(e.message().startsWith(
            QStringLiteral("Falha ao enviar \"cortado.bin\" ao servidor FTP: ")))
            << e.what();
        EXPECT_FALSE(e.message().contains(senhaFtp()));
    }
    EXPECT_LT(relogio.elapsed(), 10000) << GetParam();
    EXPECT_LT(QFileInfo(noServidor(QStringLiteral("cortado.bin"))).size(), tamanho);
    EXPECT_FALSE(ftp.Connected()) << GetParam();
    EXPECT_THROW(ftp.List(), ErroFtp);
}

INSTANTIATE_TEST_SUITE_P(Casos, ClienteFtpCorteTest, ::testing::Values("data", "control"));

} // namespace
