// One behaviour suite for every kind of transfer-server session (ServidorRemoto), run
// against both harness servers: FTP (pyftpdlib) and SFTP (OpenSSH), each session made by
// CriaServidorRemoto for the backup server's group. Connecting (and telling a refused
// login from an unreachable server), folders made and entered again, files sent,
// replaced, found, deleted and renamed, checked on the server's disk; a large put
// cancelled from the main thread; and a session the server drops, after which every call
// fails without hanging.
//
// Each test works in a folder of its own below the server's root (the group's base
// folder), made by the test and open to the SFTP server's account.

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "support/PrivateServer.h"
#include "support/TcpRelay.h"
#include "support/TestEnv.h"
#include "transfer/RemoteServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QUuid>
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

using backupov::test::portaFechada;

std::string show(const QString& s) {
    return s.toStdString();
}

QByteArray md5(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray md5DoArquivo(const QString& caminho) {
    QFile f(caminho);
    QCryptographicHash h(QCryptographicHash::Md5);
    return f.open(QIODevice::ReadOnly) && h.addData(&f) ? h.result().toHex() : "(sem arquivo)";
}

QByteArray bytesAleatorios(qint64 tamanho, quint32 semente) {
    QRandomGenerator gerador(semente);
    QByteArray bytes(tamanho, Qt::Uninitialized);
    for (qint64 i = 0; i < tamanho; ++i) {
        bytes[i] = static_cast<char>(gerador.bounded(256));
    }
    return bytes;
}

const char* nomeEstado(EstadoConexao e) {
    switch (e) {
    case EstadoConexao::Conectado:
        return "Conectado";
    case EstadoConexao::LoginRecusado:
        return "LoginRecusado";
    case EstadoConexao::Inalcancavel:
        return "Inalcancavel";
    case EstadoConexao::ChaveMudou:
        return "ChaveMudou";
    }
    return "?";
}

class RemoteServerTest : public ::testing::TestWithParam<int> {
protected:
    bool ftp() const { return GetParam() == 0; }
    QString secao() const { return ftp() ? QStringLiteral("Ftp") : QStringLiteral("Sftp"); }

    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("servidor-remoto"));
        ProgramLog::setFolder(dir_);
        raiz_ = QFileInfo(t::testRoot() + QLatin1Char('/') +
                          t::setting(secao(), QStringLiteral("Raiz")))
                    .canonicalFilePath();
        base_ = QStringLiteral("sr-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        ASSERT_TRUE(QDir().mkpath(noServidor()));
        QFile::setPermissions(noServidor(), QFile::Permissions(0x7777));

        GrupoFtp& g = config_.banco;
        g.senha = t::setting(secao(), QStringLiteral("Senha"));
        g.caminho = QLatin1Char('/') + base_;
        if (ftp()) {
            g.conexaoPassiva = true;
            g.host = t::setting(secao(), QStringLiteral("Host"));
            g.porta = t::setting(secao(), QStringLiteral("Porta"));
            g.usuario = t::setting(secao(), QStringLiteral("Usuario"));
        } else {
            g.hostSsh = t::setting(secao(), QStringLiteral("Host"));
            g.portaSsh = t::setting(secao(), QStringLiteral("Porta"));
            g.usuarioSsh = t::setting(secao(), QStringLiteral("Usuario"));
        }
    }
    void TearDown() override { QDir(noServidor()).removeRecursively(); }

    QString host() const { return ftp() ? config_.banco.host : config_.banco.hostSsh; }
    int porta() const { return (ftp() ? config_.banco.porta : config_.banco.portaSsh).toInt(); }
    void usaPorta(int porta) {
        (ftp() ? config_.banco.porta : config_.banco.portaSsh) = QString::number(porta);
    }

    std::unique_ptr<ServidorRemoto> cria() const {
        return CriaServidorRemoto(GetParam(), PerfilBanco, config_,
                                  dir_ + QStringLiteral("/known_hosts"));
    }
    // Connected and in the test's folder.
    std::unique_ptr<ServidorRemoto> conectado() const {
        std::unique_ptr<ServidorRemoto> s = cria();
        const ResultadoConexao r = runPumping([&] { return s->conecta(); });
        if (!r.conectado()) {
            throw std::runtime_error("no session with the harness server: " + show(r.erro));
        }
        if (!runPumping([&] { return s->entraBase(); }) || !s->pastaAtual().endsWith(base_)) {
            throw std::runtime_error("the test's folder was not entered: " + show(s->pastaAtual()));
        }
        return s;
    }

    // The server's disk path of a path below the test's folder.
    QString noServidor(const QString& relativo = {}) const {
        return raiz_ + QLatin1Char('/') + base_ +
               (relativo.isEmpty() ? QString() : QLatin1Char('/') + relativo);
    }
    // A file on the server's disk that the SFTP server's account may replace or delete.
    void noServidorEscreve(const QString& relativo, const QByteArray& conteudo) const {
        t::writeFile(noServidor(relativo), conteudo);
        QFile::setPermissions(noServidor(relativo), QFile::Permissions(0x6666));
    }
    // What the test's folder on the server holds, hidden names too.
    QStringList noPasta() const {
        return QDir(noServidor())
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name);
    }
    // Puts `origem` under `nome` on a session through a relay that cuts it once 4 MiB went:
    // the put fails. How long it took, in ms.
    qint64 putCortado(const QString& origem, const QString& nome) {
        t::RelayTcp relay(host(), porta());
        const ConfigFtp original = config_;
        usaPorta(relay.porta());
        std::unique_ptr<ServidorRemoto> s = conectado();
        config_ = original;
        bool cortou = false;
        s->setProgresso([&](qint64 enviados, qint64) {
            if (!cortou && enviados >= 4 * 1024 * 1024) {
                cortou = true;
                relay.corta();
            }
        });
        QElapsedTimer relogio;
        relogio.start();
        EXPECT_THROW(runPumping([&] { s->envia(origem, nome); }), std::exception);
        EXPECT_TRUE(cortou);
        const qint64 ms = relogio.elapsed();
        runPumping([&] { s->desconecta(); });
        return ms;
    }
    QString local(const QString& nome, const QByteArray& conteudo) const {
        const QString caminho = dir_ + QLatin1Char('/') + nome;
        t::writeFile(caminho, conteudo);
        return caminho;
    }

    // ---- Resumed puts ----

    QString registro() const { return dir_ + QStringLiteral("/envios_retomaveis.json"); }
    // The test's way to the server for resumed puts: one relay, so every session of the
    // test is to the same server and port, as a site's are.
    t::RelayTcp& relay() {
        if (!relay_) {
            relay_ = std::make_unique<t::RelayTcp>(host(), porta());
        }
        return *relay_;
    }
    // Connected through relay(), in the test's folder, resuming with the test's record.
    std::unique_ptr<ServidorRemoto> retomando() {
        const ConfigFtp original = config_;
        usaPorta(relay().porta());
        std::unique_ptr<ServidorRemoto> s = conectado();
        config_ = original;
        s->setRetomada(registro());
        return s;
    }
    // Puts `origem` under `nome`, resuming, on a session that relay() cuts once the piece
    // on the server's disk holds `corte` bytes: the put fails. The size of the piece the
    // server kept once it stopped growing (-1: none).
    qint64 corteRetomavel(const QString& origem, const QString& nome, qint64 corte) {
        std::unique_ptr<ServidorRemoto> s = retomando();
        std::atomic<bool> cortou{false};
        const QString pedaco = noServidor(NomeTemporarioEnvio(nome));
        s->setProgresso([&](qint64, qint64) {
            if (!cortou.load() && QFileInfo(pedaco).size() >= corte && !cortou.exchange(true)) {
                relay().corta();
            }
        });
        EXPECT_THROW(runPumping([&] { s->envia(origem, nome); }), std::exception);
        EXPECT_TRUE(cortou.load());
        runPumping([&] { s->desconecta(); });
        return t::stableFileSize(noServidor(NomeTemporarioEnvio(nome)));
    }
    // What a put showed of itself and of the piece on the server's disk while it ran.
    struct Observado {
        qint64 primeiro = -1;                 // the first position the progress told
        qint64 menorPedaco = qint64(1) << 62; // the smallest size the piece had meanwhile
    };
    Observado observa(ServidorRemoto& s, const QString& origem, const QString& nome) {
        Observado o;
        const QString pedaco = noServidor(NomeTemporarioEnvio(nome));
        s.setProgresso([&](qint64 enviados, qint64) {
            if (o.primeiro < 0) {
                o.primeiro = enviados;
            }
            const QFileInfo info(pedaco);
            if (info.exists()) {
                o.menorPedaco = std::min(o.menorPedaco, info.size());
            }
        });
        runPumping([&] { s.envia(origem, nome); });
        s.setProgresso({});
        return o;
    }

    QString dir_, raiz_, base_;
    ConfigFtp config_;
    std::unique_ptr<t::RelayTcp> relay_;
};

