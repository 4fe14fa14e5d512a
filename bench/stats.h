// The median and the spread of a set of samples.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace bench {

// Sorts its own copy of the samples, then reads the median and both extremes by position.
struct Summary {
    int count = 0;
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Summary summarise(std::vector<double> samples) {
    // With no samples, middle - 1 would wrap around and front() would be undefined.
    if (samples.empty()) {
        throw std::runtime_error("no samples");
    }
    std::sort(samples.begin(), samples.end());
    Summary summary;
    summary.count = static_cast<int>(samples.size());
    const size_t middle = samples.size() / 2;
    // For 1, 2, 4, 9 middle is 2, giving (2 + 4) / 2 = 3.
    summary.median =
        samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    summary.min = samples.front();
    summary.max = samples.back();
    return summary;
}

} // namespace bench

#endif
