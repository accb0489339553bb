// The folder mirror against the harness FTP and SFTP servers, with its queue in a
// configuration database on the Firebird test server: changes carried out through the
// monitor, changes queued during a backup or while the server is away, the drain, rows
// that can never be carried out, transfers stopped by switching the monitor off, the one
// session the transfers share (counted through a relay) and the upload window.

#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "mirror/DirMonitor.h"
#include "mirror/FolderMirror.h"
#include "mirror/TestMonitor.h"
#include "support/RecordingUi.h"
#include "support/TcpRelay.h"
#include "support/TestEnv.h"
#include "transfer/RemoteServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>
#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

QStringList ordenado(QStringList l) {
    l.sort();
    return l;
}

std::string nomeTipo(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "Ftp" : "Sftp";
}

class EspelhoTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ProgramLog::setFolder(arvore_.raiz);
        settings_.pastaPrograma = arvore_.raiz;
        const QString banco = t::firebirdLocation(arvore_.raiz + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(banco, t::firebirdUser(), t::firebirdPassword());
        conexao_.setParams(t::firebirdParams(banco));
        conexao_.open();
        conexao_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET TIPO_ENVIO_FTP = ?, ENTIDADEFTP = ?"),
            {GetParam(), entidade_});
        registro_.open(conexao_);

        base_ = QStringLiteral("espelho-") + QUuid::createUuid().toString(QUuid::Id128).left(10);
        GrupoFtp& g = config_.arquivos;
        if (GetParam() == 0) {
            g.conexaoPassiva = true;
            g.host = t::setting(QStringLiteral("Ftp"), QStringLiteral("Host"));
            g.porta = t::setting(QStringLiteral("Ftp"), QStringLiteral("Porta"));
            g.usuario = t::setting(QStringLiteral("Ftp"), QStringLiteral("Usuario"));
            g.senha = t::setting(QStringLiteral("Ftp"), QStringLiteral("Senha"));
            g.caminho = QStringLiteral("/") + base_;
            remoto_ = t::testRoot() + QLatin1Char('/') +
                      t::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz")) + QLatin1Char('/') +
                      base_;
        } else {
            const QString raiz =
                QFileInfo(t::testRoot() + QLatin1Char('/') +
                          t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                    .canonicalFilePath();
            g.hostSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
            g.portaSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta"));
            g.usuarioSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
            g.senha = t::setting(QStringLiteral("Sftp"), QStringLiteral("Senha"));
            // The base folder exists on the mirror server (the SFTP routine enters it as it
            // is and does not make it); made here, so open to the server's account.
            remoto_ = raiz + QLatin1Char('/') + base_;
            g.caminho = remoto_;
            QDir().mkpath(remoto_);
            QFile::setPermissions(remoto_, QFile::Permissions(0x7777));
        }
        monitor_ = arvore_.cria();
        espelho_ = std::make_unique<EspelhoArquivos>(ContextoEspelho{
            .settings = settings_,
            .avisos = ui_,
            .conexao = conexao_,
            .registro = registro_,
            .config = config_,
            .GetConfigFTP =
                [this] {
                    ++recargas_;
                    if (centralFora_) {
                        throw std::runtime_error("Erro ao conectar com o servidor MYSQL!");
                    }
                },
            .estado = estado_,
            .Monitorbkp = *monitor_});
        monitor_->setEnabled(true); // an empty tree: nothing is raised
    }

    void TearDown() override {
        espelho_.reset();
        monitor_.reset();
        conexao_.close();
    }

    // The file on the server (entity folder / relative path).
    QString noServidor(const QString& rel) const {
        return remoto_ + QLatin1Char('/') + entidade_ + QLatin1Char('/') + rel;
    }
    QString logPrograma() const { return t::readFile(ProgramLog::filePath()); }
    QStringList fila() { return espelho_->filaAtual(); }
    QString I(const QString& rel) const { return QStringLiteral("I|") + arvore_.caminho(rel); }
    QString D(const QString& rel) const { return QStringLiteral("D|") + arvore_.caminho(rel); }

    void servidorFora() {
        (GetParam() == 0 ? config_.arquivos.porta : config_.arquivos.portaSsh) =
            QStringLiteral("1");
    }
    void servidorVolta() {
        if (GetParam() == 0) {
            config_.arquivos.porta = t::setting(QStringLiteral("Ftp"), QStringLiteral("Porta"));
        } else {
            config_.arquivos.portaSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta"));
        }
    }
    bool envia(void (EspelhoArquivos::*handler)(TMonitorDir*, const QString&, bool&),
               const QString& rel) {
        bool valid = true;
        (espelho_.get()->*handler)(monitor_.get(), arvore_.caminho(rel), valid);
        return valid;
    }
    // The mirror server reached through a relay that counts its connections (FTP: the
    // control connections, one per session).
    t::RelayTcp& poeRelay() {
        const QString grupo = GetParam() == 0 ? QStringLiteral("Ftp") : QStringLiteral("Sftp");
        relay_ = std::make_unique<t::RelayTcp>(t::setting(grupo, QStringLiteral("Host")),
                                               t::setting(grupo, QStringLiteral("Porta")).toInt());
        (GetParam() == 0 ? config_.arquivos.porta : config_.arquivos.portaSsh) =
            QString::number(relay_->porta());
        return *relay_;
    }
    // `n` files in `pastas` folders ("pK/aI.txt"), each with its own text.
    QStringList escreveMuitos(int n, int pastas) {
        QStringList rels;
        for (int i = 0; i < n; ++i) {
            const QString rel = QStringLiteral("p%1/a%2.txt").arg(i % pastas).arg(i);
            arvore_.escreve(rel, "conteudo " + QByteArray::number(i));
            rels << rel;
        }
        return rels;
    }
    // The files of `rels` the server holds with their text.
    int noServidorIguais(const QStringList& rels) const {
        int n = 0;
        for (const QString& rel : rels) {
            n += t::readFile(noServidor(rel)) == t::readFile(arvore_.caminho(rel)) ? 1 : 0;
        }
        return n;
    }

    bool insere(const QString& rel) {
        return envia(&EspelhoArquivos::MonitorbkpInsertArquivo, rel);
    }
    bool edita(const QString& rel) { return envia(&EspelhoArquivos::MonitorbkpEditArquivo, rel); }
    bool apaga(const QString& rel) { return envia(&EspelhoArquivos::MonitorbkpDeleteArquivo, rel); }

    t::MonitorDeTeste arvore_{QStringLiteral("espelho")};
    const QString entidade_ = QStringLiteral("Entidade X");
    AgentSettings settings_;
    t::UiDeTeste ui_;
    db::FbConnection conexao_;
    RegistroConfiguracao registro_;
    ConfigFtp config_;
    QString base_, remoto_;
    int recargas_ = 0;
    bool centralFora_ = false;
    EstadoExecucao estado_;
    std::unique_ptr<TMonitorDir> monitor_;
    std::unique_ptr<EspelhoArquivos> espelho_;
    std::unique_ptr<t::RelayTcp> relay_; // TearDown ends the mirror first
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Tipos, EspelhoTest, ::testing::Values(0, 1), nomeTipo);

