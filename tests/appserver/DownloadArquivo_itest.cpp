// File download and replacement against the application-server simulator
// (tools/appserver-sim), started for each test with a scratch files_root: downloads in
// one and in several blocks, the time-stamp and checksum rules, failed downloads that
// must keep the old file, the download window's states and the self-update hand-over to
// a fake updater.

#include "common/Notices.h"
#include "common/ProgramLog.h"
#include "config/ConfigStore.h"
#include "support/SimulatorFixture.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

using namespace backupov;

namespace {

std::string show(const QString& s) {
    return s.toStdString();
}

const QString Sal = QStringLiteral("sal-de-teste-download");
const QString UsuarioRelogio = QStringLiteral("RELOGIO-TESTE");
const QString SenhaAtualizador = QStringLiteral("senha do atualizador #teste");
constexpr int TamanhoBloco = 1000;
constexpr int PortaAtualizador = 4512;

// ---- Files --------------------------------------------------------------------------------

QByteArray bytesAleatorios(int tamanho, quint32 semente) {
    QRandomGenerator gerador(semente);
    QByteArray bytes(tamanho, Qt::Uninitialized);
    for (char& b : bytes) {
        b = static_cast<char>(gerador.bounded(256));
    }
    return bytes;
}

QByteArray leBytes(const QString& caminho) {
    QFile f(caminho);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The last-write time of a file or folder.
void defineData(const QString& caminho, const QDateTime& data) {
    timeval tempos[2];
    tempos[0].tv_sec = tempos[1].tv_sec = static_cast<time_t>(data.toSecsSinceEpoch());
    tempos[0].tv_usec = tempos[1].tv_usec = 0;
    if (::utimes(QFile::encodeName(caminho).constData(), tempos) != 0) {
        throw std::runtime_error("cannot set the time of " + caminho.toStdString());
    }
}

void escreve(const QString& caminho, const QByteArray& conteudo, const QDateTime& data) {
    test::writeFile(caminho, conteudo);
    defineData(caminho, data);
}

mode_t modoDe(const QString& caminho) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(caminho).constData(), &st), 0) << caminho.toStdString();
    return st.st_mode & 07777;
}

qint64 mtime(const QString& caminho) {
    return QFileInfo(caminho).lastModified().toMSecsSinceEpoch();
}

