// `backup-ov test-connection` as a process: the settings window's tests against the
// harness's FTP and sftp servers and the central database.

#include "app/commands/CommandSite.h"

#include <gtest/gtest.h>
#include <utility>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

namespace {

class TestConnectionCommandTest : public t::BackupUploadTest {};

} // namespace

TEST_F(TestConnectionCommandTest, TestConnectionAnswersForEachKind) {
    // Runs the agent with test-connection and one kind, returning its exit code with stdout and
    // stderr joined, so a message in either stream counts.
    const auto testa = [this](const QString& tipo) {
        const Execucao r = agente({QStringLiteral("test-connection"), tipo});
        return std::make_pair(r.codigo, r.saida + r.erro);
    };
    for (const char* tipo : {"ftp", "sftp", "mysql"}) {
        const auto [codigo, texto] = testa(QString::fromLatin1(tipo));
        EXPECT_EQ(codigo, 0) << tipo << " " << texto.toStdString() << log().toStdString();
        EXPECT_TRUE(texto.contains(QStringLiteral("OK"))) << texto.toStdString();
    }
    db::MySqlConnection c;
    central_.connect(c);
    // Port 1 for both FTP and sftp in the central configuration makes the next connections fail:
    // each must then exit with 1 and its text must advise checking port 21.
    c.execute(QStringLiteral("UPDATE bkp_config SET porta_ftp = '1', porta_Sftp = '1'"));
    for (const char* tipo : {"ftp", "sftp"}) {
        const auto [codigo, texto] = testa(QString::fromLatin1(tipo));
        EXPECT_EQ(codigo, 1) << tipo;
        EXPECT_TRUE(
            texto.contains(QStringLiteral("Verifique a porta 21 com o administrador da rede.")))
            << texto.toStdString();
    }
    // A kind other than ftp, sftp or mysql must exit with 2, apart from a failed connection's 1.
    EXPECT_EQ(testa(QStringLiteral("ssh")).first, 2);
}
