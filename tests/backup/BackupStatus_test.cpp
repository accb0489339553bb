// The agent's record of its backups: the outcome names, the pruning of kept archives with
// real files in a backup folder, a resent archive, a state file that is not one, and the
// verdict `status` gives on the record.

#include "backup/BackupStatus.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <optional>
#include <utility>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Exercises the agent's record of its backups. ResultadoDaExecucao names each run's outcome,
// RegistraExecucao records a run and prunes older kept archives, MarcaEnviado flags a resent
// archive, and EstadoBackups::carrega reads the record back. AvaliaBackups, AcrescentaAviso and
// AvaliaArquivoDeEstado turn a record into the text and JSON verdict of `status`. The fixture
// gives each test a scratch folder with a program folder, which also receives the program log, and
// a BKP folder holding real archive files, so pruning is checked against what is left on disk. The
// status tests build records in memory at fixed times three hours behind UTC and compare the exact
// output. bom builds a run that reached the database, restored, and made a three-byte archive, and
// counts it as reported only when it was uploaded.
ResultadoBackup bom(const QString& arquivo, bool tentouEnviar, bool enviado) {
    ResultadoBackup r;
    r.alcancado = true;
    r.restaurado = true;
    r.arquivoCriado = true;
    r.arquivo = arquivo;
    // Three bytes, which the pruning test later reads back as the recorded size of system 7.
    r.tamanho = 3;
    r.tentouEnviar = tentouEnviar;
    r.enviado = enviado;
    // Because reportado follows enviado, a run that tried and failed to upload is also unreported,
    // and tests that need an uploaded but unreported run clear it afterwards.
    r.reportado = enviado;
    return r;
}

// Each test gets its own scratch folder and a fresh AgentSettings whose program folder lies inside
// it, while log_ collects the lines RegistraExecucao hands to its callback.
class EstadoBackupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("estado"));
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        QDir().mkpath(settings_.pastaPrograma);
        QDir().mkpath(dir_ + QStringLiteral("/BKP"));
        // The program log is pointed at the scratch program folder so a test can read what was
        // logged, and TearDown resets it with an empty folder.
        ProgramLog::setFolder(settings_.pastaPrograma);
    }
    void TearDown() override { ProgramLog::setFolder(QString()); }

    // A run at `hora` that made (and kept) its archive.
    QString roda(int hora, bool tentouEnviar, bool enviado, bool local = true) {
        // The name carries the hour, so hora 3 gives X_1_2_2026__3_0_0.FBK.zip, and bkp() lists
        // the single-digit hours used here in run order.
        const QString zip = dir_ + QStringLiteral("/BKP/X_1_2_2026__%1_0_0.FBK.zip").arg(hora);
        t::writeFile(zip, QStringLiteral("zip"));
        // Every run falls on 1 Feb 2026, and the end passed is one minute after the start, which
        // is why the pruning test reads back 5:01 as the last verified time.
        const QDateTime quando(QDate(2026, 2, 1), QTime(hora, 0));
        // Every run is recorded for system code 7, and local says whether its archive counts as
        // kept locally.
        RegistraExecucao(settings_, 7, QStringLiteral("X"), bom(zip, tentouEnviar, enviado), quando,
                         local, quando.addSecs(60), [this](const QString& l) { log_ << l; });
        return zip;
    }
    QStringList bkp() const {
        // Only files, sorted by name, so the comparisons with expected lists do not depend on
        // directory order.
        return QDir(dir_ + QStringLiteral("/BKP")).entryList(QDir::Files, QDir::Name);
    }

    QString dir_;
    AgentSettings settings_;
    QStringList log_;
};

} // namespace

// A default ResultadoBackup never reached the database and is unreachable. Reaching it with
// corrompido set gives corrupt, and reaching it with nothing restored gives failed. A good run is
// verified when no upload was tried or the upload succeeded, and upload_failed when it was tried
// and not sent.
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
    // An uploaded run that is not yet reported is report_pending, and setting relatorioPerdido on
    // it turns it into report_lost instead.
    ResultadoBackup pendente = bom(QStringLiteral("a"), true, true);
    pendente.reportado = false;
    EXPECT_EQ(ResultadoDaExecucao(pendente), QStringLiteral("report_pending"));
    ResultadoBackup perdido = pendente;
    perdido.relatorioPerdido = true;
    EXPECT_EQ(ResultadoDaExecucao(perdido), QStringLiteral("report_lost"));
}

