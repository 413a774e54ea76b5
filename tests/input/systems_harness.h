// The systems demultiplexer in the test process: the parser driven from memory, and checks of
// its pools.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "input/systems.h"
#include "player/context.h"
#include "support/systems_input.h"

// Every piece and descriptor free once the parser has passed the end.
inline void expect_pools_full(Z *z)
{
    EXPECT_EQ(z->spl_free.count, SPL_PACKET_COUNT);
    EXPECT_EQ(z->parser_sib_free.count, PARSER_SIB_COUNT);
    EXPECT_EQ(z->parser_sib_used.count, 0u);
    EXPECT_EQ(z->parser_sib_current, nullptr);
}

// Payloads that hold no 00 00 01, so a packet passed over is scanned through without a find.
inline std::string payload(size_t n, uint8_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(0x10 + (seed + i * 7) % 0xe0);
    return s;
}

inline std::string fixture(const std::string &name)
{
    return std::string(SK_FIXTURE_DIR) + "/" + name;
}
