// The directory monitor on scratch trees: the events of each kind of change, files kept
// unread while their stat is unchanged and read again on every change of it, the saved
// state and its recovery after a crash, a journal of the first version, hidden, vanishing
// and unreadable files, odd names, switching off and notifications during a pass, and
// inotify on folders made later.

#include "common/ProgramLog.h"
#include "mirror/DirMonitor.h"
#include "mirror/TestMonitor.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ProgramLog::setFolder(arvore_.raiz); }

    // Saved rows as "rel=validou" (md5 checked separately).
    QStringList estado(const TMonitorDir& m) const {
        QStringList r;
        for (const LinhaEstado& l : m.estadoSalvo().linhas()) {
            r << arvore_.relativo(l.arquivo) + QLatin1Char('=') + l.validou;
        }
        r.sort();
        return r;
    }
    // The saved state as read back from the file.
    TabelaArquivos lido() const {
        TabelaArquivos tabela;
        ArquivoEstado::le(arvore_.estadoArquivo(), tabela);
        return tabela;
    }

    t::MonitorDeTeste arvore_{QStringLiteral("monitor")};
};

QStringList ordenado(QStringList l) {
    l.sort();
    return l;
}

} // namespace

TEST_F(MonitorTest, FirstStartWithThreeFilesRaisesThreeInsertsAndSavesThem) {
    arvore_.escreve(QStringLiteral("a.txt"), "alfa");
    arvore_.escreve(QStringLiteral("b/c.txt"), "charlie");
    arvore_.escreve(QStringLiteral("b/d/e.bin"), QByteArray(300000, 'e'));
    auto m = arvore_.cria();
    m->setEnabled(true);

    EXPECT_EQ(ordenado(arvore_.eventos), (QStringList{"I:a.txt", "I:b/c.txt", "I:b/d/e.bin"}));
    EXPECT_EQ(ordenado(arvore_.mudancas), (QStringList{"a.txt+", "b/c.txt+", "b/d/e.bin+"}));
    EXPECT_EQ(estado(*m), (QStringList{"a.txt=S", "b/c.txt=S", "b/d/e.bin=S"}));
    const LinhaEstado& e = m->estadoSalvo()[m->estadoSalvo().indexOf(arvore_.caminho("b/d/e.bin"))];
    EXPECT_EQ(e.md5, t::md5Hex(QByteArray(300000, 'e')));
    EXPECT_EQ(lido().linhas(), m->estadoSalvo().linhas());
    EXPECT_FALSE(m->working());

    arvore_.toma();
    m->IniciaVerificacao();
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

TEST_F(MonitorTest, ChangedRenamedAndDeclinedFilesAreRaisedAsTheBehaviourSays) {
    arvore_.escreve(QStringLiteral("a.txt"), "alfa");
    arvore_.escreve(QStringLiteral("b/c.txt"), "charlie");
    auto m = arvore_.cria();
    m->setEnabled(true);
    arvore_.toma();

    // New content: one edit; the same content written again: nothing.
    arvore_.escreve(QStringLiteral("b/c.txt"), "charlie 2");
    arvore_.escreve(QStringLiteral("a.txt"), "alfa");
    m->IniciaVerificacao();
    EXPECT_EQ(arvore_.toma(), QStringList{"E:b/c.txt"});
    m->IniciaVerificacao();
    EXPECT_TRUE(arvore_.toma().isEmpty());

    // A rename: the old path deleted and the new one inserted, in that order, one pass.
    ASSERT_TRUE(QFile::rename(arvore_.caminho("a.txt"), arvore_.caminho("z.txt")));
    m->IniciaVerificacao();
    EXPECT_EQ(arvore_.toma(), (QStringList{"D:a.txt", "I:z.txt"}));
    EXPECT_EQ(estado(*m), (QStringList{"b/c.txt=S", "z.txt=S"}));

    // An insert answered false comes back as an edit; a delete answered false comes back.
    arvore_.resposta = [](const QString&, const QString&) { return false; };
    arvore_.escreve(QStringLiteral("novo.txt"), "n");
    QFile::remove(arvore_.caminho("z.txt"));
    m->IniciaVerificacao();
    EXPECT_EQ(arvore_.toma(), (QStringList{"D:z.txt", "I:novo.txt"}));
    EXPECT_EQ(arvore_.mudancas.size(), 0);
    EXPECT_EQ(estado(*m), (QStringList{"b/c.txt=S", "novo.txt=", "z.txt=S"}));
    arvore_.resposta = {};
    m->IniciaVerificacao();
    EXPECT_EQ(ordenado(arvore_.toma()), (QStringList{"D:z.txt", "E:novo.txt"}));
    EXPECT_EQ(estado(*m), (QStringList{"b/c.txt=S", "novo.txt=S"}));
    EXPECT_EQ(lido().linhas(), m->estadoSalvo().linhas());
}

TEST_F(MonitorTest, HiddenFilesAndFoldersAreNeverReportedNorStartAPass) {
    arvore_.escreve(QStringLiteral("visivel.txt"), "v");
    arvore_.escreve(QStringLiteral(".oculto"), "o");
    arvore_.escreve(QStringLiteral(".pasta/dentro.txt"), "d");
    arvore_.escreve(QStringLiteral("sub/.tmp"), "t");
    auto m = arvore_.cria();
    m->setEnabled(true);
    EXPECT_EQ(arvore_.toma(), QStringList{"I:visivel.txt"});

    const int passes = arvore_.passes;
    arvore_.escreve(QStringLiteral(".oculto"), "mudou");
    arvore_.escreve(QStringLiteral("sub/.tmp"), "mudou");
    t::processaPor(400);
    EXPECT_EQ(arvore_.passes, passes);
    m->IniciaVerificacao();
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

TEST_F(MonitorTest, AStateFileInsideTheTreeIsNeverReportedNorStartsPasses) {
    const QString estadoNaArvore = arvore_.caminho("estado");
    QDir().mkpath(estadoNaArvore);
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    auto m = arvore_.cria();
    m->setDirLog(estadoNaArvore);
    m->setEnabled(true);
    EXPECT_EQ(arvore_.toma(), QStringList{"I:a.txt"});
    const int passes = arvore_.passes;
    arvore_.escreve(QStringLiteral("b.txt"), "b");
    ASSERT_TRUE(t::esperaAte([&] { return arvore_.passes > passes && !m->working(); }));
    EXPECT_EQ(arvore_.toma(), QStringList{"I:b.txt"});
    // The pass wrote the state: no further pass follows from that.
    t::processaPor(400);
    EXPECT_EQ(arvore_.passes, passes + 1);
    m->IniciaVerificacao();
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

TEST_F(MonitorTest, AFolderRenameStartsAPassThatMovesEverythingBelowIt) {
    arvore_.escreve(QStringLiteral("velha/a.txt"), "a");
    arvore_.escreve(QStringLiteral("velha/sub/b.txt"), "b");
    auto m = arvore_.cria();
    m->setEnabled(true);
    arvore_.toma();

    const int passes = arvore_.passes;
    ASSERT_TRUE(QDir().rename(arvore_.caminho("velha"), arvore_.caminho("nova")));
    ASSERT_TRUE(t::esperaAte([&] { return arvore_.passes > passes && !m->working(); }));
    EXPECT_EQ(ordenado(arvore_.toma()), (QStringList{"D:velha/a.txt", "D:velha/sub/b.txt",
                                                     "I:nova/a.txt", "I:nova/sub/b.txt"}));
    // The renamed folder is watched under its new name.
    arvore_.escreve(QStringLiteral("nova/sub/c.txt"), "c");
    ASSERT_TRUE(t::esperaAte([&] { return arvore_.eventos.contains("I:nova/sub/c.txt"); }));
}

TEST_F(MonitorTest, InotifyPicksUpFoldersMadeAfterEnabling) {
    auto m = arvore_.cria();
    m->setEnabled(true);
    const int passes = arvore_.passes;
    ASSERT_TRUE(QDir().mkpath(arvore_.caminho("nova/mais/funda")));
    // The folders' creation starts a pass (with nothing to report) ...
    ASSERT_TRUE(t::esperaAte([&] { return arvore_.passes > passes && !m->working(); }));
    EXPECT_TRUE(arvore_.toma().isEmpty());
    // ... and a file made in the deepest one later is seen through its own watch.
    arvore_.escreve(QStringLiteral("nova/mais/funda/x.txt"), "x");
    ASSERT_TRUE(t::esperaAte([&] { return !arvore_.eventos.isEmpty() && !m->working(); }));
    EXPECT_EQ(arvore_.toma(), QStringList{"I:nova/mais/funda/x.txt"});
    // Editing it: an edit, again by notification alone.
    arvore_.escreve(QStringLiteral("nova/mais/funda/x.txt"), "x2");
    ASSERT_TRUE(t::esperaAte([&] { return !arvore_.eventos.isEmpty() && !m->working(); }));
    EXPECT_EQ(arvore_.toma(), QStringList{"E:nova/mais/funda/x.txt"});
}

// The inotify descriptors this process holds.
int notificadoresAbertos() {
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& f : fds.entryList(QDir::Files | QDir::System)) {
        char alvo[64] = {};
        const ssize_t k =
            ::readlink(QFile::encodeName(fds.filePath(f)).constData(), alvo, sizeof alvo - 1);
        n += k > 0 && QByteArrayView(alvo, k) == "anon_inode:inotify" ? 1 : 0;
    }
    return n;
}

TEST_F(MonitorTest, SwitchingOnAndOffAgainLeavesNoNotifierBehindAndTheLastOneWatches) {
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    auto m = arvore_.cria();
    // The monitors of earlier tests let go of theirs a moment after they went away.
    t::esperaAte([] { return notificadoresAbertos() == 0; }, 2000);
    const int antes = notificadoresAbertos();
    for (int i = 0; i < 40; ++i) {
        m->setEnabled(true);
        m->setEnabled(false);
    }
    // Each notifier is let go of shortly after its monitor is switched off.
    EXPECT_TRUE(t::esperaAte([&] { return notificadoresAbertos() == antes; }))
        << notificadoresAbertos() << " inotify descriptor(s) open, " << antes << " before";
    arvore_.toma();
    m->setEnabled(true);
    EXPECT_EQ(notificadoresAbertos(), antes + 1);
    arvore_.escreve(QStringLiteral("b.txt"), "b");
    ASSERT_TRUE(t::esperaAte([&] { return !arvore_.eventos.isEmpty() && !m->working(); }));
    EXPECT_EQ(arvore_.toma(), QStringList{"I:b.txt"});
}

TEST_F(MonitorTest, AFileThatVanishesBeforeItIsHashedIsTreatedAsGone) {
    arvore_.escreve(QStringLiteral("fica.txt"), "f");
    arvore_.escreve(QStringLiteral("salvo.txt"), "s");
    auto m = arvore_.cria();
    m->setEnabled(true);
    arvore_.toma();

    // Both vanish after the search listed them and before a worker could read them: the
    // saved one is reported deleted, the new one is not reported at all.
    arvore_.escreve(QStringLiteral("novo.txt"), "n");
    m->AoEnfileirar = [&](const QString& arquivo) {
        if (!arquivo.endsWith(QLatin1String("fica.txt"))) {
            QFile::remove(arquivo);
        }
    };
    m->IniciaVerificacao();
    EXPECT_EQ(arvore_.toma(), QStringList{"D:salvo.txt"});
    EXPECT_EQ(estado(*m), QStringList{"fica.txt=S"});
}

namespace {

// Takes away this thread's right to read any file (and the threads it starts from now
// on), so that a mode 000 file cannot be read even by root; given back at the end.
class SemLeituraLivre {
public:
    SemLeituraLivre() {
        if (::geteuid() != 0) {
            ok_ = true;
            return;
        }
        if (::syscall(SYS_capget, &cabecalho_, antes_) != 0) {
            return;
        }
        __user_cap_data_struct depois[2] = {antes_[0], antes_[1]};
        depois[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        ok_ = ::syscall(SYS_capset, &cabecalho_, depois) == 0;
        trocou_ = ok_;
    }
    ~SemLeituraLivre() {
        if (trocou_) {
            ::syscall(SYS_capset, &cabecalho_, antes_);
        }
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct cabecalho_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct antes_[2]{};
    bool ok_ = false;
    bool trocou_ = false;
};

} // namespace

TEST_F(MonitorTest, UnreadableEntriesAreRecordedWithoutAnMd5AndNeverHangAPass) {
    arvore_.escreve(QStringLiteral("legivel.txt"), "l");
    arvore_.escreve(QStringLiteral("vira-link.txt"), "conteudo");
    // A dangling link: listed, unreadable.
    ASSERT_TRUE(QFile::link(arvore_.raiz + "/nao-existe", arvore_.caminho("quebrado.lnk")));
    // A FIFO: a system entry, never listed, and no worker may block on it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(arvore_.caminho("fila.fifo")).constData(), 0600), 0);
    // A link to a FIFO: not a regular file either.
    ASSERT_TRUE(QFile::link(arvore_.caminho("fila.fifo"), arvore_.caminho("fifo.lnk")));
    // A regular file nobody may read (when this process can drop its right to read all).
    arvore_.escreve(QStringLiteral("fechado.txt"), "segredo");
    ::chmod(QFile::encodeName(arvore_.caminho("fechado.txt")).constData(), 0);

    auto m = arvore_.cria();
    bool podiaFecharLeitura = false;
    {
        SemLeituraLivre semDireito;
        podiaFecharLeitura = semDireito.ok();
        m->setEnabled(true);
        QStringList esperado{"I:legivel.txt", "I:quebrado.lnk", "I:vira-link.txt"};
        if (semDireito.ok()) {
            esperado << "I:fechado.txt";
        } else {
            std::cerr << "[ note ] mode-000 case not checked: cannot drop CAP_DAC_OVERRIDE\n";
            esperado << "I:fechado.txt"; // read as root: listed all the same
        }
        EXPECT_EQ(ordenado(arvore_.toma()), ordenado(esperado));
        const TabelaArquivos& s = m->estadoSalvo();
        EXPECT_TRUE(s[s.indexOf(arvore_.caminho("quebrado.lnk"))].md5.isEmpty());
        if (semDireito.ok()) {
            EXPECT_TRUE(s[s.indexOf(arvore_.caminho("fechado.txt"))].md5.isEmpty());
        }
        EXPECT_EQ(s[s.indexOf(arvore_.caminho("legivel.txt"))].md5, t::md5Hex("l"));

        // A file that can no longer be read is not a changed file.
        QFile::remove(arvore_.caminho("vira-link.txt"));
        ASSERT_TRUE(QFile::link(arvore_.raiz + "/nada", arvore_.caminho("vira-link.txt")));
        m->IniciaVerificacao();
        EXPECT_TRUE(arvore_.toma().isEmpty());
        EXPECT_EQ(s[s.indexOf(arvore_.caminho("vira-link.txt"))].md5, t::md5Hex("conteudo"));
    }
    // Readable again (with other content, or at all): an edit.
    QFile::remove(arvore_.caminho("vira-link.txt"));
    arvore_.escreve(QStringLiteral("vira-link.txt"), "outro");
    m->IniciaVerificacao();
    EXPECT_EQ(ordenado(arvore_.toma()),
              ordenado(podiaFecharLeitura ? QStringList{"E:vira-link.txt", "E:fechado.txt"}
                                          : QStringList{"E:vira-link.txt"}));
}

TEST_F(MonitorTest, NamesWithQuotesBlanksControlsAndNonAsciiComeBackExactly) {
    const QStringList nomes{
        QStringLiteral("aspas 'simples' e \"duplas\".txt"),
        QStringLiteral("  espaços  nas pontas  "),
        QStringLiteral("ação-ñ-文件-😀.txt"),
        QStringLiteral("tab\tdentro.txt"),
        QStringLiteral("linha\nnova.txt"),
        QStringLiteral("barra\\invertida e %20;#?.txt"),
        QStringLiteral("pasta 'x'/sub ção/arq.txt"),
    };
    for (const QString& n : nomes) {
        arvore_.escreve(n, n.toUtf8());
    }
    auto m = arvore_.cria();
    m->setEnabled(true);
    QStringList esperado;
    for (const QString& n : nomes) {
        esperado << QStringLiteral("I:") + n;
    }
    EXPECT_EQ(ordenado(arvore_.toma()), ordenado(esperado));
    for (const QString& n : nomes) {
        const TabelaArquivos& s = m->estadoSalvo();
        ASSERT_GE(s.indexOf(arvore_.caminho(n)), 0) << n.toStdString();
        EXPECT_EQ(s[s.indexOf(arvore_.caminho(n))].md5, t::md5Hex(n.toUtf8()));
    }
    // Read back by a new instance: nothing to report.
    m.reset();
    auto outro = arvore_.cria();
    outro->setEnabled(true);
    EXPECT_TRUE(arvore_.toma().isEmpty());
    EXPECT_EQ(lido().linhas(), outro->estadoSalvo().linhas());
}

TEST_F(MonitorTest, NamesThatAreNotUtf8AreLoggedOnceAndKeptOutOfTheState) {
    // "caf\xE9.txt" (Latin-1) reads as "caf\uFFFD.txt", which is also the name of a real
    // file here: neither may stand for the other.
    const QByteArray pasta = QFile::encodeName(arvore_.pasta);
    const auto cria = [](const QByteArray& caminho, const QByteArray& conteudo) {
        const int fd = ::open(caminho.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << caminho.constData();
        ASSERT_EQ(::write(fd, conteudo.constData(), conteudo.size()), conteudo.size());
        ::close(fd);
    };
    cria(pasta + "/caf\xE9.txt", "latin-1");
    ASSERT_EQ(::mkdir((pasta + "/pasta\xFF").constData(), 0755), 0);
    cria(pasta + "/pasta\xFF/dentro.txt", "dentro");
    arvore_.escreve(QStringLiteral("caf\uFFFD.txt"), "de verdade");
    arvore_.escreve(QStringLiteral("bom.txt"), "bom");

    auto m = arvore_.cria();
    m->setEnabled(true);
    EXPECT_EQ(ordenado(arvore_.toma()), (QStringList{"I:bom.txt", "I:caf\uFFFD.txt"}));
    EXPECT_EQ(estado(*m), (QStringList{"bom.txt=S", "caf\uFFFD.txt=S"}));
    const TabelaArquivos& s = m->estadoSalvo();
    EXPECT_EQ(s[s.indexOf(arvore_.caminho(QStringLiteral("caf\uFFFD.txt")))].md5,
              t::md5Hex("de verdade"));
    EXPECT_EQ(lido().linhas(), s.linhas());

    // More passes (one started by a change) log nothing more.
    arvore_.escreve(QStringLiteral("bom.txt"), "bom 2");
    m->IniciaVerificacao();
    m->IniciaVerificacao();
    EXPECT_EQ(arvore_.toma(), QStringList{"E:bom.txt"});
    const QString log = t::readFile(ProgramLog::filePath());
    EXPECT_EQ(log.count(arvore_.pasta + QStringLiteral("/caf\\xE9.txt")), 1) << log.toStdString();
    EXPECT_EQ(log.count(arvore_.pasta + QStringLiteral("/pasta\\xFF")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("dentro.txt")), 0) << log.toStdString();
}

TEST_F(MonitorTest, SwitchingOffDuringAPassStopsTheEventsButRemovesHandledRows) {
    // One file per pass, so that the saved order is known: apagado, editado1, editado2.
    auto m = arvore_.cria();
    m->setEnabled(true);
    for (const char* n : {"apagado.txt", "editado1.txt", "editado2.txt"}) {
        arvore_.escreve(QString::fromLatin1(n), "v1");
        m->IniciaVerificacao();
    }
    arvore_.toma();
    QFile::remove(arvore_.caminho("apagado.txt"));
    arvore_.escreve(QStringLiteral("editado1.txt"), "v2");
    arvore_.escreve(QStringLiteral("editado2.txt"), "v2");
    arvore_.escreve(QStringLiteral("novo.txt"), "n");
    arvore_.durante = [&](const QString& tipo, const QString&) {
        if (tipo == QLatin1String("E")) {
            m->setEnabled(false);
        }
    };
    m->IniciaVerificacao();
    EXPECT_EQ(arvore_.toma(), (QStringList{"D:apagado.txt", "E:editado1.txt"}));
    EXPECT_FALSE(m->working());
    EXPECT_FALSE(m->Enabled());
    EXPECT_EQ(estado(*m), (QStringList{"editado1.txt=S", "editado2.txt=S"}));
    const TabelaArquivos& s = m->estadoSalvo();
    EXPECT_EQ(s[s.indexOf(arvore_.caminho("editado1.txt"))].md5, t::md5Hex("v2"));
    EXPECT_EQ(s[s.indexOf(arvore_.caminho("editado2.txt"))].md5, t::md5Hex("v1"));
    EXPECT_EQ(lido().linhas(), s.linhas());

    // Enabled again: the rest is raised.
    arvore_.durante = {};
    m->setEnabled(true);
    EXPECT_EQ(arvore_.toma(), (QStringList{"E:editado2.txt", "I:novo.txt"}));
}

TEST_F(MonitorTest, SwitchingOffWhileHashingStopsThePassWithoutEvents) {
    for (int i = 0; i < 40; ++i) {
        arvore_.escreve(QStringLiteral("g%1.bin").arg(i), QByteArray(1 << 20, char('a' + i % 26)));
    }
    auto m = arvore_.cria();
    int enfileirados = 0;
    m->AoEnfileirar = [&](const QString&) {
        if (++enfileirados == 5) {
            m->setEnabled(false);
        }
    };
    m->setEnabled(true);
    EXPECT_TRUE(arvore_.toma().isEmpty());
    EXPECT_FALSE(m->working());
    ASSERT_TRUE(t::esperaAte([&] { return m->threadsAtivas() == 0; }));
    EXPECT_FALSE(QFileInfo::exists(arvore_.estadoArquivo()) && !lido().isEmpty());
}

TEST_F(MonitorTest, ANotificationDuringAPassGivesOneMorePassNeverANestedOne) {
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    arvore_.escreve(QStringLiteral("b.txt"), "b");
    auto m = arvore_.cria();
    bool criou = false;
    arvore_.durante = [&](const QString&, const QString&) {
        if (!criou) {
            criou = true;
            arvore_.escreve(QStringLiteral("durante.txt"), "d");
            // Let the notification arrive while this event is still being handled.
            t::processaPor(300);
            m->IniciaVerificacao(); // asked again meanwhile: remembered, not nested
        }
    };
    m->setEnabled(true);
    EXPECT_EQ(arvore_.passes, 1);
    EXPECT_EQ(ordenado(arvore_.eventos), (QStringList{"I:a.txt", "I:b.txt"}));
    ASSERT_TRUE(t::esperaAte([&] { return arvore_.passes >= 2 && !m->working(); }));
    t::processaPor(300);
    EXPECT_EQ(arvore_.passes, 2);
    EXPECT_EQ(ordenado(arvore_.toma()), (QStringList{"I:a.txt", "I:b.txt", "I:durante.txt"}));
    EXPECT_EQ(arvore_.maiorProfundidade, 1);
}

TEST_F(MonitorTest, TheSavedStateSurvivesACrashThatTornItsLastLine) {
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    arvore_.escreve(QStringLiteral("b.txt"), "b");
    arvore_.escreve(QStringLiteral("c.txt"), "c");
    {
        auto m = arvore_.cria();
        m->setEnabled(true);
        ASSERT_EQ(arvore_.toma().size(), 3);
    }
    // The process dies while writing the last record (the third file's "S").
    QFile f(arvore_.estadoArquivo());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray conteudo = f.readAll();
    const qsizetype inicioUltima = conteudo.lastIndexOf('\n', conteudo.size() - 2) + 1;
    const QByteArray ultima = conteudo.mid(inicioUltima);
    ASSERT_EQ(ultima.split('\t').value(4), "S") << ultima.toStdString(); // its validou
    const QString ultimoArquivo = arvore_.relativo(QString::fromUtf8(ultima.split('\t')[2]));
    ASSERT_TRUE(f.resize(inicioUltima + ultima.size() / 2));
    f.close();
    // A compaction that died before its rename left its temporary file.
    t::writeFile(arvore_.log + QStringLiteral("/.logdir.bkp.tmp"), "lixo de uma gravação");

    auto m = arvore_.cria();
    m->setEnabled(true);
    // Only the change being recorded is lost: that file is raised again, as an edit.
    EXPECT_EQ(arvore_.toma(), QStringList{QStringLiteral("E:") + ultimoArquivo});
    EXPECT_EQ(estado(*m), (QStringList{"a.txt=S", "b.txt=S", "c.txt=S"}));
    // The file was written anew: no damaged line is left for later records to follow.
    TabelaArquivos tabela;
    const ArquivoEstado::Leitura leitura = ArquivoEstado::le(arvore_.estadoArquivo(), tabela);
    EXPECT_EQ(leitura.descartados, 0);
    EXPECT_EQ(tabela.linhas(), m->estadoSalvo().linhas());
}

TEST_F(MonitorTest, EveryThreadCountListsTheWholeTree) {
    QStringList esperado;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            for (int k = 0; k < 8; ++k) {
                const QString rel = QStringLiteral("n%1/m%2/f%3.txt").arg(i).arg(j).arg(k);
                arvore_.escreve(rel, rel.toUtf8());
                esperado << QStringLiteral("I:") + rel;
            }
        }
    }
    esperado.sort();
    for (const int n : {1, 2, 3, 20}) {
        SCOPED_TRACE(n);
        QFile::remove(arvore_.estadoArquivo());
        auto m = arvore_.cria();
        m->setNumThreads(n);
        // Fewer threads wanted during the pass: nothing found may be lost.
        int enfileirados = 0;
        m->AoEnfileirar = [&](const QString&) {
            if (++enfileirados == 60) {
                m->setNumThreads(2);
            }
        };
        m->setEnabled(true);
        EXPECT_EQ(ordenado(arvore_.toma()), esperado);
        for (const LinhaEstado& l : m->estadoSalvo().linhas()) {
            ASSERT_EQ(l.md5, t::md5Hex(arvore_.relativo(l.arquivo).toUtf8()));
        }
    }
}

TEST_F(MonitorTest, AWatchedFolderThatGoesAwayDoesNotMakeItsFilesLookDeleted) {
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    arvore_.escreve(QStringLiteral("sub/b.txt"), "b");
    auto m = arvore_.cria();
    m->setEnabled(true);
    arvore_.toma();
    // The watched folder itself goes away (an unmounted share, a folder moved aside): the
    // pass cannot list it, so it reports nothing rather than every file as deleted.
    ASSERT_TRUE(QDir().rename(arvore_.pasta, arvore_.pasta + QStringLiteral("-fora")));
    m->IniciaVerificacao();
    ASSERT_TRUE(t::esperaAte([&] { return !m->working(); }));
    EXPECT_TRUE(arvore_.toma().isEmpty());
    EXPECT_EQ(estado(*m), (QStringList{"a.txt=S", "sub/b.txt=S"}));
    EXPECT_TRUE(t::readFile(ProgramLog::filePath()).contains("Não foi possível listar a pasta"));
    // Back in place: nothing changed.
    ASSERT_TRUE(QDir().rename(arvore_.pasta + QStringLiteral("-fora"), arvore_.pasta));
    m->IniciaVerificacao();
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

TEST_F(MonitorTest, FolderSettingsAreCheckedAndAMissingFolderFailsAfterTheStateIsLoaded) {
    auto m = arvore_.cria();
    const QString falta = arvore_.raiz + QStringLiteral("/nao-existe");
    struct Caso {
        std::function<void()> acao;
        QString mensagem;
    };
    const std::vector<Caso> casos{
        {[&] { m->setDiretorio(falta); }, QStringLiteral("Diretorio %1 não existe.").arg(falta)},
        {[&] { m->setDirLog(falta); }, QStringLiteral("Diretorio %1 não existe.").arg(falta)},
        {[&] { m->setDirLog(arvore_.pasta); },
         QStringLiteral("o diretorio de log e monitoramento, não podem ser os mesmos.")},
    };
    for (const Caso& c : casos) {
        try {
            c.acao();
            ADD_FAILURE() << "no error for " << c.mensagem.toStdString();
        } catch (const ErroMonitor& e) {
            EXPECT_EQ(e.message(), c.mensagem);
        }
    }
    // The rejected values were not stored.
    EXPECT_EQ(m->Diretorio(), arvore_.pasta);
    EXPECT_EQ(m->DirLog(), arvore_.log);

    // Enabling with a folder that has gone: the saved state is loaded first, then the
    // error; the flag stays set, nothing is watched or raised.
    arvore_.escreve(QStringLiteral("a.txt"), "a");
    m->setEnabled(true);
    m->setEnabled(false);
    arvore_.toma();
    ASSERT_TRUE(QDir(arvore_.pasta).removeRecursively());
    EXPECT_THROW(m->setEnabled(true), ErroMonitor);
    EXPECT_TRUE(m->Enabled());
    EXPECT_EQ(estado(*m), QStringList{"a.txt=S"});
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

namespace {

// The margin the next tests give the monitor: /tmp keeps nanosecond times, so a tenth of a
// second covers the file system's clock tick.
constexpr auto Margem = std::chrono::milliseconds(100);

// Lets the last changes of the tree grow older than the margin: files read from now on get
// their MarcaArquivo recorded.
void envelhece() {
    QThread::msleep(150);
}

struct stat estatistica(const QString& arquivo) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(arquivo).constData(), &st), 0) << arquivo.toStdString();
    return st;
}

// Overwrites the file's bytes where they are (no truncation, the same inode).
void reescreveNoLugar(const QString& arquivo, const QByteArray& conteudo) {
    const int fd = ::open(QFile::encodeName(arquivo).constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, conteudo.constData(), static_cast<size_t>(conteudo.size()), 0),
              conteudo.size());
    ::close(fd);
}

void poeModificacao(const QString& arquivo, const timespec& quando) {
    const timespec tempos[2] = {quando, quando};
    EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(arquivo).constData(), tempos, 0), 0);
}

} // namespace

