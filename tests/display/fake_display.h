// The display services of a test with the stand-in handler as the built-in one (id 255); the
// test's parameter says whether there is a display thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "display/voh_x.h"
#include "display_z.h"
#include "fake_voh.h"

class FakeDisplay : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<display_z> dz;
    Z *z = nullptr;

    void SetUp() override
    {
        fake_reset();
        disp_builtin_voh_register = fake_voh_register;
        dz = std::make_unique<display_z>(GetParam());
        z = dz->z;
    }
    void TearDown() override
    {
        dz.reset();
        disp_builtin_voh_register = VOH_register_x;
    }
};

// The one thread every recorded handler call ran on: the display thread when there is one,
// else the test's own; -1 when the calls ran on more than one.
inline int fake_calls_thread()
{
    int tid = -1;
    for (const auto &c : fake_calls()) {
        if (tid != -1 && c.tid != tid)
            return -1;
        tid = c.tid;
    }
    return tid;
}

inline std::string display_mode_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "DisplayThread" : "NoDisplayThread";
}