TEST_P(EspelhoTest, TheMonitorsChangesAreCarriedOutOnTheServer) {
    espelho_->conectaMonitor();
    // New: the folders are made as needed: base / entity / docs / a.pdf.
    arvore_.escreve(QStringLiteral("docs/a.pdf"), "versão 1");
    arvore_.escreve(QStringLiteral("raiz 'x'.txt"), "na raiz");
    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("docs/a.pdf")), QStringLiteral("versão 1"))
        << logPrograma().toStdString();
    EXPECT_EQ(t::readFile(noServidor("raiz 'x'.txt")), QStringLiteral("na raiz"));
    EXPECT_EQ(ordenado(arvore_.mudancas), (QStringList{"docs/a.pdf+", "raiz 'x'.txt+"}));
    EXPECT_GE(recargas_, 2);

    // Changed: the remote copy is replaced.
    arvore_.escreve(QStringLiteral("docs/a.pdf"), "versão 2, mais longa");
    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("docs/a.pdf")), QStringLiteral("versão 2, mais longa"));

    // Deleted: renamed to name + "(removido)" in the same folder.
    QFile::remove(arvore_.caminho("docs/a.pdf"));
    monitor_->IniciaVerificacao();
    EXPECT_FALSE(QFileInfo::exists(noServidor("docs/a.pdf")));
    EXPECT_EQ(t::readFile(noServidor("docs/a.pdf(removido)")),
              QStringLiteral("versão 2, mais longa"));

    // Made and deleted again: the newer removed copy replaces the older one.
    arvore_.escreve(QStringLiteral("docs/a.pdf"), "versão 3");
    monitor_->IniciaVerificacao();
    QFile::remove(arvore_.caminho("docs/a.pdf"));
    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("docs/a.pdf(removido)")), QStringLiteral("versão 3"));

    EXPECT_EQ(arvore_.mudancas.filter(QStringLiteral("-")), QStringList{});
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_TRUE(ui_.baloes.isEmpty()) << ui_.baloes.join('\n').toStdString();
}