// A file whose MarcaArquivo is unchanged keeps its MD5 unread; every way of changing its bytes
// while size and last-write time stay the same is still caught, and a change of its stat
// alone costs one read and no event.
TEST_F(MonitorTest, AFileIsReadAgainOnlyWhenItsSizeTimesOrInodeChanged) {
    QByteArray antigo(200 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < antigo.size(); ++i) {
        antigo[i] = static_cast<char>((i * 7) & 0xff);
    }
    QByteArray novo = antigo;
    novo[100000] = 'x'; // one byte differs, the size is the same

    struct Caso {
        const char* nome;
        std::function<void(const QString& arquivo, const struct stat& antes)> muda;
        const QByteArray& conteudo; // what the file holds afterwards
        bool editado;
    };
    const std::vector<Caso> casos{
        {"rewritten in the same second, the last-write time the same to the nanosecond",
         [&](const QString& f, const struct stat& antes) {
             reescreveNoLugar(f, novo);
             poeModificacao(f, antes.st_mtim);
         },
         novo, true},
        {"touch -d back to the old time after a rewrite",
         [&](const QString& f, const struct stat& antes) {
             reescreveNoLugar(f, novo);
             const QString quando = QStringLiteral("@%1.%2")
                                        .arg(antes.st_mtim.tv_sec)
                                        .arg(antes.st_mtim.tv_nsec, 9, 10, QLatin1Char('0'));
             EXPECT_EQ(QProcess::execute(QStringLiteral("touch"), {"-d", quando, f}), 0);
             EXPECT_EQ(estatistica(f).st_mtim.tv_nsec, antes.st_mtim.tv_nsec);
         },
         novo, true},
        {"replaced by the rename of a file of the same size and last-write time",
         [&](const QString& f, const struct stat& antes) {
             const QString outro = QFileInfo(f).absolutePath() + QStringLiteral("/.novo");
             t::writeFile(outro, novo);
             poeModificacao(outro, antes.st_mtim);
             ASSERT_EQ(
                 ::rename(QFile::encodeName(outro).constData(), QFile::encodeName(f).constData()),
                 0);
         },
         novo, true},
        {"the same bytes written again",
         [&](const QString& f, const struct stat&) { reescreveNoLugar(f, antigo); }, antigo, false},
        {"its permissions changed",
         [&](const QString& f, const struct stat&) {
             EXPECT_EQ(::chmod(QFile::encodeName(f).constData(), 0640), 0);
         },
         antigo, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        t::MonitorDeTeste arvore(QStringLiteral("marca"));
        const QString f = arvore.caminho(QStringLiteral("f.bin"));
        arvore.escreve(QStringLiteral("f.bin"), antigo);
        envelhece();
        auto m = arvore.cria();
        m->setMargemRecente(Margem);
        m->setEnabled(true);
        EXPECT_EQ(arvore.toma(), QStringList{"I:f.bin"});
        EXPECT_EQ(m->arquivosLidos(), 1);
        m->IniciaVerificacao();
        EXPECT_TRUE(arvore.toma().isEmpty());
        ASSERT_EQ(m->arquivosLidos(), 0); // unchanged: not read

        c.muda(f, estatistica(f));
        m->IniciaVerificacao();
        EXPECT_EQ(m->arquivosLidos(), 1);
        EXPECT_EQ(arvore.toma(), c.editado ? QStringList{"E:f.bin"} : QStringList{});
        // Read right after its change, the file got no MarcaArquivo: it is read once more
        // when the change is older than the margin, and then no longer.
        envelhece();
        m->IniciaVerificacao();
        EXPECT_EQ(m->arquivosLidos(), 1);
        m->IniciaVerificacao();
        EXPECT_EQ(m->arquivosLidos(), 0);
        EXPECT_TRUE(arvore.toma().isEmpty());
        ASSERT_EQ(m->estadoSalvo().count(), 1);
        EXPECT_EQ(m->estadoSalvo()[0].md5, t::md5Hex(c.conteudo));
        TabelaArquivos lidos;
        ArquivoEstado::le(arvore.estadoArquivo(), lidos);
        EXPECT_EQ(lidos.linhas(), m->estadoSalvo().linhas());
    }
}

// A file that changes while a worker reads it: its MD5 is recorded without a MarcaArquivo,
// so the next pass reads it again and raises the content it ended with.
TEST_F(MonitorTest, AFileChangedWhileItIsReadIsReadAgainAtTheNextPass) {
    const auto conteudo = [](char c) { return QByteArray(1 << 20, c); }; // four pieces
    arvore_.escreve(QStringLiteral("f.bin"), conteudo('a'));
    envelhece();
    auto m = arvore_.cria();
    m->setMargemRecente(Margem);
    m->setEnabled(true);
    arvore_.toma();

    // Old enough when the read begins: only the stat after the read can tell.
    reescreveNoLugar(arvore_.caminho(QStringLiteral("f.bin")), conteudo('b'));
    envelhece();
    std::atomic<int> mudancas{0};
    m->DuranteLeitura = [&](const QString& arquivo) {
        reescreveNoLugar(arquivo, conteudo('c'));
        ++mudancas;
    };
    m->IniciaVerificacao();
    EXPECT_EQ(mudancas.load(), 1);
    EXPECT_EQ(arvore_.toma(), QStringList{"E:f.bin"});
    ASSERT_EQ(m->estadoSalvo().count(), 1);
    const QString lidoNaMudanca = m->estadoSalvo()[0].md5;
    EXPECT_NE(lidoNaMudanca, t::md5Hex(conteudo('c'))); // the first piece was still 'b'
    EXPECT_FALSE(m->estadoSalvo()[0].marca.valida());

    m->DuranteLeitura = {};
    envelhece();
    m->IniciaVerificacao();
    EXPECT_EQ(m->arquivosLidos(), 1);
    EXPECT_EQ(arvore_.toma(), QStringList{"E:f.bin"});
    EXPECT_EQ(m->estadoSalvo()[0].md5, t::md5Hex(conteudo('c')));
    EXPECT_TRUE(m->estadoSalvo()[0].marca.valida());
    m->IniciaVerificacao();
    EXPECT_EQ(m->arquivosLidos(), 0);
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

// A file that grows while it is read: what that read saw is not taken for the file (no
// MarcaArquivo is recorded with it), and the next pass reads the whole file.
TEST_F(MonitorTest, AFileThatGrowsWhileItIsReadIsReadWholeAtTheNextPass) {
    const QByteArray inicio(1 << 20, 'a'); // four pieces
    const QByteArray acrescimo(1000, 'z');
    arvore_.escreve(QStringLiteral("f.bin"), inicio);
    envelhece();
    auto m = arvore_.cria();
    m->setMargemRecente(Margem);
    m->DuranteLeitura = [&](const QString& arquivo) {
        QFile f(arquivo);
        EXPECT_TRUE(f.open(QIODevice::Append));
        EXPECT_EQ(f.write(acrescimo), acrescimo.size());
    };
    m->setEnabled(true);
    EXPECT_EQ(arvore_.toma(), QStringList{"I:f.bin"});
    ASSERT_EQ(m->estadoSalvo().count(), 1);
    EXPECT_FALSE(m->estadoSalvo()[0].marca.valida());

    m->DuranteLeitura = {};
    envelhece();
    m->IniciaVerificacao();
    EXPECT_EQ(m->arquivosLidos(), 1);
    arvore_.toma();
    EXPECT_EQ(m->estadoSalvo()[0].md5, t::md5Hex(inicio + acrescimo));
    EXPECT_TRUE(m->estadoSalvo()[0].marca.valida());
    m->IniciaVerificacao();
    EXPECT_EQ(m->arquivosLidos(), 0);
    EXPECT_TRUE(arvore_.toma().isEmpty());
}

// A journal of the first version (no MarcaArquivo): every file is read once, the events are
// those its rows call for, and the MarcaArquivo is recorded, so the pass after reads nothing.
TEST_F(MonitorTest, AJournalOfTheFirstVersionHashesEachFileOnceThenRecordsIt) {
    // The fixture names files below /srv/backup-ov/ARQUIVOS: moved below this tree.
    const QByteArray antes = QByteArrayLiteral("/srv/backup-ov/ARQUIVOS");
    QByteArray diario;
    const QStringList linhas =
        t::readFile(QStringLiteral(BACKUPOV_SOURCE_DIR "/tests/mirror/data/logdir-v1.bkp"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& l : linhas) {
        diario += t::linhaDiario(l.toUtf8().mid(9).replace(antes, arvore_.pasta.toUtf8()));
    }
    t::writeFile(arvore_.estadoArquivo(), diario);
    arvore_.escreve(QStringLiteral("a.txt"), "alfa");          // as saved
    arvore_.escreve(QStringLiteral("b.txt"), "bravo novo");    // changed
    arvore_.escreve(QStringLiteral("sub/c d.txt"), "charlie"); // its event had failed
    arvore_.escreve(QStringLiteral("velho.txt"), "velho");     // removed from the journal
    envelhece();

    auto m = arvore_.cria();
    m->setMargemRecente(Margem);
    m->setEnabled(true);
    EXPECT_EQ(m->arquivosLidos(), 4);
    EXPECT_EQ(arvore_.toma(), (QStringList{"E:b.txt", "E:sub/c d.txt", "I:velho.txt"}));
    for (const LinhaEstado& l : m->estadoSalvo().linhas()) {
        EXPECT_TRUE(l.marca.valida()) << l.arquivo.toStdString();
        EXPECT_EQ(l.validou, QStringLiteral("S"));
    }
    EXPECT_EQ(lido().linhas(), m->estadoSalvo().linhas());
    EXPECT_TRUE(t::readFile(arvore_.estadoArquivo()).contains(QStringLiteral("BKOV-LOGDIR\t2\n")));

    m.reset();
    auto outro = arvore_.cria();
    outro->setMargemRecente(Margem);
    outro->setEnabled(true);
    EXPECT_EQ(outro->arquivosLidos(), 0);
    EXPECT_TRUE(arvore_.toma().isEmpty());
}