QStringList esperaLinhas(const QString& arquivo, int ms) {
    QDeadlineTimer prazo(ms);
    while (!QFileInfo::exists(arquivo) && !prazo.hasExpired()) {
        QThread::msleep(20);
    }
    return test::readFile(arquivo).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A time stamp of the past, to the second, in local time.
const QDateTime Base(QDate(2024, 5, 10), QTime(14, 30, 15));

// ---- Fixture ------------------------------------------------------------------------------

class DownloadArquivoItest : public test::SimuladorTest {
protected:
    void SetUp() override {
        criaPasta(QStringLiteral("download"));
        raizServidor_ = pasta_ + QStringLiteral("/files");
        QDir().mkpath(raizServidor_);
        iniciaSimulador({{QStringLiteral("files_root"), raizServidor_},
                         {QStringLiteral("block_size"), TamanhoBloco}},
                        {Sal, UsuarioRelogio});
        settings_.senhaAtualizador = SenhaAtualizador;
        settings_.pastaPrograma = pasta_ + QStringLiteral("/Orvane/Backup-OV");
        settings_.programFiles = pasta_;
        // The address with blanks around it, as path.ini may hold it.
        criaCliente(
            {.endereco = QStringLiteral(" 127.0.0.1 "), .portaAtualizador = PortaAtualizador});
    }

    // A file served by the simulator (path below files_root with "/").
    QString noServidor(const QString& relativo) const {
        return raizServidor_ + QLatin1Char('/') + relativo;
    }

    // A folder name of its own for this test below files_root.
    QString unico(const QString& nome) const {
        return QFileInfo(pasta_).fileName() + QLatin1Char('-') + nome;
    }

    // The server path (last argument) of every recorded call of the method.
    QStringList caminhos(const QString& metodo) const {
        QStringList lista;
        for (const QJsonObject& c : simulador_->chamadasDe(metodo)) {
            const QJsonArray args = c.value(QStringLiteral("args")).toArray();
            if (!args.isEmpty()) {
                lista << args.last().toString();
            }
        }
        return lista;
    }
    // The block numbers of the recorded GetFile calls.
    QStringList blocosPedidos() const {
        QStringList lista;
        for (const QJsonObject& c : simulador_->chamadasDe(QStringLiteral("GetFile"))) {
            lista << c.value(QStringLiteral("args")).toArray().first().toString();
        }
        return lista;
    }
    int chamadasGetFile() const { return static_cast<int>(blocosPedidos().size()); }

    QString raizServidor_;
};

// ---- Keeping a file in step ----------------------------------------------------------------

enum class Local { Ausente, UmSegundoMaisAntigo, MesmaData, MaisNovo, VazioMesmaData };

// Table-driven: each case lays out a server copy and a local copy, calls fb_File once, then checks
// whether the server's bytes and time stamp replaced the local file, how many GetFile calls were
// made, which messages appeared and how the path was sent. One simulator serves every case, so
// recorded calls and messages are cleared per case and each case gets its own folder and file
// name.
TEST_F(DownloadArquivoItest, KeepsTheLocalFileInStep) {
    // tamanhoServidor -1 leaves the file off the server. sistema selects the S36 area on the
    // server. mensagem null means no message is expected.
    struct Caso {
        const char* nome;
        int tamanhoServidor; // -1: not on the server
        bool sistema;
        Local local;
        bool baixa; // expected: the server's copy replaces the local one
        const char* mensagem;
        bool temporarioVelho; // a temporary file left by an earlier run
    };
    // With 1000-byte blocks, 4500 bytes is four whole blocks and a 500-byte part. 3 * TamanhoBloco
    // ends exactly on a block boundary, and 0 is an empty server file.
    const std::vector<Caso> casos = {
        {"small file, one block", 300, true, Local::Ausente, true, nullptr, false},
        {"several blocks and a part", 4500, false, Local::Ausente, true, nullptr, false},
        {"exact multiple of the block", 3 * TamanhoBloco, true, Local::Ausente, true, nullptr,
         false},
        {"local copy one second older", 2500, false, Local::UmSegundoMaisAntigo, true, nullptr,
         false},
        {"same stamp, other content", 2500, true, Local::MesmaData, false, nullptr, false},
        {"local copy newer", 2500, false, Local::MaisNovo, false, nullptr, false},
        {"empty local file, server copy not empty", 1200, true, Local::VazioMesmaData, true,
         nullptr, false},
        {"empty local file, server copy empty", 0, false, Local::VazioMesmaData, false, nullptr,
         false},
        {"empty server copy, no local file", 0, true, Local::Ausente, true, nullptr, false},
        {"stale temporary file is replaced", 1500, false, Local::UmSegundoMaisAntigo, true, nullptr,
         true},
        {"missing on the server, no local file", -1, true, Local::Ausente, false,
         "Arquivo não encontrado no servidor!", false},
        {"missing on the server, local copy kept", -1, false, Local::MesmaData, false, nullptr,
         false},
    };
    // The seed also names the case's folder and file, so the random content and the paths both
    // differ from case to case.
    int semente = 1;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Cleared per case so chamadasGetFile, caminhos and the message list see only this case's
        // calls.
        simulador_->limpaChamadas();
        ui_.mensagens.clear();
        const QString pastaServidor = unico(QString::number(semente));
        const QString nome = QStringLiteral("arquivo %1.bin").arg(semente);
        // On disk, system files sit under S36/ with "/" separators. fb_File gets the backslash
        // form without the area, and every call is expected to carry "S36\" or a bare "\" in
        // front. For seed 1 with sistema set: disk "S36/<folder>-1/arquivo 1.bin", argument
        // "<folder>-1\arquivo 1.bin", sent "S36\<folder>-1\arquivo 1.bin".
        const QString relativo = (c.sistema ? QStringLiteral("S36/") : QString()) + pastaServidor +
                                 QLatin1Char('/') + nome;
        const QString caminhoServidor = pastaServidor + QLatin1Char('\\') + nome;
        const QString esperadoEnviado =
            (c.sistema ? QStringLiteral("S36\\") : QStringLiteral("\\")) + caminhoServidor;
        const QByteArray conteudoServidor =
            c.tamanhoServidor < 0
                ? QByteArray()
                : bytesAleatorios(c.tamanhoServidor, static_cast<quint32>(semente));
        // A negative size writes nothing, so the server lacks the file. Every server copy gets the
        // same stamp, Base.
        if (c.tamanhoServidor >= 0) {
            escreve(noServidor(relativo), conteudoServidor, Base);
        }
        // Each seed gets its own local folder. For Local::Ausente nothing is created there, so
        // fb_File must create the folders itself when it downloads.
        const QString local = pasta_ + QStringLiteral("/local/%1/").arg(semente) + nome;
        QByteArray conteudoLocal = "conteudo local antigo";
        QDateTime dataLocal;
        // The switch picks the local stamp relative to the server's Base: one second earlier,
        // equal, or an hour later. An invalid dataLocal means there is no local file.
        switch (c.local) {
        case Local::Ausente:
            break;
        case Local::UmSegundoMaisAntigo:
            dataLocal = Base.addSecs(-1);
            break;
        case Local::MesmaData:
            dataLocal = Base;
            break;
        case Local::MaisNovo:
            dataLocal = Base.addSecs(3600);
            break;
        case Local::VazioMesmaData:
            conteudoLocal.clear();
            dataLocal = Base;
            break;
        }
        if (dataLocal.isValid()) {
            escreve(local, conteudoLocal, dataLocal);
        }
        // A 9000-byte leftover at the temporary name (local path plus "_"). A download must
        // overwrite it and must not append to it, or the byte comparison below fails.
        if (c.temporarioVelho) {
            test::writeFile(local + QLatin1Char('_'), QByteArray(9000, 'x'));
        }
        // Taken only when a local file exists, for the "left untouched" check.
        const qint64 mtimeAntes = dataLocal.isValid() ? mtime(local) : 0;
        ++semente;

        // fb_File reports true in every case here, including a file missing from the server and a
        // decision not to download.
        EXPECT_TRUE(download_->fb_File(caminhoServidor, local, c.sistema));

        // A replaced file must hold the server's exact bytes and the server's time stamp to the
        // millisecond. That is why stamps are set in whole seconds.
        if (c.baixa) {
            ASSERT_TRUE(QFileInfo::exists(local));
            EXPECT_EQ(leBytes(local), conteudoServidor);
            EXPECT_EQ(mtime(local), Base.toMSecsSinceEpoch()) << "the server's time stamp";
            EXPECT_GT(chamadasGetFile(), 0);
        } else {
            // A skipped download must make no GetFile call at all, and must leave the local file's
            // presence, content and stamp as they were.
            EXPECT_EQ(chamadasGetFile(), 0);
            EXPECT_EQ(QFileInfo::exists(local), dataLocal.isValid());
            if (dataLocal.isValid()) {
                EXPECT_EQ(leBytes(local), conteudoLocal);
                EXPECT_EQ(mtime(local), mtimeAntes);
            }
        }
        // The temporary file is gone whatever the outcome, including the stale one planted above.
        EXPECT_FALSE(QFileInfo::exists(local + QLatin1Char('_'))) << "temporary file left";
        // Only a file missing both on the server and locally produces a message. A missing server
        // file with a local copy stays silent.
        EXPECT_EQ(ui_.mensagens,
                  c.mensagem ? QStringList{QString::fromUtf8(c.mensagem)} : QStringList{});
        // Every call named the file in the form fb_File sends.
        for (const QString& metodo : {QStringLiteral("PropertsFile"), QStringLiteral("Md5Arquivo"),
                                      QStringLiteral("GetFile")}) {
            for (const QString& enviado : caminhos(metodo)) {
                EXPECT_EQ(show(enviado), show(esperadoEnviado)) << show(metodo);
            }
        }
        // The download window is hidden once fb_File returns, whether it downloaded or not.
        EXPECT_FALSE(download_->progresso().visivel());
    }
}

// A downloaded file (a system's files may hold customer data) and the folders made for it
// are the agent's alone, whatever the umask.
TEST_F(DownloadArquivoItest, WhatADownloadCreatesIsClosedToOthersWhateverTheUmask) {
    // Runs under umask 0 and 022. Under 0 the system would leave new files and folders open to
    // everyone, so 0700/0600 must come from the download code itself.
    const QString pastaServidor = unico(QStringLiteral("modos"));
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        // The mask's value goes into the file and folder names so the two runs don't share paths.
        const QString nome = QStringLiteral("dados%1.bin").arg(mascara);
        escreve(noServidor(pastaServidor + QLatin1Char('/') + nome), bytesAleatorios(2500, 7),
                Base);
        const QString raiz = pasta_ + QStringLiteral("/novo%1").arg(mascara);
        // Neither raiz nor a/b exists yet, so fb_File creates all three folder levels.
        const QString local = raiz + QStringLiteral("/a/b/") + nome;

        // The umask is changed only around the call and restored right after, so it does not leak
        // into later tests.
        const mode_t antes = ::umask(mascara);
        const bool ok = download_->fb_File(pastaServidor + QLatin1Char('\\') + nome, local, false);
        ::umask(antes);

        ASSERT_TRUE(ok);
        ASSERT_TRUE(QFileInfo::exists(local));
        // Each folder created for the download, raiz included, must be owner-only. The file itself
        // must be owner read/write only.
        for (const QString& c :
             {raiz, raiz + QStringLiteral("/a"), raiz + QStringLiteral("/a/b")}) {
            EXPECT_EQ(modoDe(c), 0700u) << c.toStdString();
        }
        EXPECT_EQ(modoDe(local), 0600u);
    }
}