TEST_F(EstadoBackupsTest, KeepsTheNewestAndRemovesOnlyWhatWasUploaded) {
    // Only one archive is kept, so each run may remove older kept archives, but only those
    // recorded as uploaded.
    settings_.manterBackupsLocais = 1;
    roda(1, true, true);
    const QString naoEnviado = roda(2, true, false);
    roda(3, true, true);
    // 1 went at the run of 2 (uploaded); 2 stays (not uploaded).
    EXPECT_EQ(bkp(), (QStringList{QStringLiteral("X_1_2_2026__2_0_0.FBK.zip"),
                                  QStringLiteral("X_1_2_2026__3_0_0.FBK.zip")}));
    // The notice that run 2's archive was kept because it was not uploaded is the last line logged
    // by run 3.
    EXPECT_TRUE(log_.last().startsWith(QStringLiteral("Backup antigo mantido (não foi enviado)")));

    // Resent: the next run may remove it.
    MarcaEnviado(settings_, naoEnviado);
    // With run 2's archive now marked uploaded, run 4 removes it together with run 3's and leaves
    // only its own.
    roda(4, true, true);
    EXPECT_EQ(bkp(), QStringList{QStringLiteral("X_1_2_2026__4_0_0.FBK.zip")});

    // A run whose archive is not kept locally removes nothing.
    roda(5, true, true, false);
    EXPECT_TRUE(bkp().contains(QStringLiteral("X_1_2_2026__4_0_0.FBK.zip")));

    QString erro;
    // Reading the state back, system 7 holds run 5's outcome, run 5's end at 5:01 as the last
    // verified time, and the three-byte size from bom.
    const auto e = EstadoBackups::carrega(EstadoBackups::caminho(settings_), &erro);
    ASSERT_TRUE(e);
    const EstadoSistema& s = e->sistemas.at(7);
    EXPECT_EQ(s.resultado, QStringLiteral("verified"));
    EXPECT_EQ(s.ultimoVerificado, QDateTime(QDate(2026, 2, 1), QTime(5, 1)));
    EXPECT_EQ(s.tamanho, 3);
}

// A state file that names other files: nothing but a kept archive's name is ever removed.
TEST_F(EstadoBackupsTest, OnlyArchiveNamesAreEverRemoved) {
    // The state file records a non-archive file in the BKP folder as an uploaded kept archive
    // dated 2000, so it is the oldest uploaded entry and the first candidate for pruning.
    const QString alheio = dir_ + QStringLiteral("/BKP/importante.txt");
    t::writeFile(alheio, QStringLiteral("x"));
    t::writeFile(EstadoBackups::caminho(settings_),
                 QStringLiteral("{\"versao\":1,\"sistemas\":[{\"codigo\":7,\"mantidos\":[{"
                                "\"arquivo\":\"%1\",\"quando\":\"2000-01-01T00:00:00Z\","
                                "\"enviado\":true}]}]}")
                     .arg(alheio));
    settings_.manterBackupsLocais = 1;
    // A run with a limit of one still has to leave that file in place.
    roda(1, false, false);
    EXPECT_TRUE(QFile::exists(alheio));
}

// Loading a missing state file fails with no message, while loading one that is not JSON fails
// with a message naming the file. The next run then rewrites the file so that it loads again.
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
    // The user read and write bits are masked off, and what remains must be only owner read and
    // write, so group and others get nothing.
    EXPECT_EQ(QFileInfo(arquivo).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner);
    // The program log tells that the unreadable state file will be redone.
    EXPECT_TRUE(t::readFile(ProgramLog::filePath()).contains(QStringLiteral("será refeito")));
}

// ---- The verdict of `status` --------------------------------------------------------------

