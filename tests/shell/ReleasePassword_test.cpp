/*
 * Tests the release-password check that reads its password from a loaded library. For a library
 * that works, the password it gives for today is the only typed answer PedeSenha accepts. A
 * library that gives no password accepts nothing, a missing library runs the end callback and
 * shows one message, and SenhaConfere answers exact equality in both argument orders. The Operador
 * double returns a preset answer and keeps every prompt and message, so the cases run without a
 * screen.
 */
#include "platform/ReleasePasswordLibrary.h"
#include "shell/ReleasePassword.h"
#include "ui/HeadlessUi.h"

#include <gtest/gtest.h>

using namespace backupov;

namespace {

// An operator who types a given answer (or cancels) and whose messages are kept.
class Operador : public HeadlessUi {
public:
    // Keeps each prompt as "title|question" so the test can check the exact wording, then returns
    // resposta as set; std::nullopt stands for a cancelled prompt.
    std::optional<QString> pedeSenha(const QString& titulo, const QString& pergunta) override {
        perguntas << titulo + QLatin1Char('|') + pergunta;
        return resposta;
    }
    void mensagem(const QString&, const QString& texto, Icone) override { mensagens << texto; }
    std::optional<QString> resposta;
    QStringList perguntas;
    QStringList mensagens;
};

// Builds the path of a test library from the compile-time TEKAL_DOUBLE_DIR, for example
// TEKAL_DOUBLE_DIR + "/libTekalBKP.so".
QString library(const char* name) {
    return QStringLiteral(TEKAL_DOUBLE_DIR "/") + QString::fromLatin1(name);
}

} // namespace

TEST(ReleasePassword, TodaysPasswordOpensAndNothingElseDoes) {
    Operador ui;
    bool ended = false;
    // The third argument is the end callback; `ended` records whether it ran, which only the
    // missing-library test expects.
    UCalc_Tekal tekal(library("libTekalBKP.so"), ui, [&] { ended = true; });
    // The expected password is read from the library for the current date, since no fixed text
    // could stay right from day to day.
    const QString today = tekal.SenhaLiberacao(QDate::currentDate());
    ASSERT_FALSE(today.isEmpty());
    EXPECT_TRUE(tekal.sonda());

    // The lower-case copy is expected to pass only when lowering changes nothing, so the case
    // holds for any password. A trailing space, an empty string and a cancel must all fail.
    const struct {
        std::optional<QString> typed;
        bool accepted;
    } cases[] = {{today, true},
                 {today.toLower(), today == today.toLower()},
                 {today + QLatin1Char(' '), false},
                 {QString(), false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        ui.resposta = c.typed;
        EXPECT_EQ(tekal.PedeSenha(), c.accepted)
            << (c.typed ? c.typed->toStdString() : "(cancelled)");
    }
    // Only the first prompt is checked, with title and question joined by '|'.
    EXPECT_EQ(ui.perguntas.first(), QStringLiteral("Senha de Liberação|Digite aqui a Senha Tekal"));
    EXPECT_FALSE(ended);
}

TEST(ReleasePassword, ALibraryWithoutAnAnswerAcceptsNoPasswordNotEvenAnEmptyOne) {
    // Both libraries are expected to give an empty password for today.
    for (const char* name : {"libTekalBKP-nofunc.so", "libTekalBKP-empty.so"}) {
        Operador ui;
        bool ended = false;
        UCalc_Tekal tekal(library(name), ui, [&] { ended = true; });
        EXPECT_TRUE(tekal.SenhaLiberacao(QDate::currentDate()).isEmpty()) << name;
        // An empty typed answer must not match an empty password, so "nothing from the library"
        // never opens.
        for (const QString& typed : {QString(), QStringLiteral("qualquer")}) {
            ui.resposta = typed;
            EXPECT_FALSE(tekal.PedeSenha()) << name;
        }
        EXPECT_FALSE(ended) << name;
    }
}

TEST(ReleasePassword, AMissingLibraryEndsTheProgramWithItsMessage) {
    Operador ui;
    bool ended = false;
    UCalc_Tekal tekal(library("nao-existe.so"), ui, [&] { ended = true; });
    // With no library, sonda fails, the end callback runs and exactly one message with the
    // not-found text is shown.
    EXPECT_FALSE(tekal.sonda());
    EXPECT_TRUE(ended);
    EXPECT_EQ(ui.mensagens, QStringList{QStringLiteral("A Tekal.dll não foi encontrada!")});
}

// The comparison visits the whole text whatever it holds; what it answers is exact
// equality, and a shorter text padded with zeros does not pass for a longer one.
TEST(ReleasePassword, SenhaConfereIsExactEquality) {
    const struct {
        QString digitada;
        QString senha;
        bool confere;
    } casos[] = {
        {QStringLiteral("Ab3x9"), QStringLiteral("Ab3x9"), true},
        {QStringLiteral("ab3x9"), QStringLiteral("Ab3x9"), false},
        {QStringLiteral("Ab3x"), QStringLiteral("Ab3x9"), false},
        {QStringLiteral("Ab3x9 "), QStringLiteral("Ab3x9"), false},
        {QStringLiteral("Ab3x9") + QChar(u'\0'), QStringLiteral("Ab3x9"), false},
        {QStringLiteral("Ab3x8"), QStringLiteral("Ab3x9"), false},
        {QStringLiteral("ção"), QStringLiteral("ção"), true},
        {QStringLiteral("çao"), QStringLiteral("ção"), false},
        {QString(), QStringLiteral("x"), false},
    };
    // Each pair is checked both ways round. For example "Ab3x" against "Ab3x9" is false as either
    // argument, and "Ab3x9" followed by a NUL (length 6) does not equal "Ab3x9" (length 5).
    for (const auto& c : casos) {
        EXPECT_EQ(SenhaConfere(c.digitada, c.senha), c.confere)
            << c.digitada.toStdString() << " / " << c.senha.toStdString();
        EXPECT_EQ(SenhaConfere(c.senha, c.digitada), c.confere);
    }
}
