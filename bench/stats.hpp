#pragma once
// Median and spread of a benchmark's repeated figures (both benchmarks).
#include <algorithm>
#include <cstddef>
#include <vector>

namespace ferrows::bench {

struct Spread {
  double median = 0, min = 0, max = 0;
  std::size_t n = 0;
};

// Over the values given (an even count takes the mean of the middle two).
inline Spread spread_of(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  s.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

}  // namespace ferrows::bench