TEST_P(EspelhoTest, SettingsThatCannotBeReloadedLeaveTheOnesReadBefore) {
    centralFora_ = true;
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    EXPECT_TRUE(insere("a.txt"));
    EXPECT_EQ(t::readFile(noServidor("a.txt")), QStringLiteral("a"));
    EXPECT_TRUE(logPrograma().contains(QStringLiteral("não recarregadas")));
    EXPECT_TRUE(fila().isEmpty());
}

TEST_P(EspelhoTest, DuringABackupChangesAreQueuedOnceAndSentAfterwards) {
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    arvore_.escreve(QStringLiteral("b.txt"), "b");
    estado_.BackupEmAndamento.liga();
    EXPECT_FALSE(insere("a.txt"));
    EXPECT_FALSE(insere("a.txt")); // raised again at the next pass: still one row
    EXPECT_FALSE(edita("b.txt"));
    EXPECT_FALSE(apaga("c.txt"));
    EXPECT_EQ(fila(), (QStringList{I("a.txt"), I("b.txt"), D("c.txt")}));
    EXPECT_FALSE(QFileInfo::exists(remoto_ + QLatin1Char('/') + entidade_));

    // The backup ends; the monitor's next pass sends a.txt, which makes its row unneeded.
    estado_.BackupEmAndamento.desliga();
    EXPECT_TRUE(insere("a.txt"));
    EXPECT_EQ(fila(), (QStringList{I("b.txt"), D("c.txt")}));
    // The drain sends b.txt; c.txt was never on the server: its removal is not needed.
    const ResumoDrenagem r = espelho_->DrenaArquivosPendentes();
    EXPECT_EQ(r.enviados, 2);
    EXPECT_FALSE(r.interrompida);
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(t::readFile(noServidor("a.txt")), QStringLiteral("a"));
    EXPECT_EQ(t::readFile(noServidor("b.txt")), QStringLiteral("b"));
}

TEST_P(EspelhoTest, AnUnreachableServerQueuesEachChangeOnceAndTheDrainKeepsIt) {
    arvore_.escreve(QStringLiteral("a.txt"), "a1");
    arvore_.escreve(QStringLiteral("b.txt"), "b1");
    servidorFora();
    // Three changes of one file: one row; the answers say "handled" (it is queued).
    EXPECT_TRUE(insere("a.txt"));
    arvore_.escreve(QStringLiteral("a.txt"), "a2");
    EXPECT_TRUE(edita("a.txt"));
    arvore_.escreve(QStringLiteral("a.txt"), "a3");
    EXPECT_TRUE(edita("a.txt"));
    EXPECT_TRUE(insere("b.txt"));
    EXPECT_EQ(fila(), (QStringList{I("a.txt"), I("b.txt")}));
    if (GetParam() == 0) {
        EXPECT_EQ(ui_.baloes.filter(QStringLiteral("Error!!|Não conectou : ")).size(), 4);
    } else {
        EXPECT_TRUE(ui_.baloes.isEmpty());
        EXPECT_TRUE(logPrograma().contains(QStringLiteral("Logon ftp tentativa 2")));
    }

    // Still away: the drain keeps every row and ends at the first.
    ResumoDrenagem r = espelho_->DrenaArquivosPendentes();
    EXPECT_TRUE(r.interrompida);
    EXPECT_EQ(r.enviados, 0);
    EXPECT_EQ(r.mantidos, 2);
    EXPECT_EQ(fila(), (QStringList{I("a.txt"), I("b.txt")}));

    // Back: the drain carries both out and empties the queue.
    servidorVolta();
    r = espelho_->DrenaArquivosPendentes();
    EXPECT_EQ(r.enviados, 2) << logPrograma().toStdString();
    EXPECT_FALSE(r.interrompida);
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(t::readFile(noServidor("a.txt")), QStringLiteral("a3"));
    EXPECT_EQ(t::readFile(noServidor("b.txt")), QStringLiteral("b1"));
}