std::string nomeTipo(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "Ftp" : "Sftp";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Tipos, RemoteServerTest, ::testing::Values(0, 1), nomeTipo);

// ---- Connecting ------------------------------------------------------------------------------

TEST_P(RemoteServerTest, ConnectTellsARefusedLoginFromAnUnreachableServer) {
    const QString senhaErrada =
        QStringLiteral("senha-errada-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    const struct {
        const char* caso;
        std::function<void()> prepara;
        EstadoConexao esperado;
    } casos[] = {
        {"good", [] {}, EstadoConexao::Conectado},
        {"wrong password", [&] { config_.banco.senha = senhaErrada; },
         EstadoConexao::LoginRecusado},
        {"closed port", [&] { usaPorta(portaFechada()); }, EstadoConexao::Inalcancavel},
    };
    const ConfigFtp original = config_;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        config_ = original;
        c.prepara();
        std::unique_ptr<ServidorRemoto> s = cria();
        QElapsedTimer relogio;
        relogio.start();
        const ResultadoConexao r = runPumping([&] { return s->conecta(); });
        EXPECT_LT(relogio.elapsed(), 15000);
        EXPECT_STREQ(nomeEstado(r.estado), nomeEstado(c.esperado)) << show(r.erro);
        EXPECT_EQ(s->conectado(), r.conectado());
        EXPECT_EQ(r.erro.isEmpty(), r.conectado()) << show(r.erro);
        EXPECT_FALSE(r.erro.contains(senhaErrada)) << show(r.erro);
        runPumping([&] { s->desconecta(); });
        EXPECT_FALSE(s->conectado());
    }
    EXPECT_FALSE(t::readFile(ProgramLog::filePath()).contains(senhaErrada));
}

