// The agent's record of its backups: the outcome names, the pruning of kept archives with
// real files in a backup folder, a resent archive, and a state file that is not one.

#include "backup/BackupStatus.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

ResultadoBackup bom(const QString& arquivo, bool tentouEnviar, bool enviado) {
    ResultadoBackup r;
    r.alcancado = true;
    r.restaurado = true;
    r.arquivoCriado = true;
    r.arquivo = arquivo;
    r.tamanho = 3;
    r.tentouEnviar = tentouEnviar;
    r.enviado = enviado;
    r.reportado = enviado;
    return r;
}

class EstadoBackupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("estado"));
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        QDir().mkpath(settings_.pastaPrograma);
        QDir().mkpath(dir_ + QStringLiteral("/BKP"));
        ProgramLog::setFolder(settings_.pastaPrograma);
    }
    void TearDown() override { ProgramLog::setFolder(QString()); }

    // A run at `hora` that made (and kept) its archive.
    QString roda(int hora, bool tentouEnviar, bool enviado, bool local = true) {
        const QString zip = dir_ + QStringLiteral("/BKP/X_1_2_2026__%1_0_0.FBK.zip").arg(hora);
        t::writeFile(zip, QStringLiteral("zip"));
        const QDateTime quando(QDate(2026, 2, 1), QTime(hora, 0));
        RegistraExecucao(settings_, 7, QStringLiteral("X"), bom(zip, tentouEnviar, enviado), quando,
                         local, quando.addSecs(60), [this](const QString& l) { log_ << l; });
        return zip;
    }
    QStringList bkp() const {
        return QDir(dir_ + QStringLiteral("/BKP")).entryList(QDir::Files, QDir::Name);
    }

    QString dir_;
    AgentSettings settings_;
    QStringList log_;
};

} // namespace

TEST(EstadoBackups, EachOutcomeHasItsName) {
    ResultadoBackup inacessivel;
    ResultadoBackup corrompido;
    corrompido.alcancado = corrompido.corrompido = true;
    ResultadoBackup falhou;
    falhou.alcancado = true;
    const struct {
        ResultadoBackup r;
        const char* nome;
    } casos[] = {
        {inacessivel, "unreachable"},
        {corrompido, "corrupt"},
        {falhou, "failed"},
        {bom(QStringLiteral("a"), false, false), "verified"},
        {bom(QStringLiteral("a"), true, true), "verified"},
        {bom(QStringLiteral("a"), true, false), "upload_failed"},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(ResultadoDaExecucao(c.r), QLatin1String(c.nome)) << c.nome;
    }
    ResultadoBackup pendente = bom(QStringLiteral("a"), true, true);
    pendente.reportado = false;
    EXPECT_EQ(ResultadoDaExecucao(pendente), QStringLiteral("report_pending"));
}

TEST_F(EstadoBackupsTest, KeepsTheNewestAndRemovesOnlyWhatWasUploaded) {
    settings_.manterBackupsLocais = 1;
    roda(1, true, true);
    const QString naoEnviado = roda(2, true, false);
    roda(3, true, true);
    // 1 went at the run of 2 (uploaded); 2 stays (not uploaded).
    EXPECT_EQ(bkp(), (QStringList{QStringLiteral("X_1_2_2026__2_0_0.FBK.zip"),
                                  QStringLiteral("X_1_2_2026__3_0_0.FBK.zip")}));
    EXPECT_TRUE(log_.last().startsWith(QStringLiteral("Backup antigo mantido (não foi enviado)")));

    // Resent: the next run may remove it.
    MarcaEnviado(settings_, naoEnviado);
    roda(4, true, true);
    EXPECT_EQ(bkp(), QStringList{QStringLiteral("X_1_2_2026__4_0_0.FBK.zip")});

    // A run whose archive is not kept locally removes nothing.
    roda(5, true, true, false);
    EXPECT_TRUE(bkp().contains(QStringLiteral("X_1_2_2026__4_0_0.FBK.zip")));

    QString erro;
    const auto e = EstadoBackups::carrega(EstadoBackups::caminho(settings_), &erro);
    ASSERT_TRUE(e);
    const EstadoSistema& s = e->sistemas.at(7);
    EXPECT_EQ(s.resultado, QStringLiteral("verified"));
    EXPECT_EQ(s.ultimoVerificado, QDateTime(QDate(2026, 2, 1), QTime(5, 1)));
    EXPECT_EQ(s.tamanho, 3);
}

// A state file that names other files: nothing but a kept archive's name is ever removed.
TEST_F(EstadoBackupsTest, OnlyArchiveNamesAreEverRemoved) {
    const QString alheio = dir_ + QStringLiteral("/BKP/importante.txt");
    t::writeFile(alheio, QStringLiteral("x"));
    t::writeFile(EstadoBackups::caminho(settings_),
                 QStringLiteral("{\"versao\":1,\"sistemas\":[{\"codigo\":7,\"mantidos\":[{"
                                "\"arquivo\":\"%1\",\"quando\":\"2000-01-01T00:00:00Z\","
                                "\"enviado\":true}]}]}")
                     .arg(alheio));
    settings_.manterBackupsLocais = 1;
    roda(1, false, false);
    EXPECT_TRUE(QFile::exists(alheio));
}

TEST_F(EstadoBackupsTest, AFileThatIsNotAStateFileIsToldAndStartedAfresh) {
    const QString arquivo = EstadoBackups::caminho(settings_);
    QString erro;
    EXPECT_FALSE(EstadoBackups::carrega(arquivo, &erro));
    EXPECT_TRUE(erro.isEmpty()); // none yet
    t::writeFile(arquivo, QStringLiteral("{ não é json"));
    EXPECT_FALSE(EstadoBackups::carrega(arquivo, &erro));
    EXPECT_TRUE(erro.contains(arquivo)) << erro.toStdString();
    roda(1, false, false);
    EXPECT_TRUE(EstadoBackups::carrega(arquivo, &erro)) << erro.toStdString();
    EXPECT_EQ(QFileInfo(arquivo).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_TRUE(t::readFile(ProgramLog::filePath()).contains(QStringLiteral("será refeito")));
}