// An SFTP mirror server without the group's base folder (the routine enters it and never
// makes it): the changes are not made in the session's start folder instead, the missing
// folder is named once (balloon and program log) rather than a refusal per file, and the
// changes wait in the queue, each once, without a connection each; the drain looks once
// per heartbeat and carries them out when the folder is there.
TEST_P(EspelhoTest, AMissingBaseFolderIsNamedOnceAndTheChangesWaitForIt) {
    if (GetParam() == 0) {
        GTEST_SKIP() << "the FTP walk makes the base folder";
    }
    const QString base = remoto_ + QStringLiteral("-falta");
    config_.arquivos.caminho = base;
    // The session's start folder, shared by the tests: what this test checks there is its own.
    const QString noInicio = QFileInfo(remoto_).path() + QLatin1Char('/') + entidade_;
    QFile::remove(noInicio + QStringLiteral("/a.txt"));
    QFile::remove(noInicio + QStringLiteral("/docs/b.txt"));
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    arvore_.escreve(QStringLiteral("docs/b.txt"), "b");
    EXPECT_TRUE(insere("a.txt"));
    EXPECT_TRUE(edita("docs/b.txt"));
    EXPECT_TRUE(apaga("c.txt"));
    EXPECT_TRUE(insere("a.txt"));
    EXPECT_EQ(fila(), (QStringList{I("a.txt"), I("docs/b.txt"), D("c.txt")}));
    EXPECT_FALSE(QFileInfo::exists(noInicio + QStringLiteral("/a.txt")));
    EXPECT_FALSE(QFileInfo::exists(noInicio + QStringLiteral("/docs/b.txt")));
    ASSERT_EQ(ui_.baloes.size(), 1) << ui_.baloes.join('\n').toStdString();
    EXPECT_TRUE(ui_.baloes[0].contains(QStringLiteral("'") + base + QStringLiteral("'")) &&
                ui_.baloes[0].contains(QStringLiteral("não existe")))
        << ui_.baloes[0].toStdString();
    EXPECT_EQ(logPrograma().count(base), 1) << logPrograma().toStdString();
    EXPECT_FALSE(logPrograma().contains(QStringLiteral("Permission denied")));

    // Still missing: the drain keeps every row and ends at the first, without a new word.
    ResumoDrenagem r = espelho_->DrenaArquivosPendentes();
    EXPECT_TRUE(r.interrompida);
    EXPECT_EQ(r.mantidos, 3);
    EXPECT_EQ(ui_.baloes.size(), 1);

    // Made: the drain carries the changes out where they belong.
    QDir().mkpath(base);
    QFile::setPermissions(base, QFile::Permissions(0x7777));
    r = espelho_->DrenaArquivosPendentes();
    EXPECT_EQ(r.enviados + r.descartados, 3) << logPrograma().toStdString();
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(t::readFile(base + QLatin1Char('/') + entidade_ + QStringLiteral("/a.txt")),
              QStringLiteral("a"));
    EXPECT_EQ(t::readFile(base + QLatin1Char('/') + entidade_ + QStringLiteral("/docs/b.txt")),
              QStringLiteral("b"));
    QDir(base).removeRecursively();
}

TEST_P(EspelhoTest, ARemovalQueuedAfterASendIsNotLostNorReplayedOverANewerFile) {
    arvore_.escreve(QStringLiteral("a.txt"), "velho");
    ASSERT_TRUE(insere("a.txt"));
    servidorFora();
    QFile::remove(arvore_.caminho("a.txt"));
    EXPECT_TRUE(apaga("a.txt"));
    arvore_.escreve(QStringLiteral("a.txt"), "novo");
    EXPECT_TRUE(insere("a.txt"));
    // In order: mark the old copy removed, then send the new one.
    EXPECT_EQ(fila(), (QStringList{D("a.txt"), I("a.txt")}));
    servidorVolta();
    EXPECT_EQ(espelho_->DrenaArquivosPendentes().enviados, 2);
    EXPECT_EQ(t::readFile(noServidor("a.txt(removido)")), QStringLiteral("velho"));
    EXPECT_EQ(t::readFile(noServidor("a.txt")), QStringLiteral("novo"));
    EXPECT_TRUE(fila().isEmpty());
}

