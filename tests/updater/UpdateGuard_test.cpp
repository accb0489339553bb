// The marker of an update under way: made whole and private, one at a time, and told apart
// from one a process that is gone left behind by its lock.

#include "support/TestEnv.h"
#include "updater/UpdateGuard.h"

#include <QFile>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

DadosMarca dados(const QString& copia) {
    DadosMarca d;
    d.banco = QStringLiteral("127.0.0.1/3050:/bancos/CONFIG.FDB");
    d.copia = copia;
    d.versaoAnterior = QStringLiteral("1.0");
    d.inicio = QDateTime(QDate(2026, 3, 5), QTime(10, 15));
    return d;
}

} // namespace

// The writer holds the marker's lock while it lives: another process (or object) finds an
// update under way, takes nothing and cannot make a second marker. When the writer is gone
// (killed: the kernel lets its lock go) the marker is found left, with what it records.
TEST(MarcaAtualizacao, ALiveWritersMarkerIsLeftAloneAndADeadOnesIsTakenOver) {
    const QString arquivo = t::scratchDir(QStringLiteral("marca")) + QStringLiteral("/marca.json");
    EXPECT_EQ(MarcaAtualizacao::situacao(arquivo), MarcaAtualizacao::Situacao::Ausente);

    const mode_t mascara = ::umask(0);
    auto escritor = std::make_unique<MarcaAtualizacao>(arquivo);
    QString erro;
    const bool gravou = escritor->grava(dados(QStringLiteral("/copias/A.fbk")), &erro);
    ::umask(mascara);
    ASSERT_TRUE(gravou) << erro.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(arquivo).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    MarcaAtualizacao outro(arquivo);
    DadosMarca lidos;
    EXPECT_EQ(MarcaAtualizacao::situacao(arquivo), MarcaAtualizacao::Situacao::EmAndamento);
    EXPECT_EQ(outro.assume(&lidos, &erro), MarcaAtualizacao::Situacao::EmAndamento);
    EXPECT_FALSE(outro.grava(dados(QStringLiteral("/copias/B.fbk")), &erro));
    EXPECT_TRUE(erro.contains(QStringLiteral("outra atualização em andamento")))
        << erro.toStdString();

    // Another process holds it the same way (flock(1) itself, not the command it waits
    // for: -o); killed, it lets go. (Its command, cat, ends when our end of its input
    // closes with the test.)
    escritor->solta();
    QProcess segurador;
    segurador.start(QStringLiteral("flock"),
                    {QStringLiteral("-x"), QStringLiteral("-o"), arquivo, QStringLiteral("cat")});
    ASSERT_TRUE(segurador.waitForStarted(5000));
    for (int i = 0;
         i < 100 && MarcaAtualizacao::situacao(arquivo) != MarcaAtualizacao::Situacao::EmAndamento;
         ++i) {
        QThread::msleep(20);
    }
    EXPECT_EQ(outro.assume(&lidos, &erro), MarcaAtualizacao::Situacao::EmAndamento);
    ::kill(static_cast<pid_t>(segurador.processId()), SIGKILL);
    ASSERT_TRUE(segurador.waitForFinished(5000));

    ASSERT_EQ(MarcaAtualizacao::situacao(arquivo, &lidos), MarcaAtualizacao::Situacao::Deixada);
    EXPECT_EQ(lidos.copia, QStringLiteral("/copias/A.fbk"));
    ASSERT_EQ(outro.assume(&lidos, &erro), MarcaAtualizacao::Situacao::Deixada);
    EXPECT_EQ(lidos.banco, QStringLiteral("127.0.0.1/3050:/bancos/CONFIG.FDB"));
    EXPECT_EQ(lidos.versaoAnterior, QStringLiteral("1.0"));
    EXPECT_EQ(lidos.inicio, QDateTime(QDate(2026, 3, 5), QTime(10, 15)));
    // Taken over, it is this object's: no one else takes it meanwhile.
    MarcaAtualizacao terceiro(arquivo);
    EXPECT_EQ(terceiro.assume(&lidos, &erro), MarcaAtualizacao::Situacao::EmAndamento);
    EXPECT_TRUE(outro.remove(&erro)) << erro.toStdString();
    EXPECT_EQ(MarcaAtualizacao::situacao(arquivo), MarcaAtualizacao::Situacao::Ausente);
    escritor.reset();
}

// What is not a whole marker is told as such, never taken for one.
TEST(MarcaAtualizacao, AFileThatIsNotAMarkerIsToldApart) {
    const QString pasta = t::scratchDir(QStringLiteral("marca"));
    for (const QByteArray& conteudo :
         {QByteArray(), QByteArray("{\"banco\": \"x\""), QByteArray("{\"copia\": \"/c.fbk\"}"),
          QByteArray("[1, 2]")}) {
        SCOPED_TRACE(conteudo.toStdString());
        const QString arquivo = pasta + QStringLiteral("/marca.json");
        t::writeFile(arquivo, conteudo);
        EXPECT_EQ(MarcaAtualizacao::situacao(arquivo), MarcaAtualizacao::Situacao::Ilegivel);
        MarcaAtualizacao m(arquivo);
        DadosMarca d;
        QString erro;
        EXPECT_EQ(m.assume(&d, &erro), MarcaAtualizacao::Situacao::Ilegivel);
    }
}
