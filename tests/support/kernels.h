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

// The SKPLAY_KERNELS values that give whole programs each faster set this CPU runs ("sse2",
// "avx2"), to compare their output with SKPLAY_KERNELS=plain's.
inline std::vector<std::string> fast_kernel_choices()
{
    std::vector<std::string> choices;
    const uint32_t features = cpu_kernel_features();
    if (features & CPU_SSE2)
        choices.push_back("sse2");
    if ((features & (CPU_SSE2 | CPU_AVX2)) == (CPU_SSE2 | CPU_AVX2))
        choices.push_back("avx2");
    return choices;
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
