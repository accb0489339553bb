// The commands over the systems list: which records run, in which order, and what the
// operator is told; the resend's names and its reference date.

#include "backup/AdicionaAoZip.h"
#include "backup/BackupAll.h"
#include "common/Clock.h"
#include "support/RecordingUi.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Builds one row of the systems list. A `backup` of 0 marks a record that, once the list is
// filtered, drops out of the visible records the commands go over. FOLHA below and the
// all-unselected test rely on this.
RegistroSistema registro(int codigo, const char* descricao, const char* path,
                         std::optional<int> backup = 1) {
    RegistroSistema r;
    r.CODIGO = codigo;
    r.DESCRICAO = QString::fromUtf8(descricao);
    r.PATH = QString::fromUtf8(path);
    r.backup = backup;
    return r;
}

// The result of a run that reached its database, restored the backup and made the archive. The
// stub in contexto() returns it for any PATH that has no entry in resultados_.
ResultadoBackup bom() {
    ResultadoBackup r;
    r.alcancado = r.restaurado = r.arquivoCriado = true;
    return r;
}

class ComandosTest : public ::testing::Test {
protected:
    // Four records in insertion order, which is the order a run takes them. Two share code 3, so
    // an item run has to pick between them. FOLHA has backup 0 and is hidden once the filter is
    // on.
    void SetUp() override {
        sistemas_.append(registro(3, "GESTÃO", "srv/3050:/db/GESTAO.FDB"));
        sistemas_.append(registro(4, "FOLHA", "/db/FOLHA.FDB", 0));
        sistemas_.append(registro(1, "CONTAB", "/db/CONTAB.FDB"));
        sistemas_.append(registro(3, "GESTÃO FILIAL", "/db/FILIAL.FDB"));
        // With the filter on, the visible records are GESTÃO, CONTAB and GESTÃO FILIAL, in that
        // order. FOLHA is left out.
        sistemas_.setFiltered(true);
        // The commands clear it before a run.
        estado_.AndamentoOculto.liga();
    }

    // The executa stub stands in for the real backup. It records each PATH in call order and
    // checks the run flags as they are while the record runs. It then answers with the canned
    // result for that PATH, or with bom().
    ContextoGeral contexto() {
        ContextoGeral c{
            .avisos = ui_, .sistemas = sistemas_, .conexao = conexao_, .estado = estado_};
        c.executa = [this](const RegistroSistema& r) {
            executados_ << r.PATH;
            // This check applies only when esperaGeral_ is set. Single-item runs do not turn on
            // the all-systems flag.
            EXPECT_TRUE(estado_.BackupGeralEmAndamento || !esperaGeral_);
            EXPECT_FALSE(estado_.AndamentoOculto);
            const auto it = resultados_.find(r.PATH);
            return it == resultados_.end() ? bom() : it->second;
        };
        return c;
    }

    // Every balloon quotes this fixed time as "09:07:03 hs.".
    const RelogioFixo relogio_{QDateTime(QDate(2020, 3, 5), QTime(9, 7, 3))};
    t::UiDeTeste ui_;
    ListaSistemas sistemas_;
    db::FbConnection conexao_;
    EstadoExecucao estado_;
    // Set by tests that expect BackupGeralEmAndamento to be on during each record's run.
    bool esperaGeral_ = false;
    QStringList executados_;
    std::map<QString, ResultadoBackup> resultados_;
};

} // namespace

// The second argument stands for the operator's yes. Without it the run does not start, as the
// next tests show. Three of the four records run, and one information balloon reports the whole
// run.
TEST_F(ComandosTest, TheRunOverAllSystemsTakesTheSelectedRecordsInOrder) {
    esperaGeral_ = true;
    ContextoGeral c = contexto();
    const auto r = IniciarBackupGeral(c, true);
    EXPECT_EQ(executados_,
              (QStringList{QStringLiteral("srv/3050:/db/GESTAO.FDB"),
                           QStringLiteral("/db/CONTAB.FDB"), QStringLiteral("/db/FILIAL.FDB")}));
    EXPECT_EQ(r.size(), 3u);
    EXPECT_FALSE(estado_.BackupGeralEmAndamento);
    EXPECT_FALSE(estado_.AndamentoOculto);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_EQ(ui_.baloes[0],
              TituloInformacao +
                  QStringLiteral("| O Backup de todos os \"MÓDULOS\" foi Concluído com "
                                 "sucesso!  as 09:07:03 hs."));
}

