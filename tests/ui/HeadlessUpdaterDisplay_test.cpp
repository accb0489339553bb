// The updater's display without a desktop: progress lines at most once a second (the end
// always), the error dialog's answer "&Fechar".

#include "common/Clock.h"
#include "ui/HeadlessUpdaterDisplay.h"

#include <gtest/gtest.h>

using backupov::ExibicaoSemJanela;
using backupov::RelogioFixo;

TEST(ExibicaoSemJanelaTest, ProgressLinesAtMostOnceASecondAndTheEndAlways) {
    // The fixed clock is created before the display and stands for time: until the test advances
    // it, every progress call happens in the same instant.
    RelogioFixo relogio;
    ExibicaoSemJanela x;
    testing::internal::CaptureStdout();
    x.tempoDecorrido(QStringLiteral("Tempo Decorrido: 00:00:01"));
    // Percents 1 to 50 arrive in the same instant as the printed 0%, so none of them reaches the
    // output.
    for (int p = 0; p <= 50; ++p) {
        x.progresso(p);
    }
    // At 999, the throttle keeps 59 out. One more makes the full second, so 60 prints. 61 then
    // falls in the new second and is held back, while 100, the end, prints anyway.
    relogio.avanca(999);
    x.progresso(59);
    relogio.avanca(1);
    x.progresso(60);
    x.progresso(61);
    x.progresso(100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Atualizando: 0% Tempo Decorrido: 00:00:01\n"
                   "Atualizando: 60% Tempo Decorrido: 00:00:01\n"
                   "Atualizando: 100% Tempo Decorrido: 00:00:01\n");
}

TEST(ExibicaoSemJanelaTest, TheErrorDialogStopsTheRun) {
    ExibicaoSemJanela x;
    testing::internal::CaptureStderr();
    // A false answer from the error dialog tells the caller to stop the run. Stderr is captured so
    // the message text stays out of the test output.
    EXPECT_FALSE(x.telaErroAtualizacao(QStringLiteral("O Banco de Dados não foi Atualizado!")));
    testing::internal::GetCapturedStderr();
}