// ---- Folders ---------------------------------------------------------------------------------

TEST_P(RemoteServerTest, NestedFoldersAreMadeAndEnteredAgainFromTheBase) {
    std::unique_ptr<ServidorRemoto> s = conectado();
    const QString inicio = s->pastaAtual();
    runPumping([&] {
        EXPECT_TRUE(s->entraPasta(QStringLiteral("2026/03/SISTEMA X"), true));
        s->entraOuCriaPasta(QStringLiteral("Entidade ç"));
    });
    EXPECT_EQ(show(s->pastaAtual()),
              show(inicio + QStringLiteral("/2026/03/SISTEMA X/Entidade ç")));
    EXPECT_TRUE(QFileInfo(noServidor(QStringLiteral("2026/03/SISTEMA X/Entidade ç"))).isDir());

    // Again from the base: every level is there now and nothing is made twice.
    const QString marca = local(QStringLiteral("marca.txt"), "marca");
    runPumping([&] {
        EXPECT_TRUE(s->entraBase());
        EXPECT_EQ(show(s->pastaAtual()), show(inicio));
        EXPECT_TRUE(s->entraPasta(QStringLiteral("2026\\03"), false));
        s->entraOuCriaPasta(QStringLiteral("SISTEMA X"));
        s->entraOuCriaPasta(QStringLiteral("Entidade ç"));
        s->envia(marca, QStringLiteral("marca.txt"));
    });
    EXPECT_TRUE(
        QFileInfo::exists(noServidor(QStringLiteral("2026/03/SISTEMA X/Entidade ç/marca.txt"))));

    // A missing level is not made without being asked to: the walk stops before it.
    runPumping([&] {
        EXPECT_TRUE(s->entraBase());
        EXPECT_FALSE(s->entraPasta(QStringLiteral("2026/faltando/x"), false));
    });
    EXPECT_EQ(show(s->pastaAtual()), show(inicio + QStringLiteral("/2026")));
    EXPECT_FALSE(QFileInfo::exists(noServidor(QStringLiteral("2026/faltando"))));

    // A file in the way can be neither entered nor made into a folder.
    noServidorEscreve(QStringLiteral("2026/arquivo"), "um arquivo");
    runPumping([&] {
        EXPECT_FALSE(s->entraPasta(QStringLiteral("arquivo/x"), true));
        EXPECT_THROW(s->entraOuCriaPasta(QStringLiteral("arquivo")), std::exception);
    });
    EXPECT_EQ(show(s->pastaAtual()), show(inicio + QStringLiteral("/2026")));
    runPumping([&] { s->desconecta(); });
}

// ---- Files -----------------------------------------------------------------------------------

TEST_P(RemoteServerTest, APutFileIsThereByteForByteWithItsProgressOnTheMainThread) {
    const QByteArray dados = bytesAleatorios(3 * 1024 * 1024 + 17, 7);
    const QString origem = local(QStringLiteral("origem.bin"), dados);
    std::unique_ptr<ServidorRemoto> s = conectado();
    QObject principal; // lives on the main thread
    std::vector<std::pair<qint64, qint64>> relatos;
    bool foraDoPrincipal = false;
    s->setProgresso(
        [&](qint64 enviados, qint64 total) {
            foraDoPrincipal |= QThread::currentThread() != QCoreApplication::instance()->thread();
            relatos.emplace_back(enviados, total);
        },
        &principal);
    runPumping([&] { s->envia(origem, QStringLiteral("Arquivo 1.bin")); });
    QCoreApplication::sendPostedEvents(&principal);

    EXPECT_EQ(md5DoArquivo(noServidor(QStringLiteral("Arquivo 1.bin"))), md5(dados));
    ASSERT_FALSE(relatos.empty());
    EXPECT_FALSE(foraDoPrincipal);
    EXPECT_EQ(relatos.back(), std::make_pair(qint64(dados.size()), qint64(dados.size())));
    for (std::size_t i = 1; i < relatos.size(); ++i) {
        EXPECT_LE(relatos[i - 1].first, relatos[i].first);
    }
    EXPECT_TRUE(runPumping([&] { return s->existe(QStringLiteral("Arquivo 1.bin")); }));
    // Only the file itself: its temporary name is gone.
    EXPECT_EQ(noPasta(), QStringList{QStringLiteral("Arquivo 1.bin")});
    runPumping([&] { s->desconecta(); });
}

// The site's cap on its uplink: a put of 2 MiB under 512 KiB/s cannot take less than the
// cap allows (about 4 s), and arrives whole; the pace is measured in bench/.
TEST_P(RemoteServerTest, APutUnderACapTakesAtLeastTheTimeTheCapAllows) {
    const QByteArray dados = bytesAleatorios(2 * 1024 * 1024, 11);
    const QString origem = local(QStringLiteral("limitado.bin"), dados);
    std::unique_ptr<ServidorRemoto> s = conectado();
    s->setLimiteEnvio(512 * 1024);
    QElapsedTimer relogio;
    relogio.start();
    runPumping([&] { s->envia(origem, QStringLiteral("limitado.bin")); });
    const qint64 ms = relogio.elapsed();

    EXPECT_EQ(md5DoArquivo(noServidor(QStringLiteral("limitado.bin"))), md5(dados));
    // 4 s at the cap; libssh2 and libcurl may run one pacing step ahead.
    EXPECT_GE(ms, 3500);
    runPumping([&] { s->desconecta(); });
}