// A default ResultadoBackup has every flag false, which reads as "banco inacessível". The warning
// names each failed record by DESCRICAO, joined by "; ", in run order.
TEST_F(ComandosTest, AFailedRunIsNamedInAWarning) {
    ResultadoBackup inacessivel;
    ResultadoBackup corrompido = bom();
    corrompido.restaurado = false;
    corrompido.corrompido = true;
    ResultadoBackup naoEnviado = bom();
    // An upload that was tried while `enviado` stays false counts as "envio falhou".
    naoEnviado.tentouEnviar = true;
    resultados_[QStringLiteral("srv/3050:/db/GESTAO.FDB")] = inacessivel;
    resultados_[QStringLiteral("/db/CONTAB.FDB")] = corrompido;
    resultados_[QStringLiteral("/db/FILIAL.FDB")] = naoEnviado;
    ContextoGeral c = contexto();
    IniciarBackupGeral(c, true);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].startsWith(TituloAviso)) << ui_.baloes[0].toStdString();
    EXPECT_TRUE(ui_.baloes[0].endsWith(QStringLiteral(
        "GESTÃO (banco inacessível); CONTAB (restauração falhou); GESTÃO FILIAL (envio falhou)")))
        << ui_.baloes[0].toStdString();
}

// Without confirmation nothing runs and no balloon appears. With BackupEmAndamento on, all three
// entry points refuse and nothing reaches executa. Only two balloons are shown across the three
// refusals; the first one asks the operator to wait.
TEST_F(ComandosTest, NothingStartsWhileABackupRunsOrWithoutConfirmation) {
    ContextoGeral c = contexto();
    EXPECT_TRUE(IniciarBackupGeral(c).empty()); // the operator answers no
    EXPECT_TRUE(ui_.baloes.isEmpty());
    estado_.BackupEmAndamento.liga();
    EXPECT_TRUE(IniciarBackupGeral(c, true).empty());
    EXPECT_FALSE(ItemSelecionado(c, 1).has_value());
    EXPECT_TRUE(BackupGeral(c).empty());
    EXPECT_TRUE(executados_.isEmpty());
    ASSERT_EQ(ui_.baloes.size(), 2);
    EXPECT_TRUE(
        ui_.baloes[0].endsWith(QStringLiteral("Não é possível realizar o backup enquanto outro "
                                              "esta em andamento, Por favor Aguarde o término!!")));
}

// Even with no record selected, the operator still gets the single balloon.
TEST_F(ComandosTest, EveryRecordUnselectedStillShowsTheBalloon) {
    for (RegistroSistema& r : sistemas_.all()) {
        r.backup = 0;
    }
    ContextoGeral c = contexto();
    EXPECT_TRUE(IniciarBackupGeral(c, true).empty());
    EXPECT_EQ(ui_.baloes.size(), 1);
}

// Code 3 matches two records, and only the first visible one, GESTÃO, runs. Code 4 belongs to the
// hidden FOLHA and code 99 to no record, so neither runs and executados_ keeps its single entry.
TEST_F(ComandosTest, AnItemRunsTheFirstVisibleRecordOfItsCode) {
    ContextoGeral c = contexto();
    const auto r = ItemSelecionado(c, 3);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(executados_, QStringList{QStringLiteral("srv/3050:/db/GESTAO.FDB")});
    EXPECT_EQ(
        ui_.baloes.value(0),
        TituloInformacao +
            QStringLiteral(
                "| O Backup do sistema \"GESTÃO\" foi Concluído com sucesso!  as 09:07:03 hs."));
    // A code no longer visible does nothing.
    EXPECT_FALSE(ItemSelecionado(c, 4).has_value());
    EXPECT_FALSE(ItemSelecionado(c, 99).has_value());
    EXPECT_EQ(executados_.size(), 1);
    // An upload that could not connect gets its second balloon.
    estado_.FalhaEnvio.liga();
    // With FalhaEnvio on before the run, the success balloon is followed by a warning that names
    // CONTAB and the connection failure.
    ItemSelecionado(c, 1);
    EXPECT_EQ(ui_.baloes.last(),
              TituloAviso +
                  QStringLiteral(
                      "|Não foi possível o envio para o ftp \"Falha na conexão\" Banco\"CONTAB\""));
}