namespace {

// Moments three hours behind UTC: they read back with that offset.
QDateTime as(int dia, int hora) {
    return QDateTime(QDate(2026, 2, dia), QTime(hora, 0), Qt::OffsetFromUTC, -3 * 3600);
}

// System 3's record: its last run ended at `fim`, verified at `verificado` (none: invalid).
EstadoSistema gestao(const QDateTime& fim, const QString& resultado, const QDateTime& verificado,
                     bool envioLigado, bool enviado, bool reportado) {
    EstadoSistema e;
    e.codigo = 3;
    e.sistema = QStringLiteral("GESTÃO");
    e.ultimaExecucao = fim;
    e.resultado = resultado;
    // The archive is stored with its folder, and the text verdict shows only the file name while
    // the JSON shows the whole path.
    e.arquivo = QStringLiteral("/bancos/BKP/GESTAO_1.FBK.zip");
    e.tamanho = 1234;
    e.envioLigado = envioLigado;
    e.enviado = enviado;
    e.reportado = reportado;
    e.ultimoVerificado = verificado;
    return e;
}

// Builds a state from the selected (code, name) pairs and the per-system records, keyed by each
// record's own code.
EstadoBackups com(std::vector<std::pair<int, QString>> selecionados,
                  std::vector<EstadoSistema> sistemas) {
    EstadoBackups e;
    e.selecionados = std::move(selecionados);
    for (EstadoSistema& s : sistemas) {
        // The code is copied into a local before s is moved, so the key does not depend on the
        // order in which emplace builds its pair.
        const int codigo = s.codigo;
        e.sistemas.emplace(codigo, std::move(s));
    }
    return e;
}

} // namespace

// Each case runs AvaliaBackups at 12:00 on 2 Feb with a 26 h limit and checks the verdict, the
// failure message, the exact text and the JSON.
TEST(StatusBackups, TheVerdictAndItsLinesForEachCase) {
    const QDateTime agora = as(2, 12);
    const std::pair<int, QString> selecionado{3, QStringLiteral("GESTÃO")};
    // This closing line is appended to the text whenever some system fails, and it repeats the 26
    // h limit.
    const QString fecho = QStringLiteral("Há sistema sem backup verificado nas últimas 26 h.\n");
    // In the upload_failed case the last run ended at 10:00, but the last verification was at
    // 06:00 the day before. That is 30 h before 12:00, past the limit, so the system fails even
    // though it ran two hours ago. When no selection was ever loaded, the systems that ran are
    // judged instead.
    const struct {
        const char* nome;
        std::optional<EstadoBackups> estado;
        bool ok;
        QString falha;
        QString texto;
    } casos[] = {
        {"no state file", std::nullopt, false, QStringLiteral("sem estado"), QString()},
        {"no system selected nor run", com({}, {}), false,
         QStringLiteral("nenhum sistema selecionado para backup"), QString()},
        {"recent, upload off",
         com({selecionado},
             {gestao(as(2, 10), QStringLiteral("verified"), as(2, 10), false, false, false)}),
         true, QString(),
         QStringLiteral("OK    GESTÃO (3): último backup 2026-02-02T10:00:00-03:00, verified, "
                        "GESTAO_1.FBK.zip (1234 bytes), enviado: envio desligado, registrado: -; "
                        "último backup verificado: há 2.0 h\n")},
        {"recent, upload on, report pending",
         com({selecionado},
             {gestao(as(2, 10), QStringLiteral("report_pending"), as(2, 10), true, true, false)}),
         true, QString(),
         QStringLiteral("OK    GESTÃO (3): último backup 2026-02-02T10:00:00-03:00, "
                        "report_pending, GESTAO_1.FBK.zip (1234 bytes), enviado: sim, "
                        "registrado: não; último backup verificado: há 2.0 h\n")},
        {"verified 30 h ago, the last run's upload failed",
         com({selecionado},
             {gestao(as(2, 10), QStringLiteral("upload_failed"), as(1, 6), true, false, false)}),
         false, QString(),
         QStringLiteral("FALHA GESTÃO (3): último backup 2026-02-02T10:00:00-03:00, "
                        "upload_failed, GESTAO_1.FBK.zip (1234 bytes), enviado: não, "
                        "registrado: não; último backup verificado: há 30.0 h\n") +
             fecho},
        {"selected but never run", com({{4, QStringLiteral("FOLHA")}}, {}), false, QString(),
         QStringLiteral("FALHA FOLHA (4): nenhum backup registrado; último backup verificado: "
                        "nenhum\n") +
             fecho},
        {"list never loaded: the systems that ran",
         com({},
             {gestao(as(2, 10), QStringLiteral("unreachable"), QDateTime(), false, false, false)}),
         false, QString(),
         QStringLiteral("FALHA GESTÃO (3): último backup 2026-02-02T10:00:00-03:00, unreachable, "
                        "GESTAO_1.FBK.zip (1234 bytes), enviado: envio desligado, registrado: -; "
                        "último backup verificado: nenhum\n") +
             fecho},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // The message passed is used as the failure whenever there is no state at all.
        const StatusBackups s = AvaliaBackups(c.estado, QStringLiteral("sem estado"), 26, agora);
        EXPECT_EQ(s.ok, c.ok);
        EXPECT_EQ(s.falha, c.falha);
        EXPECT_EQ(s.texto.toStdString(), c.texto.toStdString());
        EXPECT_EQ(s.json.value(QStringLiteral("ok")).toBool(), c.ok);
        EXPECT_EQ(s.json.value(QStringLiteral("max_age_hours")).toInt(), 26);
        // A failure is carried in the JSON under error, and no systems are listed.
        if (!c.falha.isEmpty()) {
            EXPECT_EQ(s.json.value(QStringLiteral("error")).toString(), c.falha);
            EXPECT_TRUE(s.json.value(QStringLiteral("systems")).toArray().isEmpty());
        }
    }
}