TEST_P(EspelhoTest, ADrainedSendWhoseFileWasDeletedLeavesTheQueue) {
    arvore_.escreve(QStringLiteral("sumiu.txt"), "s");
    estado_.BackupEmAndamento.liga();
    ASSERT_FALSE(insere("sumiu.txt"));
    estado_.BackupEmAndamento.desliga();
    QFile::remove(arvore_.caminho("sumiu.txt"));
    const ResumoDrenagem r = espelho_->DrenaArquivosPendentes();
    EXPECT_EQ(r.descartados, 1);
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(noServidor("sumiu.txt")));
    EXPECT_TRUE(logPrograma().contains(QStringLiteral("Error!! Erro ao fazer Upload:")));
}

TEST_P(EspelhoTest, RowsThatCanNeverBeCarriedOutAreLoggedAndDeleted) {
    arvore_.escreve(QStringLiteral("bom.txt"), "bom");
    const QString pasta = arvore_.pasta;
    for (const auto& [acao, caminho] : std::vector<std::pair<QVariant, QString>>{
             {QStringLiteral("X"), pasta + QStringLiteral("/bom.txt")},
             {QVariant(), pasta + QStringLiteral("/bom.txt")},
             {QStringLiteral("I"), QStringLiteral("/etc/passwd")},
             {QStringLiteral("I"), pasta + QStringLiteral("/../CONFIG.FDB")},
             {QStringLiteral("I"), pasta + QStringLiteral("/bom.txt")}}) {
        conexao_.execute(QStringLiteral("INSERT INTO ARQUIVOS (ID, ARQUIVOSPENDENTE, ACAO) "
                                        "VALUES (NULL, ?, ?)"),
                         {caminho, acao});
    }
    const ResumoDrenagem r = espelho_->DrenaArquivosPendentes();
    EXPECT_EQ(r.descartados, 4);
    EXPECT_EQ(r.enviados, 1);
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(t::readFile(noServidor("bom.txt")), QStringLiteral("bom"));
    EXPECT_FALSE(QFileInfo::exists(remoto_ + QStringLiteral("/passwd")));
    EXPECT_FALSE(QFileInfo::exists(remoto_ + QStringLiteral("/CONFIG.FDB")));
    EXPECT_FALSE(QFileInfo::exists(remoto_ + QLatin1Char('/') + entidade_ + "/CONFIG.FDB"));
    const QString log = logPrograma();
    EXPECT_TRUE(log.contains(QStringLiteral("Ação 'X' desconhecida na fila")));
    EXPECT_TRUE(log.contains(QStringLiteral("/etc/passwd não está na pasta monitorada")));
}

TEST_P(EspelhoTest, ANameTheServerCannotTakeIsLoggedOnceAndNeverRecordedAsSent) {
    espelho_->conectaMonitor();
    const QStringList recusados{QStringLiteral("barra\\invertida.txt"),
                                QStringLiteral("pasta\\x/dentro.txt")};
    for (const QString& r : recusados) {
        arvore_.escreve(r, "recusado");
    }
    arvore_.escreve(QStringLiteral("bom.txt"), "bom");
    // Each refused name as "rel=validou", in the monitor's table and then in the file.
    const auto naoEnviados = [&] {
        TabelaArquivos lida;
        ArquivoEstado::le(arvore_.estadoArquivo(), lida);
        QStringList r;
        const std::array<const TabelaArquivos*, 2> tabelas{&monitor_->estadoSalvo(), &lida};
        for (const TabelaArquivos* tabela : tabelas) {
            for (const QString& n : recusados) {
                const int i = tabela->indexOf(arvore_.caminho(n));
                r << n + QLatin1Char('=') + (i < 0 ? QStringLiteral("?") : (*tabela)[i].validou);
            }
        }
        return r;
    };
    const QStringList esperado{"barra\\invertida.txt=", "pasta\\x/dentro.txt=",
                               "barra\\invertida.txt=", "pasta\\x/dentro.txt="};

    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("bom.txt")), QStringLiteral("bom"));
    EXPECT_EQ(naoEnviados(), esperado);

    // The passes that follow try them again without logging them again, and the other files
    // still go.
    arvore_.escreve(QStringLiteral("bom.txt"), "bom 2");
    monitor_->IniciaVerificacao();
    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("bom.txt")), QStringLiteral("bom 2"));
    EXPECT_EQ(naoEnviados(), esperado);
    const QString log = logPrograma();
    for (const QString& n : recusados) {
        EXPECT_EQ(log.count(arvore_.caminho(n)), 1) << log.toStdString();
    }
    // Once the notifications of the writes above are spent, nothing starts a pass by itself;
    // nothing waits in the queue, and nothing reached the server.
    t::processaPor(300);
    const int passes = arvore_.passes;
    t::processaPor(500);
    EXPECT_EQ(arvore_.passes, passes);
    EXPECT_FALSE(monitor_->working());
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(QDir(noServidor(QString()))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"bom.txt"});

    // Once removed here, its row leaves the state.
    QFile::remove(arvore_.caminho(recusados[0]));
    monitor_->IniciaVerificacao();
    EXPECT_LT(monitor_->estadoSalvo().indexOf(arvore_.caminho(recusados[0])), 0);
}