// The local path is a non-empty folder, so the verified download can't be renamed onto it. fb_File
// still returns true but shows the "file in use" message.
TEST_F(DownloadArquivoItest, ReplacementThatFailsWarnsAndKeepsTheDownload) {
    // The local path is a folder with something in it: the verified download cannot take
    // its place.
    const QString pastaServidor = unico(QStringLiteral("ocupado"));
    const QByteArray conteudo = bytesAleatorios(2100, 3);
    escreve(noServidor(pastaServidor + QStringLiteral("/ocupado.bin")), conteudo, Base);
    const QString local = pasta_ + QStringLiteral("/ocupado/ocupado.bin");
    test::writeFile(local + QStringLiteral("/dentro.txt"), "em uso");
    // The folder is stamped a day older than the server copy, so the stamp comparison calls for a
    // download.
    defineData(local, Base.addDays(-1));

    EXPECT_TRUE(download_->fb_File(pastaServidor + QStringLiteral("\\ocupado.bin"), local, false));
    EXPECT_EQ(ui_.mensagens, QStringList{QStringLiteral("Erro ao atualizar o Arquivo!\nO Arquivo "
                                                        "pode estar sendo utilizado em outro "
                                                        "processo.")});
    // The folder and its content are left exactly as they were.
    EXPECT_TRUE(QFileInfo(local).isDir());
    EXPECT_EQ(test::readFile(local + QStringLiteral("/dentro.txt")), QStringLiteral("em uso"));
    // The verified download stays beside it, with the server's time stamp.
    EXPECT_EQ(leBytes(local + QLatin1Char('_')), conteudo);
    EXPECT_EQ(mtime(local + QLatin1Char('_')), Base.toMSecsSinceEpoch());
    EXPECT_FALSE(download_->progresso().visivel());
}

// A PropertsFile answer with an unreadable stamp or block count leads to no GetFile call, no
// change to the local file and no message. In each case fb_File still returns true.
TEST_F(DownloadArquivoItest, UnreadableServerDateDownloadsNothingAndSaysNothing) {
    struct Caso {
        const char* nome;
        const char* resposta; // the PropertsFile value
        bool localPresente;
    };
    // Each reply is a 14-digit stamp, a semicolon and a block count, with one part made
    // unreadable.
    const std::vector<Caso> casos = {
        {"date not a number, local copy present", "2024XX10143015;3", true},
        {"impossible date, local copy present", "20241399143015;3", true},
        {"block count not a number, no local copy", "20240510143015;x", false},
        {"impossible date, no local copy", "20240230143015;3", false},
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const QString pastaServidor = unico(QStringLiteral("data-%1").arg(++n));
        escreve(noServidor(pastaServidor + QStringLiteral("/x.bin")), "conteudo", Base);
        // The simulator is restarted before each case sets its own raw reply, so no earlier case's
        // reply carries over.
        simulador_->reinicia();
        QJsonObject brutas;
        brutas[QStringLiteral("PropertsFile")] =
            QStringLiteral("{\"result\":[\"%1\"]}").arg(QString::fromUtf8(c.resposta));
        simulador_->configura({{QStringLiteral("raw_replies"), brutas}});
        ui_.mensagens.clear();
        const QString local = pasta_ + QStringLiteral("/data-%1/x.bin").arg(n);
        if (c.localPresente) {
            // The local copy is ten days older, so only the unreadable answer keeps the download
            // from happening.
            escreve(local, "antigo", Base.addDays(-10));
        }

        EXPECT_TRUE(download_->fb_File(pastaServidor + QStringLiteral("\\x.bin"), local, false));
        EXPECT_EQ(chamadasGetFile(), 0);
        EXPECT_EQ(QFileInfo::exists(local), c.localPresente);
        EXPECT_TRUE(ui_.mensagens.isEmpty()) << show(ui_.mensagens.join(QLatin1Char('|')));
    }
}

// With automatic updating switched off, fb_File returns true without contacting the server at all.
// No call is recorded and no file is created.
TEST_F(DownloadArquivoItest, AutomaticUpdatingOffDoesNothing) {
    const QString pastaServidor = unico(QStringLiteral("desligado"));
    escreve(noServidor(pastaServidor + QStringLiteral("/x.bin")), "novo", Base);
    const QString local = pasta_ + QStringLiteral("/desligado/x.bin");
    cliente_->setAtualizacaoAutomatica(false);

    EXPECT_TRUE(download_->fb_File(pastaServidor + QStringLiteral("\\x.bin"), local, false));
    EXPECT_FALSE(QFileInfo::exists(local));
    EXPECT_TRUE(simulador_->chamadas().isEmpty());
}

// ---- Failed downloads ----------------------------------------------------------------------

