#pragma once

// Timing of the in-process benchmarks: the median of several runs, which one slow run of a noisy
// machine does not move.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

/// Median seconds of running once(), runs times (at least 1).
inline double medianSeconds(int runs, const std::function<void()>& once)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        once();
        samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace bench