TEST_P(EspelhoTest, ANameThatIsNotUtf8IsLoggedOnceAndNoOtherFileIsSentInItsPlace) {
    espelho_->conectaMonitor();
    // "caf\xE9.txt" (Latin-1) read as text is "caf\uFFFD.txt", the name of another file.
    const QByteArray latin1 = QFile::encodeName(arvore_.pasta) + "/caf\xE9.txt";
    const int fd = ::open(latin1.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "latin-1", 7), 7);
    ::close(fd);
    arvore_.escreve(QStringLiteral("caf\uFFFD.txt"), "utf-8");
    arvore_.escreve(QStringLiteral("bom.txt"), "bom");

    monitor_->IniciaVerificacao();
    arvore_.escreve(QStringLiteral("bom.txt"), "bom 2");
    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("bom.txt")), QStringLiteral("bom 2"));
    EXPECT_EQ(t::readFile(noServidor("caf\uFFFD.txt")), QStringLiteral("utf-8"));
    EXPECT_EQ(ordenado(QDir(noServidor(QString()))
                           .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)),
              (QStringList{"bom.txt", "caf\uFFFD.txt"}));
    EXPECT_EQ(monitor_->estadoSalvo().count(), 2);
    EXPECT_EQ(logPrograma().count(arvore_.pasta + QStringLiteral("/caf\\xE9.txt")), 1)
        << logPrograma().toStdString();
    EXPECT_TRUE(fila().isEmpty());
}

TEST_P(EspelhoTest, ExistenceOnTheServerIsTheExactFileInItsFolder) {
    arvore_.escreve(QStringLiteral("p/q.txt"), "q");
    ASSERT_TRUE(insere("p/q.txt"));
    const bool ftp = GetParam() == 0;
    const auto existe = [&](const QString& rel) {
        return ftp ? espelho_->ExisteNoFtp(arvore_.caminho(rel))
                   : espelho_->ExisteNoSFTP(arvore_.caminho(rel));
    };
    EXPECT_TRUE(existe("p/q.txt"));
    EXPECT_FALSE(existe("p/Q.txt"));
    EXPECT_FALSE(existe("q.txt"));
    EXPECT_FALSE(existe("outra/q.txt"));
    servidorFora();
    if (ftp) {
        EXPECT_THROW(espelho_->ExisteNoFtp(arvore_.caminho("p/q.txt")), std::exception);
    } else {
        EXPECT_FALSE(espelho_->ExisteNoSFTP(arvore_.caminho("p/q.txt")));
    }
}

