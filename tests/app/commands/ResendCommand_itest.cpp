// `backup-ov resend` as a process: the release password on standard input, the upload to
// the harness's FTP server and the report row.

#include "app/commands/CommandSite.h"

#include <QDate>
#include <QFileInfo>
#include <algorithm>
#include <gtest/gtest.h>
#include <utility>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

namespace {

class ResendCommandTest : public t::BackupUploadTest {};

} // namespace

TEST_F(ResendCommandTest, ResendUploadsAnArchiveWithTheReleasePassword) {
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0); // ENVIARVIAFTP = 0: the archive stays
    const QStringList arquivos = bkp();
    ASSERT_EQ(arquivos.size(), 1);
    const QString arquivo = dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0];
    banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET TIPO_ENVIO_FTP = 0"));

    // The double's password of today: "OV" and the date's digits reversed.
    QString digitos = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
    std::reverse(digitos.begin(), digitos.end());
    const auto reenvia = [this](const QString& caminho, const QString& senha) {
        const Execucao r =
            agente({QStringLiteral("resend"), caminho}, (senha + QLatin1Char('\n')).toUtf8());
        return std::make_pair(r.codigo, r.erro);
    };

    EXPECT_EQ(reenvia(arquivo, QStringLiteral("errada")).first, 1);
    EXPECT_EQ(relatorios().rowCount(), 0);
    // A file that is not there is told before the password is asked.
    const auto [semArquivo, textoSemArquivo] =
        reenvia(dir_ + QStringLiteral("/bancos/BKP/nao-existe.zip"), QStringLiteral("errada"));
    EXPECT_EQ(semArquivo, 2) << textoSemArquivo.toStdString();
    EXPECT_EQ(
        reenvia(dir_ + QStringLiteral("/backup-ov.ini"), QStringLiteral("OV") + digitos).first, 2);

    const auto [codigo, erro] = reenvia(arquivo, QStringLiteral("OV") + digitos);
    ASSERT_EQ(codigo, 0) << erro.toStdString() << log().toStdString();
    const QString remoto =
        QString(arquivos[0]).replace(QStringLiteral(".FBK"), QStringLiteral("_FBK"));
    const QString pasta = raizFtp_ + base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/");
    EXPECT_EQ(QFileInfo(pasta + remoto).size(), QFileInfo(arquivo).size())
        << (pasta + remoto).toStdString();
    const db::SqlResult rel = relatorios();
    ASSERT_EQ(rel.rowCount(), 1);
    EXPECT_EQ(rel.value(0, QStringLiteral("nome_arquivo")).toString(), remoto);
    EXPECT_EQ(rel.value(0, QStringLiteral("id_sistema")).toInt(), 3);
    EXPECT_EQ(rel.value(0, QStringLiteral("info_cliente_versao")).toString(), QStringLiteral("0"));
    EXPECT_EQ(rel.value(0, QStringLiteral("host")).toString(), QString());
    EXPECT_EQ(rel.value(0, QStringLiteral("tamanho_banco")).toLongLong(),
              QFileInfo(arquivo).size());
    EXPECT_FALSE(log().contains(QStringLiteral("OV") + digitos));
}