TEST_P(RemoteServerTest, APutReplacesAFileOfTheSameNameAndNeverAppends) {
    noServidorEscreve(QStringLiteral("A.zip"), QByteArray(5 * 1024 * 1024, 'v'));
    const QString origem = local(QStringLiteral("A.zip"), "o arquivo novo, mais curto");
    std::unique_ptr<ServidorRemoto> s = conectado();
    runPumping([&] { s->envia(origem, QStringLiteral("A.zip")); });
    EXPECT_EQ(t::readFile(noServidor(QStringLiteral("A.zip"))),
              QStringLiteral("o arquivo novo, mais curto"));
    // And once more over the copy just sent.
    t::writeFile(origem, "de novo");
    runPumping([&] { s->envia(origem, QStringLiteral("A.zip")); });
    EXPECT_EQ(t::readFile(noServidor(QStringLiteral("A.zip"))), QStringLiteral("de novo"));
    EXPECT_EQ(noPasta(), QStringList{QStringLiteral("A.zip")});
    runPumping([&] { s->desconecta(); });
}

// A put that fails never leaves a piece under the file's name: an archive or a mirrored
// file on the server is whole or absent. While the server can be reached, the piece under
// the temporary name is removed too (FTP, whose failed STOR ends the session, through a
// new one).
TEST_P(RemoteServerTest, APutThatFailsWithTheSessionAliveLeavesNoPieceAtAll) {
    const qint64 tamanho = 8 * 1024 * 1024;
    const struct {
        const char* caso;
        qint64 novoTamanho; // the local file's size once the first MiB has gone
        bool falha;
    } casos[] = {
        // The file got shorter while it was sent (both clients stop at its end).
        {"shrinks", 2 * 1024 * 1024, true},
        // It grew: SFTP sends to its new end, which the size on the server shows; FTP
        // sends the size it had when the put began.
        {"grows", 12 * 1024 * 1024, !ftp()},
    };
    std::unique_ptr<ServidorRemoto> s = conectado();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const QString origem = local(QStringLiteral("muda.bin"), bytesAleatorios(tamanho, 3));
        bool mudou = false;
        // On the worker that runs the put, so the change falls inside it.
        s->setProgresso([&](qint64 enviados, qint64) {
            if (!mudou && enviados >= 1024 * 1024) {
                mudou = true;
                QFile f(origem);
                if (f.open(QIODevice::ReadWrite)) {
                    f.resize(c.novoTamanho);
                }
            }
        });
        bool falhou = false;
        try {
            runPumping([&] { s->envia(origem, QStringLiteral("muda.bin")); });
        } catch (const std::exception& e) {
            falhou = true;
            std::cerr << "  " << c.caso << ": " << e.what() << '\n';
        }
        EXPECT_TRUE(mudou);
        EXPECT_EQ(falhou, c.falha);
        if (!s->conectado()) {
            // The failed STOR ended the FTP session: the next case needs one.
            ASSERT_TRUE(ftp());
            s = conectado();
        }
        if (c.falha) {
            EXPECT_EQ(noPasta(), QStringList());
        } else {
            EXPECT_EQ(noPasta(), QStringList{QStringLiteral("muda.bin")});
            EXPECT_EQ(QFileInfo(noServidor(QStringLiteral("muda.bin"))).size(), tamanho);
            runPumping([&] { s->apaga(QStringLiteral("muda.bin")); });
        }
    }
    runPumping([&] { s->desconecta(); });
}

// A session cut in the middle of a put leaves no file under the final name (the piece may
// stay under the temporary one: there is no session left to remove it). An older file of
// that name is still there, whole.
TEST_P(RemoteServerTest, APutCutMidWayLeavesNothingUnderTheFinalName) {
    const QString origem = local(QStringLiteral("corte.bin"), QByteArray());
    {
        QFile f(origem);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(256) * 1024 * 1024)); // sparse
    }
    for (const bool temAnterior : {false, true}) {
        SCOPED_TRACE(temAnterior ? "over an older copy" : "new file");
        QFile::remove(noServidor(QStringLiteral("corte.bin")));
        if (temAnterior) {
            noServidorEscreve(QStringLiteral("corte.bin"), "a copia anterior");
        }
        EXPECT_LT(putCortado(origem, QStringLiteral("corte.bin")), 30000);
        if (temAnterior) {
            EXPECT_EQ(t::readFile(noServidor(QStringLiteral("corte.bin"))),
                      QStringLiteral("a copia anterior"));
        } else {
            EXPECT_FALSE(QFileInfo::exists(noServidor(QStringLiteral("corte.bin"))));
        }
    }
}