TEST_P(EspelhoTest, SwitchingTheMonitorOffStopsATransferThatThenIsNotDone) {
    // A large file, so that the transfer is still under way when the monitor goes off
    // (its own pass would hash it meanwhile: notifications wait here).
    monitor_->setAtrasoNotificacao(std::chrono::hours(1));
    const QString grande = arvore_.caminho("grande.bin");
    {
        QFile f(grande);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1) << 30));
    }
    // The bytes go under the put's temporary name until the whole file is there.
    const QString parcial = NomeTemporarioEnvio(QStringLiteral("grande.bin"));
    QTimer vigia;
    QObject::connect(&vigia, &QTimer::timeout, [&] {
        if (QFileInfo(noServidor(parcial)).size() > 0) {
            monitor_->setEnabled(false);
            vigia.stop();
        }
    });
    vigia.start(1);
    EXPECT_FALSE(insere("grande.bin"));
    EXPECT_FALSE(monitor_->Enabled());
    EXPECT_LT(QFileInfo(noServidor(parcial)).size(), qint64(1) << 30);
    EXPECT_FALSE(QFileInfo::exists(noServidor("grande.bin")));
    EXPECT_EQ(fila(), QStringList{I("grande.bin")});
    // While the monitor is off the drain does not run; switched on again, it sends.
    EXPECT_EQ(espelho_->DrenaArquivosPendentes().enviados, 0);
    EXPECT_EQ(fila(), QStringList{I("grande.bin")});
    QFile(grande).resize(4096);
    monitor_->setEnabled(true);
    EXPECT_EQ(espelho_->DrenaArquivosPendentes().enviados, 1);
    EXPECT_EQ(QFileInfo(noServidor("grande.bin")).size(), 4096);
    EXPECT_TRUE(fila().isEmpty());
}

// A first sync of a few hundred files in a few folders goes over one session; the session
// is closed once no change came for the idle time, and the next change opens one again.
TEST_P(EspelhoTest, ManyFilesGoOverOneSessionClosedWhenIdleAndOpenedAgainByTheNextChange) {
    settings_.espelhoSessaoOciosaS = 1;
    t::RelayTcp& relay = poeRelay();
    espelho_->conectaMonitor();
    const QStringList rels = escreveMuitos(300, 4);
    monitor_->IniciaVerificacao();
    EXPECT_EQ(noServidorIguais(rels), rels.size()) << logPrograma().toStdString();
    EXPECT_EQ(relay.ligacoes(), 1);
    EXPECT_TRUE(espelho_->sessaoAberta());
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(arvore_.mudancas.filter(QStringLiteral("-")), QStringList{});

    // Idle: closed.
    EXPECT_TRUE(t::esperaAte([&] { return !espelho_->sessaoAberta(); }, 5000));
    // A change in another folder, then one in a folder the session knew: a new session.
    arvore_.escreve(QStringLiteral("nova/b.txt"), "b");
    arvore_.escreve(rels[1], "mudou");
    monitor_->IniciaVerificacao();
    EXPECT_EQ(t::readFile(noServidor("nova/b.txt")), QStringLiteral("b"));
    EXPECT_EQ(t::readFile(noServidor(rels[1])), QStringLiteral("mudou"));
    EXPECT_EQ(relay.ligacoes(), 2);
    EXPECT_TRUE(ui_.baloes.isEmpty()) << ui_.baloes.join('\n').toStdString();
}

// The server closes the session between two changes (a restart, a cut link): the next
// change opens a new one and goes, nothing is queued.
TEST_P(EspelhoTest, ASessionThatDiedIsOpenedAgainForTheNextChange) {
    t::RelayTcp& relay = poeRelay();
    arvore_.escreve(QStringLiteral("p/a.txt"), "a");
    arvore_.escreve(QStringLiteral("p/b.txt"), "b");
    ASSERT_TRUE(insere("p/a.txt"));
    relay.corta();
    EXPECT_TRUE(insere("p/b.txt"));
    EXPECT_EQ(t::readFile(noServidor("p/b.txt")), QStringLiteral("b"))
        << logPrograma().toStdString();
    EXPECT_EQ(relay.ligacoes(), 2);
    EXPECT_TRUE(fila().isEmpty());
    // The existence check and a removal use the new session too.
    EXPECT_TRUE(apaga("p/a.txt"));
    EXPECT_EQ(t::readFile(noServidor("p/a.txt(removido)")), QStringLiteral("a"));
    EXPECT_EQ(relay.ligacoes(), 2);
}

// Settings changed between two changes (another port: the server moved) are followed at
// once: the open session is not used for the next change.
TEST_P(EspelhoTest, ASessionMadeFromOlderSettingsIsNotUsedAgain) {
    t::RelayTcp& relay = poeRelay();
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    arvore_.escreve(QStringLiteral("b.txt"), "b");
    ASSERT_TRUE(insere("a.txt"));
    ASSERT_EQ(relay.ligacoes(), 1);
    servidorVolta(); // straight to the server, not through the relay
    EXPECT_TRUE(insere("b.txt"));
    EXPECT_EQ(t::readFile(noServidor("b.txt")), QStringLiteral("b"));
    EXPECT_EQ(relay.ligacoes(), 1);
}