TEST_F(DownloadArquivoItest, FailedDownloadKeepsTheOldFile) {
    constexpr int Tamanho = 4500; // 5 blocks
    struct Caso {
        const char* nome;
        const char* config; // JSON object merged into the live configuration
        bool lanca;         // the error reaches the caller (a block that is not hex)
    };
    // In the fail and delay configs, "skip" N lets the first N calls through normally before the
    // rule applies. "more blocks than announced" announces 2 blocks for a 5-block file.
    const std::vector<Caso> casos = {
        {"the server's MD5 differs",
         R"({"raw_replies":{"Md5Arquivo":"{\"result\":[\"00112233445566778899AABBCCDDEEFF\"]}"}})",
         false},
        {"no MD5 answer", R"({"fail":{"Md5Arquivo":"http500"}})", false},
        {"stream ends after 2 of 5 blocks", R"({"fail":{"GetFile":{"mode":"empty","skip":2}}})",
         false},
        {"stream ends one block short", R"({"fail":{"GetFile":{"mode":"empty","skip":4}}})", false},
        {"first block empty", R"({"fail":{"GetFile":{"mode":"empty"}}})", false},
        {"server error on block 3", R"({"fail":{"GetFile":{"mode":"http500","skip":2}}})", false},
        {"connection closed on block 2", R"({"fail":{"GetFile":{"mode":"close","skip":1}}})",
         false},
        {"more blocks than announced",
         R"({"raw_replies":{"PropertsFile":"{\"result\":[\"20240510143015;2\"]}"}})", false},
        {"a block that is not hex", R"({"raw_replies":{"GetFile":"{\"result\":[\"41G2\"]}"}})",
         true},
        {"a block with an odd digit", R"({"raw_replies":{"GetFile":"{\"result\":[\"414\"]}"}})",
         true},
    };
    // Each case uses its own server folder and local folder, and the simulator is restarted before
    // the case's config is merged.
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const QString pastaServidor = unico(QStringLiteral("falha-%1").arg(++n));
        escreve(noServidor(pastaServidor + QStringLiteral("/dado.bin")),
                bytesAleatorios(Tamanho, 77), Base);
        simulador_->reinicia();
        simulador_->configura(QJsonDocument::fromJson(c.config).object());
        const QString local = pasta_ + QStringLiteral("/falha-%1/dado.bin").arg(n);
        const QByteArray antigo = "a copia antiga, que deve ficar";
        // The old copy is a day older than the server's, so fb_File does decide to download.
        escreve(local, antigo, Base.addDays(-1));
        const qint64 mtimeAntigo = mtime(local);
        const QString caminho = pastaServidor + QStringLiteral("\\dado.bin");

        // A block that is not valid hex, or has an odd number of digits, throws ErroDownload out
        // of fb_File. Every other failure makes fb_File return false.
        if (c.lanca) {
            EXPECT_THROW(download_->fb_File(caminho, local, false), ErroDownload);
        } else {
            EXPECT_FALSE(download_->fb_File(caminho, local, false));
        }
        EXPECT_GT(chamadasGetFile(), 0) << "a download was started";
        EXPECT_EQ(leBytes(local), antigo);
        EXPECT_EQ(mtime(local), mtimeAntigo);
        EXPECT_FALSE(QFileInfo::exists(local + QLatin1Char('_'))) << "temporary file left";
        EXPECT_FALSE(download_->progresso().visivel()) << "the window closes after a failure";
    }
}

// BaixaArquivo is handed a block count and fills the given temporary file. It succeeds only if
// exactly that many blocks arrive and the next request finds the end.
TEST_F(DownloadArquivoItest, BaixaArquivoNeedsEveryAnnouncedBlock) {
    // 8 blocks: 7 whole ones and one byte.
    const QString pastaServidor = unico(QStringLiteral("baixa"));
    // 7 * 1000 + 1 bytes gives 8 blocks, the last one a single byte.
    const QByteArray conteudo = bytesAleatorios(7 * TamanhoBloco + 1, 5);
    escreve(noServidor(pastaServidor + QStringLiteral("/b.bin")), conteudo, Base);
    const QString enviado = QStringLiteral("\\") + pastaServidor + QStringLiteral("\\b.bin");
    struct Caso {
        const char* nome;
        int blocos; // the count handed to BaixaArquivo
        const char* config;
        bool completo;
        int pedidos; // GetFile requests made
    };
    // pedidos counts the GetFile requests. A full download of 8 blocks asks 9 times, because the
    // 9th, empty, reply marks the end. With skip 7 the 8th request comes back empty, one block
    // short. Announcing 7 for an 8-block file still fetches block 8 and then fails.
    const std::vector<Caso> casos = {
        {"all 8 blocks", 8, "{}", true, 9},
        {"stream ends one block short", 8, R"({"fail":{"GetFile":{"mode":"empty","skip":7}}})",
         false, 8},
        {"stream ends two blocks short", 8, R"({"fail":{"GetFile":{"mode":"empty","skip":6}}})",
         false, 7},
        {"fewer announced than served", 7, "{}", false, 8},
        {"none announced, one served", 0, "{}", false, 1},
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        simulador_->reinicia();
        simulador_->configura(QJsonDocument::fromJson(c.config).object());
        // The temporary path is pre-filled with leftover text. On success it must hold only the
        // download. On failure it must be deleted, not left with the leftover or a partial file.
        const QString temporario = pasta_ + QStringLiteral("/b-%1.bin_").arg(++n);
        test::writeFile(temporario, "sobra de uma execucao anterior");

        EXPECT_EQ(download_->BaixaArquivo(enviado, temporario, c.blocos), c.completo);
        if (c.completo) {
            EXPECT_EQ(leBytes(temporario), conteudo);
        } else {
            EXPECT_FALSE(QFileInfo::exists(temporario));
        }
        QStringList esperados;
        for (int b = 1; b <= c.pedidos; ++b) {
            esperados << QString::number(b);
        }
        // Blocks are requested in order from 1 up, each exactly once, and no further than the
        // counts above.
        EXPECT_EQ(blocosPedidos(), esperados);
    }
}

