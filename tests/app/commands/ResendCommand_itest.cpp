// `backup-ov resend` as a process: the release password on standard input, the upload to
// the harness's FTP server and the report row.

#include "app/commands/CommandSite.h"
#include "backup/AdicionaAoZip.h"

#include <QDate>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Only an archive of the agent's own goes to the backup server: a regular file (not a
// link), a zip holding just the entries a backup run writes, named for a selected system.
// Anything else is refused before the password is asked, with the reason: nothing reaches
// the server and no report row is written. Each case carries the name key of Gestão (a
// selected system) unless it is about the key.
TEST_F(ResendCommandTest, OnlyAnArchiveOfAnAgentsRunIsResent) {
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0);
    const QStringList arquivos = bkp();
    ASSERT_EQ(arquivos.size(), 1);
    const QString bom = dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0];
    banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET TIPO_ENVIO_FTP = 0"));
    // System 5 (Contas) is on the list, not selected for backup.
    banco_.execute(
        QStringLiteral("INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (5, 'Contas', 0)"));
    t::writeFile(dir_ + QStringLiteral("/programa/dados.ini"),
                 QStringLiteral("5|%1\n").arg(dir_ + QStringLiteral("/bancos/CONTAS.FDB")));
    QString digitos = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
    std::reverse(digitos.begin(), digitos.end());
    const QByteArray senha = QByteArrayLiteral("OV") + digitos.toLatin1() + '\n';

    const QString pasta = dir_ + QStringLiteral("/reenvio/");
    QDir().mkpath(pasta);
    const QString entrada = pasta + QStringLiteral("GESTAO_1_1_2020__1_1_1.FBK");
    t::writeFile(entrada, QByteArray(4096, 'b'));
    const QString notas = pasta + QStringLiteral("notas.txt");
    t::writeFile(notas, "senhas da empresa");
    const auto zip = [&](const QString& nome, const QList<std::pair<QString, QString>>& itens) {
        const QString caminho = pasta + QStringLiteral("z/") + nome;
        QDir().mkpath(QFileInfo(caminho).absolutePath());
        for (const auto& [arquivo, nomeEntrada] : itens) {
            AdicionaAoZip(caminho, arquivo, nomeEntrada);
        }
        return caminho;
    };
    const QString nome = QStringLiteral("GESTAO_1_1_2020__1_1_1.FBK.zip");

    struct Caso {
        const char* caso;
        std::function<QString()> prepara; // the file given to resend
        const char* motivo;               // in standard error
    };
    const std::vector<Caso> casos = {
        {"random bytes",
         [&] {
             QByteArray lixo;
             for (int i = 0; i < 65536; ++i) {
                 lixo += static_cast<char>((i * 7919 + 13) % 251);
             }
             t::writeFile(pasta + nome, lixo);
             return pasta + nome;
         },
         "não é um arquivo zip"},
        {"a zip of unrelated files",
         [&] {
             return zip(QStringLiteral("1/") + nome, {{notas, QStringLiteral("notas.txt")}});
         },
         "não é um backup do agente"},
        {"the backup entry and one more",
         [&] {
             return zip(QStringLiteral("2/") + nome,
                        {{entrada, QStringLiteral("GESTAO_1_1_2020__1_1_1.FBK")},
                         {notas, QStringLiteral("notas.txt")}});
         },
         "não é um backup do agente"},
        {"a backup entry of another system",
         [&] {
             return zip(QStringLiteral("3/") + nome,
                        {{entrada, QStringLiteral("CONTAS_1_1_2020__1_1_1.FBK")}});
         },
         "não é um backup do agente"},
        {"an entry in a folder",
         [&] {
             return zip(QStringLiteral("4/") + nome,
                        {{entrada, QStringLiteral("x/GESTAO_1_1_2020__1_1_1.FBK")}});
         },
         "não é um backup do agente"},
        {"a link to /etc/shadow",
         [&] {
             QDir().mkpath(pasta + QStringLiteral("5"));
             QFile::link(QStringLiteral("/etc/shadow"), pasta + QStringLiteral("5/") + nome);
             return pasta + QStringLiteral("5/") + nome;
         },
         "é um link simbólico"},
        {"a link to a good archive",
         [&] {
             QDir().mkpath(pasta + QStringLiteral("6"));
             QFile::link(bom, pasta + QStringLiteral("6/") + nome);
             return pasta + QStringLiteral("6/") + nome;
         },
         "é um link simbólico"},
        {"a FIFO",
         [&] {
             QDir().mkpath(pasta + QStringLiteral("7"));
             const QString fifo = pasta + QStringLiteral("7/") + nome;
             EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             return fifo;
         },
         "não é um arquivo comum"},
        {"a name that matches no system",
         [&] {
             return zip(QStringLiteral("NOSUCH_1_1_2020__1_1_1.FBK.zip"),
                        {{entrada, QStringLiteral("NOSUCH_1_1_2020__1_1_1.FBK")}});
         },
         "nenhum sistema selecionado"},
        {"the name of a system not selected",
         [&] {
             return zip(QStringLiteral("CONTAS_1_1_2020__1_1_1.FBK.zip"),
                        {{entrada, QStringLiteral("CONTAS_1_1_2020__1_1_1.FBK")}});
         },
         "nenhum sistema selecionado"},
    };
    const QString raiz = raizFtp_ + base_;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.caso);
        const QString arquivo = c.prepara();
        const Execucao r = agente({QStringLiteral("resend"), arquivo}, senha);
        EXPECT_EQ(r.codigo, 2) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QString::fromUtf8(c.motivo))) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(arquivo)) << r.erro.toStdString();
        EXPECT_FALSE(QFileInfo::exists(raiz)) << "something reached the server";
        EXPECT_EQ(relatorios().rowCount(), 0);
    }

    // What a run writes is taken: the archive of a good backup, and that of a backup that
    // did not restore (the raw copy and the restore's log).
    const QString bruto = zip(QStringLiteral("GESTAO.FDB_1_1_2020__1_1_1.FDB.zip"),
                              {{entrada, QStringLiteral("GESTAO.FDB_1_1_2020__1_1_1.FDB")},
                               {notas, QStringLiteral("LOG_Erro_Restoure.txt")}});
    for (const QString& arquivo : {bom, bruto}) {
        SCOPED_TRACE(arquivo.toStdString());
        const Execucao r = agente({QStringLiteral("resend"), arquivo}, senha);
        EXPECT_EQ(r.codigo, 0) << r.erro.toStdString();
    }
    EXPECT_EQ(relatorios().rowCount(), 2);
    const QString mes = raizFtp_ + base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/");
    EXPECT_EQ(QFileInfo(mes + QStringLiteral("GESTAO_FDB_1_1_2020__1_1_1_FDB.zip")).size(),
              QFileInfo(bruto).size());
}