// The base folder missing: many changes cost one connection and one line of the program
// log, and all wait in the queue.
TEST_P(EspelhoTest, AMissingBaseFolderCostsOneConnectionForManyChanges) {
    if (GetParam() == 0) {
        GTEST_SKIP() << "the FTP walk makes the base folder";
    }
    const QString base = remoto_ + QStringLiteral("-ausente");
    config_.arquivos.caminho = base;
    t::RelayTcp& relay = poeRelay();
    espelho_->conectaMonitor();
    const QStringList rels = escreveMuitos(40, 3);
    monitor_->IniciaVerificacao();
    EXPECT_EQ(relay.ligacoes(), 1);
    EXPECT_EQ(logPrograma().count(base), 1) << logPrograma().toStdString();
    EXPECT_EQ(ui_.baloes.size(), 1);
    EXPECT_EQ(fila().size(), rels.size());
    EXPECT_FALSE(espelho_->sessaoAberta());
}

// Outside the upload window nothing is sent and nothing connects: the changes wait in the
// queue (handled, so the monitor does not raise them again) and go once it opens.
TEST_P(EspelhoTest, OutsideTheUploadWindowTheBacklogWaitsAndGoesWhenItOpens) {
    t::RelayTcp& relay = poeRelay();
    settings_.janelaEnvio = *LeJanelaEnvio(QStringLiteral("22:00-06:00"));
    RelogioFixo relogio(QDateTime(QDate(2026, 3, 2), QTime(23, 0)));
    espelho_->conectaMonitor();
    arvore_.escreve(QStringLiteral("velho.txt"), "velho");
    monitor_->IniciaVerificacao(); // inside the window: sent
    ASSERT_EQ(t::readFile(noServidor("velho.txt")), QStringLiteral("velho"));
    espelho_->fechaSessao();
    arvore_.toma();

    relogio.define(QDateTime(QDate(2026, 3, 3), QTime(12, 0)));
    const QStringList rels = escreveMuitos(20, 2);
    QFile::remove(arvore_.caminho("velho.txt"));
    monitor_->IniciaVerificacao();
    monitor_->IniciaVerificacao(); // nothing raised again
    EXPECT_EQ(fila().size(), rels.size() + 1);
    EXPECT_EQ(arvore_.mudancas.size(), rels.size() + 1);
    EXPECT_EQ(arvore_.mudancas.filter(QStringLiteral("-")), QStringList{});
    EXPECT_EQ(espelho_->DrenaArquivosPendentes().enviados, 0);
    EXPECT_EQ(noServidorIguais(rels), 0);
    EXPECT_TRUE(QFileInfo::exists(noServidor("velho.txt")));
    EXPECT_EQ(relay.ligacoes(), 1);

    relogio.define(QDateTime(QDate(2026, 3, 3), QTime(22, 0)));
    EXPECT_EQ(espelho_->DrenaArquivosPendentes().enviados, rels.size() + 1)
        << logPrograma().toStdString();
    EXPECT_TRUE(fila().isEmpty());
    EXPECT_EQ(noServidorIguais(rels), rels.size());
    EXPECT_EQ(t::readFile(noServidor("velho.txt(removido)")), QStringLiteral("velho"));
    EXPECT_EQ(relay.ligacoes(), 2);
}

// A backup run that starts in the middle of a pass holds the mirror from the next file on:
// those wait in the queue and go after it.
TEST_P(EspelhoTest, ABackupRunHoldsTheMirrorBetweenTheFilesOfAPass) {
    espelho_->conectaMonitor();
    const QStringList rels = escreveMuitos(6, 2);
    int enviados = 0;
    monitor_->OnChange = [&](TMonitorDir*, const QString&, bool& valid) {
        if (valid && ++enviados == 2) {
            estado_.BackupEmAndamento.liga();
        }
    };
    monitor_->IniciaVerificacao();
    EXPECT_EQ(noServidorIguais(rels), 2);
    EXPECT_EQ(fila().size(), rels.size() - 2);

    estado_.BackupEmAndamento.desliga();
    EXPECT_EQ(espelho_->DrenaArquivosPendentes().enviados, rels.size() - 2);
    EXPECT_EQ(noServidorIguais(rels), rels.size());
    EXPECT_TRUE(fila().isEmpty());
}