// The next block is asked for while the previous one arrives and is written. Whatever the
// pace of the server's replies, also when a later reply is complete before an earlier one,
// the blocks land in the file in their order, each asked for once, in order, over
// connections kept open (two at most, not one per block). A server that ends the
// connection after each reply, saying so or not, still gives the whole file, a connection
// per block.
TEST_F(DownloadArquivoItest, BlocksLandInOrderWhateverThePaceOfTheReplies) {
    // 7 blocks: 6 whole ones and a part.
    const QString pastaServidor = unico(QStringLiteral("ordem"));
    // 6 * 1000 + 321 bytes gives 7 blocks, so every case expects requests 1 to 8, the 8th finding
    // the end.
    const QByteArray conteudo = bytesAleatorios(6 * TamanhoBloco + 321, 11);
    escreve(noServidor(pastaServidor + QStringLiteral("/o.bin")), conteudo, Base);
    const QString enviado = QStringLiteral("\\") + pastaServidor + QStringLiteral("\\o.bin");
    struct Caso {
        const char* nome;
        const char* config;
        // conexoesMantidas false expects a new connection per request. corpoAtrasado3 > 0 turns on
        // the check that block 4 was requested before block 3's body came.
        bool conexoesMantidas = true; // else one connection per block
        // Block 3's body is held back this long after its head: block 4 must be asked
        // for on that head, before the body comes (0: not checked).
        double corpoAtrasado3 = 0;
    };
    const std::vector<Caso> casos = {
        {"no delay", "{}"},
        {"the first block slow", R"({"delay":{"GetFile":{"seconds":0.4,"times":1}}})"},
        {"a middle block slow", R"({"delay":{"GetFile":{"seconds":0.4,"skip":3,"times":1}}})"},
        // Block 3's headers come at once and its body late: block 4, asked for on those
        // headers, is complete first.
        {"a later block complete first",
         R"({"delay_body":{"GetFile":{"seconds":0.8,"skip":2,"times":1}}})", true, 0.8},
        {"every body late", R"({"delay_body":{"GetFile":0.05}})"},
        {"the end slow", R"({"delay":{"GetFile":{"seconds":0.4,"skip":7}}})"},
        {"each connection closed after its reply, said",
         R"({"close_after":{"GetFile":"announced"}})", false},
        {"each connection closed after its reply, unsaid",
         R"({"close_after":{"GetFile":"silent"}})", false},
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        simulador_->reinicia();
        simulador_->configura(QJsonDocument::fromJson(c.config).object());
        const QString temporario = pasta_ + QStringLiteral("/o-%1.bin_").arg(++n);

        // Whatever the delays, the download succeeds and the file matches byte for byte, so
        // out-of-order completion never reorders the content.
        ASSERT_TRUE(download_->BaixaArquivo(enviado, temporario, 7));
        EXPECT_EQ(leBytes(temporario), conteudo);
        EXPECT_EQ(blocosPedidos(), (QStringList{"1", "2", "3", "4", "5", "6", "7", "8"}));
        // The client's source port of each GetFile call tells the connections apart: at most 2
        // distinct ports when connections stay open, 8 when each reply closes its connection.
        QSet<int> portas;
        QList<QDateTime> chegadas;
        for (const QJsonObject& chamada : simulador_->chamadasDe(QStringLiteral("GetFile"))) {
            portas.insert(chamada.value(QStringLiteral("peer_port")).toInt());
            chegadas << QDateTime::fromString(chamada.value(QStringLiteral("time")).toString(),
                                              Qt::ISODateWithMs);
        }
        if (c.conexoesMantidas) {
            EXPECT_LE(portas.size(), 2) << "connections kept open from block to block";
        } else {
            EXPECT_EQ(portas.size(), 8) << "a new connection for each block";
        }
        // chegadas[2] and chegadas[3] are when blocks 3 and 4 were requested. With a 0.8 s body
        // delay, block 4 must be asked for within 400 ms of block 3, well before block 3's body
        // arrives. The check needs all 8 arrivals recorded.
        if (c.corpoAtrasado3 > 0 && chegadas.size() == 8) {
            EXPECT_LT(chegadas[2].msecsTo(chegadas[3]), c.corpoAtrasado3 * 1000 / 2)
                << "block 4 waited for block 3's body";
        }
    }
}

// The request in flight fails after the block before it was written: the download fails
// as when it is the only request (nothing half written stays, the old file is kept), except
// for the request that finds the end, whose failure counts as the end, as an empty answer
// always has (the MD5 check then vouches for the file).
TEST_F(DownloadArquivoItest, TheRequestInFlightFailingLeavesNoHalfFile) {
    // 4 * 1000 + 50 bytes gives 5 blocks, so a 6th request finds the end.
    constexpr int Tamanho = 4 * TamanhoBloco + 50; // 5 blocks
    // The failing request answers late, so the block before it is surely written by then.
    struct Caso {
        const char* nome;
        const char* config;
        bool baixa;
    };
    // The first two cases delay the failing request by 0.3 s and let it fail. The hang case never
    // answers block 3. The last case makes the request after the 5th block fail, which counts as
    // the end, so the download succeeds.
    const std::vector<Caso> casos = {
        {"connection closed on block 4",
         R"({"delay":{"GetFile":{"seconds":0.3,"skip":3,"times":1}},)"
         R"("fail":{"GetFile":{"mode":"close","skip":3}}})",
         false},
        {"server error on block 5",
         R"({"delay":{"GetFile":{"seconds":0.3,"skip":4,"times":1}},)"
         R"("fail":{"GetFile":{"mode":"http500","skip":4}}})",
         false},
        {"block 3 never answered", R"({"hang":{"GetFile":{"skip":2}}})", false},
        {"the request past the end fails", R"({"fail":{"GetFile":{"mode":"http500","skip":5}}})",
         true},
    };
    // A request the server never answers gives up after a second without data.
    cliente_->setTemposLimite(
        {std::chrono::milliseconds(2000), std::chrono::seconds(1), std::chrono::seconds(5)});
    // The time-outs set above apply to every case. Only the hang case relies on the one-second
    // limit.
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const QString pastaServidor = unico(QStringLiteral("voo-%1").arg(++n));
        const QByteArray novo = bytesAleatorios(Tamanho, 40 + n);
        escreve(noServidor(pastaServidor + QStringLiteral("/v.bin")), novo, Base);
        simulador_->reinicia();
        simulador_->configura(QJsonDocument::fromJson(c.config).object());
        const QString local = pasta_ + QStringLiteral("/voo-%1/v.bin").arg(n);
        const QByteArray antigo = "a copia antiga";
        escreve(local, antigo, Base.addDays(-1));

        EXPECT_EQ(download_->fb_File(pastaServidor + QStringLiteral("\\v.bin"), local, false),
                  c.baixa);
        // Releases any request the simulator is still holding, so a hung request does not carry
        // over into the next case.
        simulador_->liberaPendentes();
        // Either the whole new file or the untouched old one, never a mix.
        EXPECT_EQ(leBytes(local), c.baixa ? novo : antigo);
        EXPECT_FALSE(QFileInfo::exists(local + QLatin1Char('_'))) << "temporary file left";
        EXPECT_FALSE(download_->progresso().visivel());
    }
}

// A download that stops at a bad block while the next request (asked for ahead) hangs does
// not wait for that request's time-out: it is abandoned at once.
TEST_F(DownloadArquivoItest, ABadBlockAbandonsTheRequestInFlight) {
    // A 3000-byte, 3-block file. Every GetFile gets the raw reply "4G", which is not valid hex,
    // and every request after the first hangs.
    const QString pastaServidor = unico(QStringLiteral("abandono"));
    escreve(noServidor(pastaServidor + QStringLiteral("/a.bin")), bytesAleatorios(3000, 8), Base);
    simulador_->reinicia();
    simulador_->configura(
        QJsonDocument::fromJson(R"({"raw_replies":{"GetFile":"{\"result\":[\"4G\"]}"},)"
                                R"("hang":{"GetFile":{"skip":1}}})")
            .object());
    const QString temporario = pasta_ + QStringLiteral("/a.bin_");
    QElapsedTimer relogio;
    relogio.start();
    // The bad first block must throw ErroDownload without waiting for the hung second request.
    EXPECT_THROW(
        download_->BaixaArquivo(QStringLiteral("\\") + pastaServidor + QStringLiteral("\\a.bin"),
                                temporario, 3),
        ErroDownload);
    // The default time-outs would hold a hung request for 15 s.
    EXPECT_LT(relogio.elapsed(), 5000);
    // The held request is released before the check, and the temporary file must already be gone.
    simulador_->liberaPendentes();
    EXPECT_FALSE(QFileInfo::exists(temporario));
}