// The limit is inclusive, and the age counts to the second.
TEST(StatusBackups, ABackupExactlyAtTheLimitIsStillGood) {
    const QDateTime agora = as(2, 12);
    // 26 h is 93600 s, so a verification 93600 s old passes and one 93601 s old fails.
    for (const auto& [verificado, ok] : {std::pair{agora.addSecs(-26 * 3600), true},
                                         std::pair{agora.addSecs(-26 * 3600 - 1), false}}) {
        const EstadoBackups e =
            com({{3, QStringLiteral("GESTÃO")}},
                {gestao(verificado, QStringLiteral("verified"), verificado, false, false, false)});
        EXPECT_EQ(AvaliaBackups(e, QString(), 26, agora).ok, ok)
            << verificado.toString().toStdString();
    }
}

// System 3 was verified at 09:00, three hours before 12:00, so its age is 3. System 4 is selected
// with no record, so each of its missing fields is null, its upload flags are false and the
// overall ok is false.
TEST(StatusBackups, TheJsonDocumentNamesEveryFieldAndNullsWhatIsMissing) {
    const EstadoBackups e =
        com({{3, QStringLiteral("GESTÃO")}, {4, QStringLiteral("FOLHA")}},
            {gestao(as(2, 10), QStringLiteral("verified"), as(2, 9), true, true, true)});
    const StatusBackups s = AvaliaBackups(e, QString(), 26, as(2, 12));
    const QJsonValue nulo(QJsonValue::Null);
    const QJsonObject esperado{
        {QStringLiteral("ok"), false},
        {QStringLiteral("max_age_hours"), 26},
        {QStringLiteral("checked_at"), QStringLiteral("2026-02-02T12:00:00-03:00")},
        {QStringLiteral("systems"),
         QJsonArray{
             QJsonObject{
                 {QStringLiteral("code"), 3},
                 {QStringLiteral("system"), QStringLiteral("GESTÃO")},
                 {QStringLiteral("ok"), true},
                 {QStringLiteral("last_run"), QStringLiteral("2026-02-02T10:00:00-03:00")},
                 {QStringLiteral("outcome"), QStringLiteral("verified")},
                 {QStringLiteral("archive"), QStringLiteral("/bancos/BKP/GESTAO_1.FBK.zip")},
                 {QStringLiteral("size"), 1234},
                 {QStringLiteral("upload_on"), true},
                 {QStringLiteral("uploaded"), true},
                 {QStringLiteral("reported"), true},
                 {QStringLiteral("last_verified"), QStringLiteral("2026-02-02T09:00:00-03:00")},
                 {QStringLiteral("last_verified_age_hours"), 3}},
             QJsonObject{{QStringLiteral("code"), 4},
                         {QStringLiteral("system"), QStringLiteral("FOLHA")},
                         {QStringLiteral("ok"), false},
                         {QStringLiteral("last_run"), nulo},
                         {QStringLiteral("outcome"), nulo},
                         {QStringLiteral("archive"), nulo},
                         {QStringLiteral("size"), nulo},
                         {QStringLiteral("upload_on"), false},
                         {QStringLiteral("uploaded"), false},
                         {QStringLiteral("reported"), false},
                         {QStringLiteral("last_verified"), nulo},
                         {QStringLiteral("last_verified_age_hours"), nulo}}}}};
    // On failure the whole JSON document is printed so the differing field can be seen.
    EXPECT_EQ(s.json, esperado) << QJsonDocument(s.json).toJson().toStdString();
}

