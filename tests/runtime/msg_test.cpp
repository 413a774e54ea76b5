#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "skplay/msg.h"

TEST(StatusText, KnownCodesAndGroups)
{
    EXPECT_STREQ(msg_error_string(0), "unknown error 0");
    EXPECT_STREQ(msg_error_string(ENOENT), strerror(ENOENT));
    EXPECT_STREQ(msg_error_string(-100), "not enough memory");
}
