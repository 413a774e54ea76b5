// The choice of kernels: the last implementation the CPU's features cover, the plain one
// when none other is covered or when SKPLAY_PLAIN_KERNELS=1 or SKPLAY_KERNELS=plain asks for
// it, nothing beyond SSE2 under SKPLAY_KERNELS=sse2.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/kernels.h"

namespace {

struct ops {
    int id;
};
constexpr ops Plain{0}, Sse2{1}, Avx2{2};
constexpr kernel_entry<ops> Table[] = {
    {"plain", 0, &Plain},
    {"sse2", CPU_SSE2, &Sse2},
    {"avx2", CPU_SSE2 | CPU_AVX2, &Avx2},
};

TEST(KernelSelect, TakesTheLastEntryWhoseFeaturesTheCpuHas)
{
    const struct {
        uint32_t features;
        int expected;
    } cases[] = {
        {0, 0}, {CPU_SSE2, 1}, {CPU_SSE2 | CPU_AVX2, 2}, {CPU_AVX2, 0}, {~0u, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kernel_select<ops>(Table, c.features).ops->id, c.expected) << "features " << c.features;
}

TEST(KernelSelect, APlainOnlyTableAlwaysGivesThePlainKernels)
{
    EXPECT_EQ(kernel_select<ops>(std::span(Table, 1), ~0u).ops, &Plain);
}

TEST(KernelFeatures, PlainKernelsVariableLeavesNoFeatures)
{
    setenv("SKPLAY_PLAIN_KERNELS", "1", 1);
    EXPECT_EQ(cpu_kernel_features(), 0u);
    setenv("SKPLAY_PLAIN_KERNELS", "0", 1);
    uint32_t features = cpu_kernel_features();
    unsetenv("SKPLAY_PLAIN_KERNELS");
    EXPECT_EQ(features, cpu_kernel_features());
#if defined(__x86_64__)
    EXPECT_TRUE(features & CPU_SSE2); // every x86-64 processor has SSE2
#endif
}

TEST(KernelFeatures, KernelsVariableCapsTheFeatures)
{
    const uint32_t all = cpu_kernel_features();
    const struct {
        const char *value;
        uint32_t features;
    } cases[] = {{"plain", 0}, {"sse2", all & CPU_SSE2}, {"avx2", all}, {"", all}};
    for (const auto &c : cases) {
        setenv("SKPLAY_KERNELS", c.value, 1);
        EXPECT_EQ(cpu_kernel_features(), c.features) << "SKPLAY_KERNELS=" << c.value;
    }
    unsetenv("SKPLAY_KERNELS");
}

} // namespace
