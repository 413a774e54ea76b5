// Kernel tables. Each hot-path family (the IDCT, prediction, colour conversion) lists its
// implementations with the CPU features each one needs, the plain reference kernels first;
// the family's register function, called once at start-up, takes the last entry this CPU can
// run. A faster form is a file of its own and one more entry in its family's table.
// SKPLAY_KERNELS in the environment caps the choice: "plain" keeps every family on its plain
// kernels, "sse2" on nothing faster than SSE2 (to compare the sets on whole streams);
// SKPLAY_PLAIN_KERNELS=1 is the same as SKPLAY_KERNELS=plain.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

// Whether this is an x86 machine, for which the tree has SSE2 and AVX2 kernels (files named
// *_sse2.cpp and *_avx2.cpp, built on x86 only).
#if defined(__x86_64__) || defined(__i386__)
#define KERNELS_X86 1
#else
#define KERNELS_X86 0
#endif

// The instruction set a kernel file is compiled for, from KERNELS_TARGET_BEGIN("avx2") after
// its other headers to KERNELS_TARGET_END at its end: gcc's target pragma, or clang's
// attribute pragma (clang has no target pragma).
#define KERNELS_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define KERNELS_TARGET_BEGIN(isa) KERNELS_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KERNELS_TARGET_END KERNELS_PRAGMA(clang attribute pop)
#else
#define KERNELS_TARGET_BEGIN(isa) KERNELS_PRAGMA(GCC target(isa))
#define KERNELS_TARGET_END
#endif

// Features a kernel may need.
enum cpu_feature : uint32_t { CPU_SSE2 = 1u << 0, CPU_AVX2 = 1u << 1 };

// The features SKPLAY_KERNELS and SKPLAY_PLAIN_KERNELS leave to the kernels: all of them when
// neither says otherwise.
inline uint32_t allowed_kernel_features()
{
    const char *plain = getenv("SKPLAY_PLAIN_KERNELS");
    if (plain && strcmp(plain, "1") == 0)
        return 0;
    const char *cap = getenv("SKPLAY_KERNELS");
    if (cap && strcmp(cap, "plain") == 0)
        return 0;
    if (cap && strcmp(cap, "sse2") == 0)
        return CPU_SSE2;
    return ~0u;
}

// The features of this CPU that kernels may use.
inline uint32_t cpu_kernel_features()
{
    uint32_t features = 0;
#if KERNELS_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
        features |= CPU_SSE2;
    if (__builtin_cpu_supports("avx2"))
        features |= CPU_AVX2;
#endif
    return features & allowed_kernel_features();
}

// One implementation of a family: its name in traces and tests, the features it needs, its
// operations.
template <class Ops> struct kernel_entry {
    const char *name;
    uint32_t needs; // cpu_feature bits
    const Ops *ops;
};

// The last entry whose needs the features cover; entry 0 (the plain kernels, which need
// nothing) when no other does.
template <class Ops> const kernel_entry<Ops> &kernel_select(std::span<const kernel_entry<Ops>> table, uint32_t features)
{
    const kernel_entry<Ops> *chosen = &table[0];
    for (const kernel_entry<Ops> &e : table)
        if ((e.needs & features) == e.needs)
            chosen = &e;
    return *chosen;
}

// A family's register function: the operations of the entry chosen for this CPU, into ops.
template <class Ops> void kernel_register(Ops *ops, std::span<const kernel_entry<Ops>> table)
{
    *ops = *kernel_select(table, cpu_kernel_features()).ops;
}
