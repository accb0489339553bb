// The run-state guard: a flag set for a scope is clear again however the scope ends, and
// the "if free" form never takes (or clears) a flag somebody else holds.

#include "common/RunState.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace backupov;

TEST(FlagLigada, SetsTheFlagForTheScopeAndClearsItEvenWhenAnErrorLeaves) {
    Flag flag;
    {
        const FlagLigada guarda(flag);
        EXPECT_TRUE(flag.ligada());
    }
    EXPECT_FALSE(flag.ligada());
    try {
        const FlagLigada guarda(flag);
        throw std::runtime_error("falhou");
    } catch (const std::runtime_error&) {
        EXPECT_FALSE(flag.ligada());
    }
}

TEST(FlagLigada, TheIfFreeFormFailsOnAHeldFlagAndLeavesItToItsHolder) {
    Flag flag;
    FlagLigada primeira(flag, FlagLigada::seLivre);
    ASSERT_TRUE(primeira.obtida());
    {
        const FlagLigada segunda(flag, FlagLigada::seLivre);
        EXPECT_FALSE(segunda);
    }
    // The failed guard's end did not clear the holder's flag.
    EXPECT_TRUE(flag.ligada());
    primeira.libera();
    EXPECT_FALSE(flag.ligada());
    EXPECT_FALSE(primeira.obtida());
    const FlagLigada terceira(flag, FlagLigada::seLivre);
    EXPECT_TRUE(terceira.obtida());
}

TEST(FlagLigada, AnEarlyReleaseLeavesNothingForTheEnd) {
    Flag flag;
    {
        FlagLigada guarda(flag);
        guarda.libera();
        EXPECT_FALSE(flag.ligada());
        // Set again meanwhile by someone else (the report setting the backup flag anew):
        // the released guard's end does not touch it.
        flag.liga();
    }
    EXPECT_TRUE(flag.ligada());
}
