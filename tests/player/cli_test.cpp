#include <gtest/gtest.h>

#include "support/process.h"

TEST(Cli, HelpExitsWithOne)
{
    auto r = run_program({build_program("skplay"), "-h"});
    EXPECT_EQ(r.exit_code, 1);
}
