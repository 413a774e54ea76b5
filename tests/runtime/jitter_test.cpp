// The jitter estimator against a reference that recomputes the window's mean.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numeric>
#include <random>

#include "runtime/jitter.h"
#include "skplay/msg.h"

namespace {

// The estimate by definition: the newest value while the window fills, then the mean
// of the last n values; a value too far from that starts a new window.
struct reference {
    size_t n;
    double threshold;
    std::deque<double> window;
    double estimate = 0;
    int restarts = 0;

    void add(double v)
    {
        if (window.size() == n) {
            window.pop_front();
            window.push_back(v);
            estimate = std::accumulate(window.begin(), window.end(), 0.0) / double(n);
        } else {
            window.push_back(v);
            estimate = v;
        }
    }
    double registered(double v)
    {
        add(v);
        if (std::fabs(v - estimate) > threshold) {
            restarts++;
            window.clear();
            add(v);
        }
        return estimate;
    }
};

TEST(Jitter, MatchesTheWindowMeanOverLongRandomSeries)
{
    std::mt19937 rng(3);
    const uint32_t sizes[] = {1, 2, 5, 20, 33};
    for (uint32_t n : sizes) {
        const double threshold = n == 20 ? 0.2 : 0.05 + (rng() % 100) / 100.0;
        jit j{};
        ASSERT_EQ(jit_init(&j, n, threshold), 0);
        reference ref{n, threshold, {}};
        std::uniform_real_distribution<double> noise(-0.6 * threshold, 0.6 * threshold);
        double level = 1000.0 * (rng() % 7);
        int jumps = 0;
        for (int k = 0; k < 40000; k++) {
            if (rng() % 400 == 0) {
                level += (rng() % 2 ? 1 : -1) * threshold * (4 + rng() % 50);
                jumps++;
            }
            double v = level + noise(rng) * (rng() % 50 == 0 ? 2.5 : 1.0);
            double got = jit_register_value(&j, v);
            double want = ref.registered(v);
            ASSERT_NEAR(got, want, 1e-9 * (1 + std::fabs(want))) << "n " << n << " value " << k;
            ASSERT_EQ(j.count, ref.window.size());
        }
        // The series restarted the window (a window of one never restarts).
        EXPECT_GT(jumps, 50);
        if (n > 1) {
            EXPECT_GT(ref.restarts, jumps / 2) << n;
        }
        jit_free(&j);
        EXPECT_EQ(j.ring, nullptr);
        jit_free(&j);
    }
}

TEST(Jitter, EdgeCasesOfTheWindow)
{
    jit j{};
    ASSERT_EQ(jit_init(&j, 20, 0.2), 0);
    EXPECT_EQ(j.n, 20u);
    EXPECT_DOUBLE_EQ(j.inverse_n, 0.05);
    for (int k = 0; k < 20; k++)
        EXPECT_DOUBLE_EQ(jit_register_value(&j, 1.0), 1.0);
    EXPECT_NEAR(jit_register_value(&j, 1.1), 1.005, 1e-12);

    jit_reset(&j);
    for (int k = 0; k < 20; k++)
        jit_register_value(&j, 1.0);
    EXPECT_DOUBLE_EQ(jit_register_value(&j, 1.3), 1.3); // 0.285 from the mean 1.015: restart
    EXPECT_EQ(j.count, 1u);
    EXPECT_EQ(j.pos, 1u);

    jit_reset(&j);
    for (int k = 0; k < 20; k++)
        jit_register_value(&j, 0.0);
    EXPECT_NEAR(jit_register_value(&j, 0.21), 0.0105, 1e-12); // 0.1995 away: accepted
    EXPECT_EQ(j.count, 20u);

    // A distance equal to the threshold is accepted (values exact in binary).
    jit k{};
    ASSERT_EQ(jit_init(&k, 2, 0.25), 0);
    jit_register_value(&k, 0.0);
    jit_register_value(&k, 0.0);
    EXPECT_EQ(jit_register_value(&k, 0.5), 0.25);
    EXPECT_EQ(jit_register_value(&k, 1.0), 0.75);
    EXPECT_EQ(jit_register_value(&k, 1.6), 1.6); // 0.3 from the mean 1.3: a new window
    jit_free(&k);

    // While the window fills, any value is the estimate.
    jit_reset(&j);
    const double wild[] = {5, -300, 7.5, 1e6, 0};
    for (double v : wild)
        EXPECT_EQ(jit_register_value(&j, v), v);
    EXPECT_EQ(j.count, 5u);
    jit_free(&j);
}

TEST(Jitter, ANonNumberDoesNotPoisonTheWindow)
{
    jit j{};
    ASSERT_EQ(jit_init(&j, 3, 0.2), 0);
    for (int k = 0; k < 3; k++)
        jit_register_value(&j, 1.0);
    EXPECT_TRUE(std::isnan(jit_register_value(&j, NAN)));
    for (int k = 0; k < 10; k++)
        EXPECT_DOUBLE_EQ(jit_register_value(&j, 2.0), 2.0) << k;
    EXPECT_NEAR(jit_register_value(&j, 2.1), (2.0 + 2.0 + 2.1) / 3, 1e-12);
    jit_free(&j);
}

TEST(Jitter, InvalidParametersAllocateNothing)
{
    double sentinel = 0;
    for (auto [n, threshold] : {std::pair<uint32_t, double>{0, 0.2}, {20, 0.0}, {20, -1.0}, {20, NAN}}) {
        jit j{};
        j.ring = &sentinel;
        EXPECT_EQ(jit_init(&j, n, threshold), SK_ERR_INVALID_PARAMETERS);
        EXPECT_EQ(j.ring, &sentinel);
    }
}

} // namespace
