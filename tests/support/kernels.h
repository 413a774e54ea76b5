// Running a test once for every implementation of a kernel family that this machine's CPU can
// run, and naming the test instances after them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "runtime/kernels.h"

// The entries of a family's table the CPU can run, plain first.
template <class Ops> std::vector<kernel_entry<Ops>> supported_kernels(std::span<const kernel_entry<Ops>> table)
{
    std::vector<kernel_entry<Ops>> sets;
    const uint32_t features = cpu_kernel_features();
    for (const kernel_entry<Ops> &e : table)
        if ((e.needs & features) == e.needs)
            sets.push_back(e);
    return sets;
}

// Names the test instance after the entry ("plain", "sse2", "avx2").
struct kernel_set_name {
    template <class Ops> std::string operator()(const testing::TestParamInfo<kernel_entry<Ops>> &info) const
    {
        return info.param.name;
    }
};

// Shown in test failures by its name.
template <class Ops> void PrintTo(const kernel_entry<Ops> &e, std::ostream *os)
{
    *os << e.name;
}