// A download asked for while another one runs (from an event in its wait) is refused and
// logged; the running one is not disturbed, and the next one runs again.
TEST_F(DownloadArquivoItest, ASecondDownloadWhileOneRunsIsRefused) {
    // 3 * 1000 + 1 bytes gives 4 blocks. The handler starts a second BaixaArquivo from inside the
    // first one's wait, when its progress reaches 2.
    const QString pastaServidor = unico(QStringLiteral("dois"));
    const QByteArray conteudo = bytesAleatorios(3 * TamanhoBloco + 1, 6);
    escreve(noServidor(pastaServidor + QStringLiteral("/d.bin")), conteudo, Base);
    const QString enviado = QStringLiteral("\\") + pastaServidor + QStringLiteral("\\d.bin");
    int recusados = 0;
    // Position 2 is reported once per download, so exactly one refusal is expected. The refused
    // call must not create its temporary file.
    QObject::connect(&download_->progresso(), &ProgressoDownload::posicaoMudou, [&](int v) {
        if (v == 2) {
            recusados +=
                download_->BaixaArquivo(enviado, pasta_ + QStringLiteral("/outro.bin_"), 4) ? 0 : 1;
        }
    });
    EXPECT_TRUE(download_->BaixaArquivo(enviado, pasta_ + QStringLiteral("/d.bin_"), 4));
    EXPECT_EQ(recusados, 1);
    EXPECT_EQ(leBytes(pasta_ + QStringLiteral("/d.bin_")), conteudo);
    EXPECT_FALSE(QFileInfo::exists(pasta_ + QStringLiteral("/outro.bin_")));
    // The refusal is logged with the server path of the download that was asked for.
    EXPECT_TRUE(test::readFile(ProgramLog::filePath())
                    .contains(QStringLiteral("Outro download em andamento; ") + enviado));
    // Once the first download has ended, a new one is accepted again.
    EXPECT_TRUE(download_->BaixaArquivo(enviado, pasta_ + QStringLiteral("/de-novo.bin_"), 4));
}

// ---- The server's time stamp ---------------------------------------------------------------

TEST_F(DownloadArquivoItest, ServerTimeStamp) {
    // sis.bin lives in the S36 area stamped Base. comum.bin lives outside it stamped 61 seconds
    // later, so a mix-up between the two would show in the expected stamp.
    const QString pastaServidor = unico(QStringLiteral("datafile"));
    escreve(noServidor(QStringLiteral("S36/") + pastaServidor + QStringLiteral("/sis.bin")), "s",
            Base);
    escreve(noServidor(pastaServidor + QStringLiteral("/comum.bin")), "c", Base.addSecs(61));
    // bruta replaces the real PropertsFile reply. enviado, when set, is the only path PropertsFile
    // must have received. mensagem is the single expected message, or none.
    struct Caso {
        const char* nome;
        QString caminho;
        bool sistema;
        const char* bruta; // a PropertsFile value instead of the real one
        QDateTime esperado;
        const char* enviado;
        const char* mensagem;
    };
    const QByteArray sis = (QStringLiteral("\\S36\\") + pastaServidor + "\\sis.bin").toUtf8();
    const QByteArray comum = (QStringLiteral("\\") + pastaServidor + "\\comum.bin").toUtf8();
    // A missing file gives an invalid time without a message. An unreadable stamp gives an invalid
    // time plus a message. An unreadable block count alone still yields the stamp, since
    // fb_DataFile reads only the date part.
    const std::vector<Caso> casos = {
        {"system file", pastaServidor + QStringLiteral("\\sis.bin"), true, nullptr, Base,
         sis.constData(), nullptr},
        {"other file", pastaServidor + QStringLiteral("\\comum.bin"), false, nullptr,
         Base.addSecs(61), comum.constData(), nullptr},
        {"missing", pastaServidor + QStringLiteral("\\nada.bin"), false, nullptr, QDateTime(),
         nullptr, nullptr},
        {"unreadable date", pastaServidor + QStringLiteral("\\sis.bin"), true, "2024051O143015;1",
         QDateTime(), nullptr, "Erro ao verificar o Arquivo no servidor!"},
        {"block count unreadable, date good", pastaServidor + QStringLiteral("\\sis.bin"), true,
         "20240510143015;?", Base, nullptr, nullptr},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        simulador_->reinicia();
        if (c.bruta != nullptr) {
            QJsonObject brutas;
            brutas[QStringLiteral("PropertsFile")] =
                QStringLiteral("{\"result\":[\"%1\"]}").arg(QString::fromUtf8(c.bruta));
            simulador_->configura({{QStringLiteral("raw_replies"), brutas}});
        }
        ui_.mensagens.clear();
        // The result is compared in milliseconds since the epoch, so equal stamps in different
        // time zones still match.
        const QDateTime data = download_->fb_DataFile(c.caminho, c.sistema);
        EXPECT_EQ(data.isValid(), c.esperado.isValid());
        if (c.esperado.isValid()) {
            EXPECT_EQ(data.toMSecsSinceEpoch(), c.esperado.toMSecsSinceEpoch());
        }
        if (c.enviado != nullptr) {
            EXPECT_EQ(caminhos(QStringLiteral("PropertsFile")),
                      QStringList{QString::fromUtf8(c.enviado)});
        }
        EXPECT_EQ(ui_.mensagens,
                  c.mensagem ? QStringList{QString::fromUtf8(c.mensagem)} : QStringList{});
    }
}

// ---- The download window -------------------------------------------------------------------

