// Figures of interleaved benchmark rounds: the fastest and the median.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

struct Stats {
    double dMin;
    double dMedian;
};

inline Stats Of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}