// A warning (an update of the configuration database that did not complete) is told in
// both forms and changes no verdict, also when there is nothing to judge.
TEST(StatusBackups, AWarningIsToldWithoutChangingTheVerdict) {
    const EstadoBackups e =
        com({{3, QStringLiteral("GESTÃO")}},
            {gestao(as(2, 10), QStringLiteral("verified"), as(2, 9), false, false, false)});
    // The test runs once with a record and once with no state, so warnings are also appended to a
    // failure verdict.
    for (const std::optional<EstadoBackups>& estado :
         {std::optional<EstadoBackups>(e), std::optional<EstadoBackups>()}) {
        StatusBackups s = AvaliaBackups(estado, QStringLiteral("sem estado"), 26, as(2, 12));
        // A copy taken before the warnings shows that they only add to the verdict.
        const StatusBackups antes = s;
        AcrescentaAviso(s, QStringLiteral("primeiro"));
        AcrescentaAviso(s, QStringLiteral("segundo"));
        EXPECT_EQ(s.ok, antes.ok);
        EXPECT_EQ(s.falha, antes.falha);
        EXPECT_EQ(s.texto, antes.texto + QStringLiteral("AVISO primeiro\nAVISO segundo\n"));
        // Apart from the warnings array, the JSON is unchanged.
        QJsonObject semAvisos = s.json;
        semAvisos.remove(QStringLiteral("warnings"));
        EXPECT_EQ(semAvisos, antes.json);
        EXPECT_EQ(s.json.value(QStringLiteral("warnings")).toArray(),
                  (QJsonArray{QStringLiteral("primeiro"), QStringLiteral("segundo")}));
    }
}

// With no state file the failure says no backup was recorded and names the path. With a non-JSON
// file it names the path with other wording. Once a run has written the file, evaluating at 2:00,
// 59 minutes after that run ended, passes.
TEST_F(EstadoBackupsTest, AStateFileThatIsMissingOrNotOneIsNamedInTheVerdict) {
    const QString arquivo = EstadoBackups::caminho(settings_);
    StatusBackups s = AvaliaArquivoDeEstado(arquivo, 26, QDateTime::currentDateTime());
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.falha, QStringLiteral("nenhum backup registrado: %1 não existe (nenhum backup "
                                      "foi feito por esta versão do agente)")
                           .arg(arquivo));

    t::writeFile(arquivo, QStringLiteral("não é json"));
    s = AvaliaArquivoDeEstado(arquivo, 26, QDateTime::currentDateTime());
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.falha.contains(arquivo)) << s.falha.toStdString();
    EXPECT_FALSE(s.falha.startsWith(QStringLiteral("nenhum backup registrado")));

    roda(1, false, false);
    s = AvaliaArquivoDeEstado(arquivo, 26, QDateTime(QDate(2026, 2, 1), QTime(2, 0)));
    EXPECT_TRUE(s.ok) << s.texto.toStdString() << s.falha.toStdString();
}