// Every dot except the one before "zip" becomes "_". So ".FBK.zip" ends as "_FBK.zip", and
// "CONTAB.FDB_…" becomes "CONTAB_FDB_…". A name with only the ".zip" dot stays as it is.
TEST(Reenvio, NamesOfTheResentArchive) {
    EXPECT_EQ(NomeRemotoReenvio(QStringLiteral("CONTAB_5_3_2020__9_7_3.FBK.zip")),
              QStringLiteral("CONTAB_5_3_2020__9_7_3_FBK.zip"));
    EXPECT_EQ(NomeRemotoReenvio(QStringLiteral("CONTAB.FDB_5_3_2020__9_7_3.FDB.zip")),
              QStringLiteral("CONTAB_FDB_5_3_2020__9_7_3_FDB.zip"));
    EXPECT_EQ(NomeRemotoReenvio(QStringLiteral("copia.zip")), QStringLiteral("copia.zip"));

    ListaSistemas sistemas;
    sistemas.append(registro(4, "FOLHA", "/db/FOLHA.FDB", 0));
    sistemas.append(registro(1, "CONTAB", "D:\\DB\\CONTAB.FDB"));
    sistemas.setFiltered(true);
    // Starts at -1 so the checks below prove SistemaDoArquivo writes the code.
    int codigo = -1;
    // A hidden record counts too (the filter is off during the search, and on again after).
    EXPECT_EQ(
        SistemaDoArquivo(sistemas, QStringLiteral("/x/FOLHA_1_1_2020__0_0_0.FBK.zip"), &codigo),
        QStringLiteral("FOLHA"));
    EXPECT_EQ(codigo, 4);
    EXPECT_TRUE(sistemas.filtered());
    EXPECT_EQ(
        SistemaDoArquivo(sistemas, QStringLiteral("/x/CONTAB_5_3_2020__9_7_3.FBK.zip"), &codigo),
        QStringLiteral("CONTAB"));
    // A file that matches no record yields the name "OUTRO" and code 0.
    EXPECT_EQ(SistemaDoArquivo(sistemas, QStringLiteral("/x/Outro-1.zip"), &codigo),
              QStringLiteral("OUTRO"));
    EXPECT_EQ(codigo, 0);
}

TEST(Reenvio, DescriptionOfARecord) {
    // The description is the base name after either kind of separator, with all extensions and
    // surrounding blanks removed. So " X.FDB.FDB" gives "X", and a name with no extension is
    // returned whole.
    EXPECT_EQ(DescricaoRegistro(QStringLiteral("D:\\DB\\CONTAB.FDB")), QStringLiteral("CONTAB"));
    EXPECT_EQ(DescricaoRegistro(QStringLiteral("srv/3050:/db/ X.FDB.FDB")), QStringLiteral("X"));
    EXPECT_EQ(DescricaoRegistro(QStringLiteral("/db/SEMEXT")), QStringLiteral("SEMEXT"));
}

// The resend's reference date is the run state's from then on: the upload takes its dated
// folder from there, as after a backup run.
TEST_F(ComandosTest, TheResendKeepsItsReferenceDateForTheUpload) {
    // An archive as a run packs it: only such a file is resent.
    const QString pasta = t::scratchDir(QStringLiteral("reenvio"));
    // The archive name follows a backup run's pattern, and its single entry is the .FBK beside it.
    const QString arquivo = pasta + QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK.zip");
    t::writeFile(pasta + QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK"), QByteArray("backup"));
    AdicionaAoZip(arquivo, pasta + QStringLiteral("/CONTAB_5_3_2020__9_7_3.FBK"));
    // The state starts with the date of 2020-03-05. The resend has to replace it with its own
    // reference date.
    estado_.defineDataReferencia(QDateTime(QDate(2020, 3, 5), QTime(0, 0)));
    ConexaoCentral conexao; // never opened: the upload fails, so nothing is reported
    UsoCentral uso(conexao);
    ContextoEnvio envio{.central = uso, .estado = estado_};
    // A date different from the state's, so the checks at the end show whose date the upload saw.
    const QDateTime referencia(QDate(2019, 11, 30), QTime(10, 0));
    QDateTime noEnvio;
    ContextoReenvio c{.avisos = ui_, .sistemas = sistemas_, .estado = estado_};
    // The password prompt is answered yes, so the resend goes on to the upload.
    c.PedeSenha = [] { return true; };
    c.referencia = [&] { return referencia; };
    // The upload stub reads the state's reference date at the moment of sending, then fails. That
    // failure makes RenviarBackup return FalhaEnvio.
    c.FtpUpload = [&](const QString&, const QString&, const QString&, const QString&, int) {
        noEnvio = estado_.DataReferencia();
        return false;
    };
    c.envio = &envio;
    EXPECT_EQ(RenviarBackup(c, arquivo), ResultadoReenvio::FalhaEnvio);
    EXPECT_EQ(noEnvio, referencia);
    EXPECT_EQ(estado_.DataReferencia(), referencia);
}