// A cut leaves the put's hidden piece on the server (NomeTemporarioEnvio): the next put of
// that name (the resend of the archive kept for it) takes it over, so it does not stay.
TEST_P(RemoteServerTest, ThePieceACutLeavesIsTakenOverByTheNextPutOfThatName) {
    const QString origem = local(QStringLiteral("pedaco.bin"), QByteArray());
    {
        QFile f(origem);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(64) * 1024 * 1024)); // sparse
    }
    const QString pedaco = NomeTemporarioEnvio(QStringLiteral("pedaco.bin"));
    putCortado(origem, QStringLiteral("pedaco.bin"));
    // SFTP keeps the piece written so far; the FTP server may have dropped it (its data
    // connection does not go through the relay).
    if (ftp()) {
        ASSERT_TRUE(noPasta().isEmpty() || noPasta() == QStringList{pedaco})
            << show(noPasta().join(u' '));
    } else {
        ASSERT_EQ(noPasta(), QStringList{pedaco});
    }

    const QString menor = local(QStringLiteral("menor.bin"), "o arquivo inteiro");
    std::unique_ptr<ServidorRemoto> s = conectado();
    runPumping([&] { s->envia(menor, QStringLiteral("pedaco.bin")); });
    runPumping([&] { s->desconecta(); });
    EXPECT_EQ(noPasta(), QStringList{QStringLiteral("pedaco.bin")});
    EXPECT_EQ(t::readFile(noServidor(QStringLiteral("pedaco.bin"))),
              QStringLiteral("o arquivo inteiro"));
}

TEST_P(RemoteServerTest, ExistsAnswersForTheExactNameOnly) {
    noServidorEscreve(QStringLiteral("Nome Certo.txt"), "x");
    noServidorEscreve(QStringLiteral("sub/dentro.txt"), "x");
    std::unique_ptr<ServidorRemoto> s = conectado();
    const struct {
        const char* nome;
        bool existe;
    } casos[] = {
        {"Nome Certo.txt", true},   {"nome certo.txt", false}, {"Nome Certo", false},
        {"Nome Certo.txt ", false}, {"dentro.txt", false},     {"nao-existe.txt", false},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(runPumping([&] { return s->existe(QString::fromUtf8(c.nome)); }), c.existe)
            << c.nome;
    }
    runPumping([&] { s->desconecta(); });
}

TEST_P(RemoteServerTest, DeleteRemovesTheFileAndAMissingOneIsAFailure) {
    std::unique_ptr<ServidorRemoto> s = conectado();
    const QString origem = local(QStringLiteral("x.txt"), "x");
    runPumping([&] {
        s->envia(origem, QStringLiteral("x.txt"));
        s->apaga(QStringLiteral("x.txt"));
        EXPECT_FALSE(s->existe(QStringLiteral("x.txt")));
        EXPECT_THROW(s->apaga(QStringLiteral("x.txt")), std::exception);
    });
    EXPECT_FALSE(QFileInfo::exists(noServidor(QStringLiteral("x.txt"))));
    EXPECT_TRUE(s->conectado()); // a refusal does not end the session
    runPumping([&] { s->desconecta(); });
}

TEST_P(RemoteServerTest, RenameMovesTheFileAndAnOlderOneOfTheNewNameGivesWay) {
    noServidorEscreve(QStringLiteral("a.pdf(removido)"), "a cópia removida antes");
    const QString origem = local(QStringLiteral("a.pdf"), "a versão nova");
    std::unique_ptr<ServidorRemoto> s = conectado();
    runPumping([&] {
        s->envia(origem, QStringLiteral("a.pdf"));
        s->renomeia(QStringLiteral("a.pdf"), QStringLiteral("a.pdf(removido)"));
        EXPECT_FALSE(s->existe(QStringLiteral("a.pdf")));
        EXPECT_TRUE(s->existe(QStringLiteral("a.pdf(removido)")));
        EXPECT_THROW(s->renomeia(QStringLiteral("nao-existe"), QStringLiteral("outro")),
                     std::exception);
    });
    EXPECT_FALSE(QFileInfo::exists(noServidor(QStringLiteral("a.pdf"))));
    EXPECT_EQ(t::readFile(noServidor(QStringLiteral("a.pdf(removido)"))),
              QStringLiteral("a versão nova"));
    EXPECT_FALSE(QFileInfo::exists(noServidor(QStringLiteral("outro"))));
    runPumping([&] { s->desconecta(); });
}

// A rename the server refuses leaves the final name as it was: the older file gives way
// only to a file that is there to take its place, and a folder never gives way.
TEST_P(RemoteServerTest, ARefusedRenameLeavesTheFinalNameAsItWas) {
    const struct {
        const char* caso;
        bool origemExiste;
        bool finalEPasta;
    } casos[] = {
        {"missing source, file of the new name", false, false},
        {"file over a folder", true, true},
    };
    std::unique_ptr<ServidorRemoto> s = conectado();
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const QString de = QStringLiteral("de%1.txt").arg(n);
        const QString para = QStringLiteral("para%1").arg(n++);
        if (c.origemExiste) {
            noServidorEscreve(de, "a versão nova");
        }
        const QString antigo = c.finalEPasta ? para + QStringLiteral("/dentro.txt") : para;
        if (c.finalEPasta) {
            ASSERT_TRUE(QDir().mkpath(noServidor(para)));
            QFile::setPermissions(noServidor(para), QFile::Permissions(0x7777));
        }
        noServidorEscreve(antigo, "a versão antiga");
        runPumping([&] { EXPECT_THROW(s->renomeia(de, para), std::exception); });
        EXPECT_EQ(t::readFile(noServidor(antigo)), QStringLiteral("a versão antiga"));
        EXPECT_EQ(QFileInfo::exists(noServidor(de)), c.origemExiste);
        EXPECT_TRUE(runPumping([&] { return s->conectado(); }));
    }
    runPumping([&] { s->desconecta(); });
}