TEST_F(DownloadArquivoItest, DownloadWindowStates) {
    // A 4 * 1000 + 10 byte file, 5 blocks, so the gauge maximum is 5. Every signal of the progress
    // object is recorded in order.
    const QString pastaServidor = unico(QStringLiteral("janela"));
    escreve(noServidor(pastaServidor + QStringLiteral("/janela.bin")),
            bytesAleatorios(4 * TamanhoBloco + 10, 9), Base);
    ProgressoDownload& p = download_->progresso();
    QStringList status;
    QList<bool> visivel;
    QList<int> posicoes;
    QList<int> maximos;
    QStringList arquivos;
    bool visivelDuranteBlocos = true;
    QObject::connect(&p, &ProgressoDownload::statusMudou, [&](const QString& s) { status << s; });
    QObject::connect(&p, &ProgressoDownload::visivelMudou, [&](bool v) { visivel << v; });
    QObject::connect(&p, &ProgressoDownload::maximoMudou, [&](int m) { maximos << m; });
    QObject::connect(&p, &ProgressoDownload::arquivoMudou,
                     [&](const QString& a) { arquivos << a; });
    // visivelDuranteBlocos stays true only if every nonzero position is reported while the window
    // is shown.
    QObject::connect(&p, &ProgressoDownload::posicaoMudou, [&](int v) {
        posicoes << v;
        visivelDuranteBlocos = visivelDuranteBlocos && (v == 0 || p.visivel());
    });

    ASSERT_TRUE(download_->fb_File(pastaServidor + QStringLiteral("\\janela.bin"),
                                   pasta_ + QStringLiteral("/janela/janela.bin"), false));
    EXPECT_EQ(arquivos, QStringList{QStringLiteral("janela.bin")});
    // The status passes through analysing, downloading and finishing. The window is shown once and
    // hidden once. The positions run 1 to 6 against a maximum of 5.
    EXPECT_EQ(status, (QStringList{QStringLiteral("Analisando Arquivo..."),
                                   QStringLiteral("Efetuando Download..."),
                                   QStringLiteral("Finalizando Download...")}));
    EXPECT_EQ(visivel, (QList<bool>{true, false}));
    EXPECT_EQ(maximos, QList<int>{5});
    EXPECT_EQ(posicoes, (QList<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(visivelDuranteBlocos);

    // A second file that needs no download: the labels change, the window stays hidden,
    // the gauge goes back to 0.
    visivel.clear();
    posicoes.clear();
    // The second pair has equal stamps and different content, so no download happens. Only the
    // file label and status change, and the position is reset to 0.
    escreve(pasta_ + QStringLiteral("/janela/igual.bin"), "x", Base);
    escreve(noServidor(pastaServidor + QStringLiteral("/igual.bin")), "y", Base);
    ASSERT_TRUE(download_->fb_File(pastaServidor + QStringLiteral("\\igual.bin"),
                                   pasta_ + QStringLiteral("/janela/igual.bin"), false));
    EXPECT_TRUE(visivel.isEmpty());
    EXPECT_EQ(posicoes, QList<int>{0});
    EXPECT_EQ(p.arquivo(), QStringLiteral("igual.bin"));
    EXPECT_EQ(p.status(), QStringLiteral("Analisando Arquivo..."));
}

// ---- Self-update ---------------------------------------------------------------------------

// A fake updater: it writes its version mark, its arguments, the password variable and
// its own command line (as every user can read it) into `saida`.
QByteArray scriptAtualizador(const QString& saida, const char* versao) {
    // %1 is the version mark and %2 the output path. QString::arg fills only %1 and %2, so the
    // shell's %s is left alone. The output is written to a .tmp file and then moved, so a reader
    // never sees a partial file.
    return QStringLiteral("#!/bin/sh\n"
                          "{\n"
                          "  printf 'versao:%1\\n'\n"
                          "  for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
                          "  printf 'senha:%s\\n' \"${BACKUPOV_SENHA_ATUALIZADOR-<unset>}\"\n"
                          "  printf 'cmdline:'; tr '\\000' ' ' < /proc/$$/cmdline; echo\n"
                          "} > '%2.tmp' && mv '%2.tmp' '%2'\n")
        .arg(QString::fromLatin1(versao), saida)
        .toUtf8();
}

// Returns, in order, the rest of each line that starts with the prefix, e.g. "arg:x" with prefix
// "arg:" gives "x".
QStringList comPrefixo(const QStringList& linhas, const QString& prefixo) {
    QStringList achadas;
    for (const QString& l : linhas) {
        if (l.startsWith(prefixo)) {
            achadas << l.mid(prefixo.size());
        }
    }
    return achadas;
}

// AtualizaExecutavel returns false when it hands over and true when it keeps running. A hand-over
// needs a server copy at least 60 seconds newer than the local executable: 59 seconds does not
// hand over, 60 does.
TEST_F(DownloadArquivoItest, SelfUpdateNeedsAServerCopyNewerByOneMinute) {
    struct Caso {
        const char* nome;
        std::optional<int> diferenca; // server copy minus local copy, seconds; none: no copy
        bool entrega;                 // expected: the agent hands over
    };
    // diferenca is added to the server copy's stamp. No value leaves the server without a copy.
    const std::vector<Caso> casos = {
        {"same stamp", 0, false},
        {"local copy newer", -3600, false},
        {"newer by 59 seconds", 59, false},
        {"newer by 60 seconds", 60, true},
        {"newer by two days", 2 * 86400, true},
        {"no copy on the server", std::nullopt, false},
    };
    // No updater on the server: a hand-over here starts none.
    QFile::remove(noServidor(QStringLiteral("PADRAO/Atualizador/AtualizadorExe.exe")));
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        simulador_->reinicia();
        // Each case uses its own executable name, so the server and local copies of earlier cases
        // don't interfere.
        const QString nomeExe =
            QStringLiteral("agente-%1-%2").arg(QFileInfo(pasta_).fileName()).arg(++n);
        download_->setNomeExecutavel(nomeExe);
        const QString exe = settings_.pastaPrograma + QLatin1Char('/') + nomeExe;
        escreve(exe, "executavel local", Base);
        if (c.diferenca) {
            escreve(noServidor(QStringLiteral("S36/") + nomeExe), "executavel novo",
                    Base.addSecs(*c.diferenca));
        }
        int limpezas = 0;
        int pedidos = 0;
        // On a hand-over, the access-clearing callback runs once and exactly one shutdown request
        // is emitted. Without one, neither happens.
        download_->setLimpaAcessos([&] { ++limpezas; });
        const auto conexao =
            QObject::connect(cliente_.get(), &TfrmGetFile::pedeEncerramento, [&] { ++pedidos; });

        EXPECT_EQ(download_->AtualizaExecutavel(), !c.entrega);
        EXPECT_EQ(limpezas, c.entrega ? 1 : 0);
        EXPECT_EQ(pedidos, c.entrega ? 1 : 0);
        // The first PropertsFile call always asks about the executable in the S36 area, with a
        // leading backslash.
        EXPECT_EQ(caminhos(QStringLiteral("PropertsFile")).value(0),
                  QStringLiteral("\\S36\\") + nomeExe);
        QObject::disconnect(conexao);
    }
}

// Each case arranges the updater locally, on the server, both or neither. It always puts a server
// copy of the executable a day newer than the local one, so AtualizaExecutavel always hands over
// and returns false.
TEST_F(DownloadArquivoItest, SelfUpdateHandsOverToTheUpdater) {
    enum class Atualizador { SoLocal, SoNoServidor, NoServidorMaisNovo, NovoNaoConfere, Nenhum };
    struct Caso {
        const char* nome;
        Atualizador atualizador;
        const char* versaoIniciada; // nullptr: no updater starts
    };
    const std::vector<Caso> casos = {
        {"local updater, none on the server", Atualizador::SoLocal, "local"},
        {"updater only on the server: downloaded and made executable", Atualizador::SoNoServidor,
         "servidor"},
        {"newer updater on the server replaces the local one", Atualizador::NoServidorMaisNovo,
         "servidor"},
        {"newer updater whose MD5 differs: the old one stays and starts",
         Atualizador::NovoNaoConfere, "local"},
        {"no updater anywhere: the agent still ends", Atualizador::Nenhum, nullptr},
    };
    const QString pastaAtualizador = pasta_ + QStringLiteral("/Orvane/Utilitarios/");
    // PastaAtualizador is derived from settings_.programFiles, which SetUp points at the scratch
    // folder.
    ASSERT_EQ(show(download_->PastaAtualizador()), show(pastaAtualizador));
    const QString atualizador = pastaAtualizador + QStringLiteral("AtualizadorExe.exe");
    const QString servidorAtualizador =
        noServidor(QStringLiteral("PADRAO/Atualizador/AtualizadorExe.exe"));
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        simulador_->reinicia();
        ++n;
        const QString saida = pasta_ + QStringLiteral("/saida-%1.txt").arg(n);
        // The log and both updater copies are removed first, so each case sees only its own log
        // lines and updater files.
        QFile::remove(ProgramLog::filePath());
        QFile::remove(atualizador);
        QFile::remove(servidorAtualizador);
        const QString nomeExe =
            QStringLiteral("agente-%1-h%2").arg(QFileInfo(pasta_).fileName()).arg(n);
        download_->setNomeExecutavel(nomeExe);
        const QString exe = settings_.pastaPrograma + QLatin1Char('/') + nomeExe;
        escreve(exe, "executavel local", Base);
        // The "_old" leftovers of the executable and the updater must be deleted by the hand-over.
        escreve(exe + QStringLiteral("_old"), "sobra da atualizacao anterior", Base);
        escreve(noServidor(QStringLiteral("S36/") + nomeExe), "executavel novo", Base.addDays(1));
        escreve(atualizador + QStringLiteral("_old"), "sobra", Base);

        const bool local = c.atualizador == Atualizador::SoLocal ||
                           c.atualizador == Atualizador::NoServidorMaisNovo ||
                           c.atualizador == Atualizador::NovoNaoConfere;
        const bool servidorTem = c.atualizador == Atualizador::SoNoServidor ||
                                 c.atualizador == Atualizador::NoServidorMaisNovo ||
                                 c.atualizador == Atualizador::NovoNaoConfere;
        if (local) {
            // The local updater is stamped Base and made owner-executable. Any server copy is
            // stamped two days later, so it counts as newer.
            escreve(atualizador, scriptAtualizador(saida, "local"), Base);
            QFile::setPermissions(atualizador,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        if (servidorTem) {
            escreve(servidorAtualizador, scriptAtualizador(saida, "servidor"), Base.addDays(2));
        }
        // The forced MD5 makes the server updater's download fail verification, so the old local
        // updater must be kept and started.
        if (c.atualizador == Atualizador::NovoNaoConfere) {
            simulador_->configura(
                QJsonDocument::fromJson(
                    R"({"raw_replies":{"Md5Arquivo":"{\"result\":[\"0123456789ABCDEF0123456789ABCDEF\"]}"}})")
                    .object());
        }

        QStringList ordem;
        download_->setLimpaAcessos([&] { ordem << QStringLiteral("limpa ACESSOS"); });
        // Records whether the fake updater's output already existed when the shutdown was asked
        // for. The expected order is clearing, then shutdown, with no output yet.
        const auto conexao = QObject::connect(cliente_.get(), &TfrmGetFile::pedeEncerramento, [&] {
            ordem << (QFileInfo::exists(saida) ? QStringLiteral("encerra depois do atualizador")
                                               : QStringLiteral("encerra"));
        });

        EXPECT_FALSE(download_->AtualizaExecutavel());
        QObject::disconnect(conexao);
        EXPECT_EQ(ordem, (QStringList{QStringLiteral("limpa ACESSOS"), QStringLiteral("encerra")}));
        EXPECT_FALSE(QFileInfo::exists(exe + QStringLiteral("_old")));
        EXPECT_FALSE(QFileInfo::exists(atualizador + QStringLiteral("_old")));
        EXPECT_FALSE(QFileInfo::exists(atualizador + QLatin1Char('_')));

        // The password must not appear in the log. "Atualizador iniciado" is logged exactly when
        // an updater was started.
        const QString log = test::readFile(ProgramLog::filePath());
        EXPECT_FALSE(log.contains(SenhaAtualizador));
        EXPECT_EQ(log.contains(QStringLiteral("Atualizador iniciado")),
                  c.versaoIniciada != nullptr);
        if (c.versaoIniciada == nullptr) {
            // With no updater anywhere, a 1 s wait must find no output.
            EXPECT_TRUE(esperaLinhas(saida, 1000).isEmpty());
            continue;
        }
        const QStringList linhas = esperaLinhas(saida, 10000);
        ASSERT_FALSE(linhas.isEmpty()) << "the updater did not run";
        EXPECT_EQ(comPrefixo(linhas, QStringLiteral("versao:")),
                  QStringList{QString::fromLatin1(c.versaoIniciada)});
        // The expected arguments are the cleaned executable path, the address trimmed of its
        // blanks, the updater port and the S36 path. The password is passed as a reference to an
        // environment variable followed by "1", never as its value.
        const QStringList esperados = {QDir::cleanPath(exe),
                                       QStringLiteral("127.0.0.1"),
                                       QString::number(PortaAtualizador),
                                       QStringLiteral("S36\\") + nomeExe,
                                       QStringLiteral("env:BACKUPOV_SENHA_ATUALIZADOR"),
                                       QStringLiteral("1")};
        EXPECT_EQ(comPrefixo(linhas, QStringLiteral("arg:")), esperados);
        // The password reaches the updater only through the environment variable, and its command
        // line, which every user can read, must not contain it.
        EXPECT_EQ(comPrefixo(linhas, QStringLiteral("senha:")), QStringList{SenhaAtualizador});
        const QStringList cmdline = comPrefixo(linhas, QStringLiteral("cmdline:"));
        ASSERT_EQ(cmdline.size(), 1);
        EXPECT_FALSE(cmdline.first().contains(SenhaAtualizador)) << show(cmdline.first());
        // When the server's updater was downloaded, the local one matches its bytes and carries
        // its stamp. In the SoNoServidor case it must also have been made executable, or it could
        // not have produced output.
        if (servidorTem && c.atualizador != Atualizador::NovoNaoConfere) {
            EXPECT_EQ(leBytes(atualizador), leBytes(servidorAtualizador));
            EXPECT_EQ(mtime(atualizador), mtime(servidorAtualizador));
        }
    }
}

} // namespace