// A folder the session entered before and that was removed on the server meanwhile: the
// put does not land anywhere else; once the session walks again from the base, the
// folder is made again and the put arrives there.
TEST_P(RemoteServerTest, AFolderRemovedBehindTheSessionIsNeverWrittenAround) {
    const QString origem = local(QStringLiteral("a.txt"), "o conteúdo");
    std::unique_ptr<ServidorRemoto> s = conectado();
    const QString caminho = QStringLiteral("2026/04/SISTEMA");
    const auto caminha = [&] {
        EXPECT_TRUE(s->entraBase());
        EXPECT_TRUE(s->entraPasta(caminho, true));
    };
    runPumping([&] {
        caminha();
        s->envia(origem, QStringLiteral("a.txt"));
    });
    ASSERT_TRUE(QDir(noServidor(QStringLiteral("2026"))).removeRecursively());

    runPumping([&] {
        caminha();
        try {
            s->envia(origem, QStringLiteral("a.txt"));
        } catch (const std::exception&) {
            // a refused put is fine: the folder was not there
        }
    });
    const QString destino = noServidor(caminho + QStringLiteral("/a.txt"));
    if (QFileInfo::exists(destino)) {
        EXPECT_EQ(t::readFile(destino), QStringLiteral("o conteúdo"));
    }
    const QStringList so2026{QStringLiteral("2026")};
    EXPECT_EQ(noPasta(), QFileInfo::exists(destino) ? so2026 : QStringList());

    runPumping([&] {
        caminha();
        s->envia(origem, QStringLiteral("a.txt"));
    });
    EXPECT_EQ(t::readFile(destino), QStringLiteral("o conteúdo"));
    EXPECT_EQ(noPasta(), so2026);
    EXPECT_EQ(
        QDir(noServidor(caminho)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
        QStringList{QStringLiteral("a.txt")});
    runPumping([&] { s->desconecta(); });
}

// ---- Resumed puts -------------------------------------------------------------------------

// A put cut on the way goes on, at the next put of the same file to the same place, from
// the piece the server kept: only the rest goes out (the piece never shrinks; through the
// relay, SFTP's bytes are about the rest's), and the file arrives byte for byte. The record
// of the put is private to the agent and loses the put once it arrived.
TEST_P(RemoteServerTest, ACutPutGoesOnFromThePieceTheServerKept) {
    const QByteArray dados = bytesAleatorios(16 * 1024 * 1024, 21);
    const QString origem = local(QStringLiteral("retoma.zip"), dados);
    const qint64 pedaco = corteRetomavel(origem, QStringLiteral("retoma.zip"), 8 * 1024 * 1024);
    ASSERT_GT(pedaco, 0);
    ASSERT_LT(pedaco, dados.size());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(registro()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(t::readFile(registro()).contains(QStringLiteral("retoma.zip")));

    std::unique_ptr<ServidorRemoto> s = retomando();
    const qint64 antes = relay().bytesDosClientes();
    const Observado o = observa(*s, origem, QStringLiteral("retoma.zip"));
    const qint64 resto = dados.size() - pedaco;
    runPumping([&] { s->desconecta(); });

    EXPECT_EQ(md5DoArquivo(noServidor(QStringLiteral("retoma.zip"))), md5(dados));
    EXPECT_EQ(noPasta(), QStringList{QStringLiteral("retoma.zip")});
    EXPECT_EQ(s->inicioUltimoEnvio(), pedaco);
    EXPECT_GE(o.primeiro, pedaco);
    EXPECT_GE(o.menorPedaco, pedaco); // never started again
    if (!ftp()) {
        // FTP's data connection does not go through the relay (its growth from the piece
        // on is the proof there: APPE writes at the end).
        EXPECT_LT(relay().bytesDosClientes() - antes, resto + resto / 10 + 512 * 1024);
    }
    EXPECT_FALSE(t::readFile(registro()).contains(QStringLiteral("retoma.zip")));
}

// A piece is gone on from only when the local file is the one the cut put sent and the
// piece's last bytes are that file's: anything else sends the whole file again from the
// first byte, never onto the piece.
TEST_P(RemoteServerTest, AChangedArchiveOrAPieceThatDiffersStartsAgainFromTheFirstByte) {
    const QByteArray dados = bytesAleatorios(12 * 1024 * 1024, 23);
    const QString nome = QStringLiteral("muda.zip");
    const QString pedacoNoServidor = noServidor(NomeTemporarioEnvio(nome));
    const auto alteraByte = [](const QString& caminho, qint64 posicao) {
        QFile f(caminho);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const QDateTime hora = f.fileTime(QFileDevice::FileModificationTime);
        ASSERT_TRUE(f.seek(posicao));
        const char antes = f.read(1).at(0);
        ASSERT_TRUE(f.seek(posicao));
        ASSERT_EQ(f.write(QByteArray(1, static_cast<char>(antes ^ 0x5a))), 1);
        f.flush();
        // The same time: only the content tells the change.
        ASSERT_TRUE(f.setFileTime(hora, QFileDevice::FileModificationTime));
    };
    const struct {
        const char* caso;
        std::function<void(const QString& origem, qint64 pedaco)> muda;
    } casos[] = {
        {"the archive's bytes, same size and time",
         [&](const QString& origem, qint64) { alteraByte(origem, 1000); }},
        {"the archive's time only",
         [&](const QString& origem, qint64) {
             QFile f(origem);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.setFileTime(f.fileTime(QFileDevice::FileModificationTime).addSecs(60),
                                       QFileDevice::FileModificationTime));
         }},
        {"a byte of the piece, near its end",
         [&](const QString&, qint64 pedaco) { alteraByte(pedacoNoServidor, pedaco - 100); }},
        {"a piece longer than the archive",
         [&](const QString&, qint64) {
             QFile f(pedacoNoServidor);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write(dados);
         }},
        {"no record of the cut put", [&](const QString&, qint64) { QFile::remove(registro()); }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const QString origem = local(nome, dados);
        const qint64 pedaco = corteRetomavel(origem, nome, 4 * 1024 * 1024);
        ASSERT_GT(pedaco, ServidorRemoto::TrechoConferido);
        c.muda(origem, pedaco);

        std::unique_ptr<ServidorRemoto> s = retomando();
        const Observado o = observa(*s, origem, nome);
        runPumping([&] { s->desconecta(); });
        EXPECT_EQ(s->inicioUltimoEnvio(), 0);
        EXPECT_LT(o.menorPedaco, pedaco); // the piece was started again
        EXPECT_EQ(md5DoArquivo(noServidor(nome)), md5DoArquivo(origem));
        EXPECT_EQ(noPasta(), QStringList{nome});
        QFile::remove(noServidor(nome));
    }
}

// Before a resumed put, the pieces other puts left in the folder go, except the piece of a
// put the record still holds for a local file that exists (another archive a later attempt
// takes up). Files of any other shape stay.
TEST_P(RemoteServerTest, PiecesOtherPutsLeftAreRemovedBeforeAResumedPut) {
    const QByteArray dados = bytesAleatorios(8 * 1024 * 1024, 29);
    const QString pendente = local(QStringLiteral("pendente.zip"), dados);
    const QString abandonado = local(QStringLiteral("abandonado.zip"), dados);
    ASSERT_GT(corteRetomavel(pendente, QStringLiteral("pendente.zip"), 2 * 1024 * 1024), 0);
    ASSERT_GT(corteRetomavel(abandonado, QStringLiteral("abandonado.zip"), 2 * 1024 * 1024), 0);
    QFile::remove(abandonado); // its archive is gone: no put will take the piece up
    noServidorEscreve(NomeTemporarioEnvio(QStringLiteral("velho.zip")), "sem registro");
    noServidorEscreve(QStringLiteral(".oculto"), "de outro");
    noServidorEscreve(QStringLiteral("velho.zip.enviando"), "de outro");

    const QString origem = local(QStringLiteral("novo.zip"), "o arquivo novo");
    std::unique_ptr<ServidorRemoto> s = retomando();
    runPumping([&] { s->envia(origem, QStringLiteral("novo.zip")); });
    runPumping([&] { s->desconecta(); });
    EXPECT_EQ(
        noPasta(),
        (QStringList{QStringLiteral(".oculto"), NomeTemporarioEnvio(QStringLiteral("pendente.zip")),
                     QStringLiteral("novo.zip"), QStringLiteral("velho.zip.enviando")}))
        << show(noPasta().join(u' '));
    EXPECT_EQ(t::readFile(noServidor(QStringLiteral("novo.zip"))),
              QStringLiteral("o arquivo novo"));
}

// ---- Cancel and a dropped session ------------------------------------------------------------

TEST_P(RemoteServerTest, ACancelFromTheMainThreadEndsALargePutWithAFailure) {
    const qint64 tamanho = qint64(1) << 30;
    const QString origem = dir_ + QStringLiteral("/grande.bin");
    {
        QFile f(origem);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(tamanho)); // sparse: nothing to write here
    }
    std::unique_ptr<ServidorRemoto> s = conectado();
    QObject principal;
    bool cancelou = false;
    s->setProgresso(
        [&](qint64 enviados, qint64) {
            if (!cancelou && enviados >= 1024 * 1024) {
                cancelou = true;
                s->cancela(); // the put runs on a worker meanwhile
            }
        },
        &principal);
    QElapsedTimer relogio;
    relogio.start();
    EXPECT_THROW(runPumping([&] { s->envia(origem, QStringLiteral("grande.bin")); }),
                 std::exception);
    EXPECT_TRUE(cancelou);
    EXPECT_LT(relogio.elapsed(), 20000);
    EXPECT_LT(QFileInfo(noServidor(QStringLiteral("grande.bin"))).size(), tamanho);
    runPumping([&] { s->desconecta(); });

    // The session can be opened again and works.
    const ResultadoConexao r = runPumping([&] { return s->conecta(); });
    ASSERT_TRUE(r.conectado()) << show(r.erro);
    runPumping([&] {
        s->entraBase();
        s->envia(local(QStringLiteral("p.txt"), "p"), QStringLiteral("p.txt"));
        s->desconecta();
    });
    EXPECT_EQ(t::readFile(noServidor(QStringLiteral("p.txt"))), QStringLiteral("p"));
}

TEST_P(RemoteServerTest, AfterTheServerDroppedTheSessionEveryCallFailsWithoutHanging) {
    t::RelayTcp relay(host(), porta());
    usaPorta(relay.porta());
    std::unique_ptr<ServidorRemoto> s = conectado();
    const QString origem = local(QStringLiteral("z.txt"), "z");
    relay.corta();
    QElapsedTimer espera;
    espera.start();
    while (s->conectado() && espera.elapsed() < 5000) {
        QThread::msleep(20);
    }
    EXPECT_FALSE(s->conectado());

    // Each call fails: it raises, or answers false where false means "could not" (a walk).
    // existe must raise: its false would claim the file is not there.
    const std::vector<std::pair<const char*, std::function<bool()>>> chamadas = {
        {"entraPasta", [&] { return s->entraPasta(QStringLiteral("x/y"), true); }},
        {"entraOuCriaPasta",
         [&] {
             s->entraOuCriaPasta(QStringLiteral("y"));
             return true;
         }},
        {"envia",
         [&] {
             s->envia(origem, QStringLiteral("z.txt"));
             return true;
         }},
        {"existe",
         [&] {
             s->existe(QStringLiteral("z.txt"));
             return true;
         }},
        {"apaga",
         [&] {
             s->apaga(QStringLiteral("z.txt"));
             return true;
         }},
        {"renomeia",
         [&] {
             s->renomeia(QStringLiteral("z.txt"), QStringLiteral("w.txt"));
             return true;
         }},
    };
    for (const auto& [nome, chamada] : chamadas) {
        SCOPED_TRACE(nome);
        QElapsedTimer relogio;
        relogio.start();
        bool sucesso = true;
        try {
            sucesso = runPumping(chamada);
        } catch (const std::exception&) {
            sucesso = false;
        }
        EXPECT_FALSE(sucesso);
        EXPECT_LT(relogio.elapsed(), 10000);
    }
    EXPECT_NO_THROW(runPumping([&] { s->desconecta(); }));
    EXPECT_EQ(QDir(noServidor()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    // A new session through the same way in works.
    const ResultadoConexao r = runPumping([&] { return s->conecta(); });
    EXPECT_TRUE(r.conectado()) << show(r.erro);
    runPumping([&] { s->desconecta(); });
}

// An SFTP server that stops answering (every process of a server of the test's own
// stopped, SIGSTOP: its port still takes connections, nothing answers) costs the session's
// time-out (TimeOut, 120 s) once, not once per call left: the connect is not tried again
// after a time-out, and a put that timed out gives the session up, so closing its file and
// removing the piece do not wait for the server again.
TEST(SftpServidorParado, AServerThatStopsAnsweringCostsOneTimeOut) {
    t::PrivateServer sshd(QStringLiteral("sshd"), 330);
    sshd.start();
    const QString dir = t::scratchDir(QStringLiteral("sftp-parado"));
    ProgramLog::setFolder(dir);
    ConfigFtp config;
    config.banco.hostSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
    config.banco.portaSsh = QString::number(sshd.port());
    config.banco.usuarioSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
    config.banco.senha = t::setting(QStringLiteral("Sftp"), QStringLiteral("Senha"));
    const QString origem = dir + QStringLiteral("/parado.bin");
    {
        QFile f(origem);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(256) * 1024 * 1024)); // sparse
    }
    // One time-out and a margin; two time-outs or more before.
    constexpr qint64 Limite = 175000;
    for (const bool antesDoLogin : {true, false}) {
        SCOPED_TRACE(antesDoLogin ? "stopped before the login" : "stopped during the put");
        std::unique_ptr<ServidorRemoto> s =
            CriaServidorRemoto(1, PerfilBanco, config, dir + QStringLiteral("/known_hosts"));
        QElapsedTimer relogio;
        if (antesDoLogin) {
            sshd.freeze();
            relogio.start();
            const ResultadoConexao r = runPumping([&] { return s->conecta(); });
            EXPECT_FALSE(r.conectado());
            EXPECT_LT(relogio.elapsed(), Limite);
            EXPECT_EQ(t::readFile(dir + QStringLiteral("/LOG_ViruvuRaz.txt"))
                          .count(QStringLiteral("Logon ftp tentativa")),
                      1);
        } else {
            const ResultadoConexao r = runPumping([&] { return s->conecta(); });
            ASSERT_TRUE(r.conectado()) << show(r.erro);
            std::atomic<bool> parado{false};
            s->setProgresso([&](qint64 enviados, qint64) {
                if (enviados >= 4 * 1024 * 1024 && !parado.exchange(true)) {
                    sshd.freeze();
                    relogio.start();
                }
            });
            EXPECT_THROW(runPumping([&] { s->envia(origem, QStringLiteral("parado.bin")); }),
                         std::exception);
            EXPECT_TRUE(parado.load());
            EXPECT_LT(relogio.elapsed(), Limite);
            EXPECT_FALSE(s->conectado());
        }
        sshd.thaw();
        runPumping([&] { s->desconecta(); });
    }
}
