#include "bucket_sort.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <span>

namespace sorting {

// Both passes work on a copy of the division, which stays in registers: as far as the compiler
// knows, the stores to the counters could change the caller's, which it would then read again for
// every value.
void count_into_buckets(std::span<const int> values, const bucket_division& division,
                        std::span<int> bucketsize) noexcept {
  const bucket_division own = division;
  for (const int value : values) {
    ++bucketsize[static_cast<std::size_t>(own.bucket_of(value))];
  }
}

void place_into_buckets(std::span<const int> values, const bucket_division& division,
                        std::span<int> next, std::span<int> res) noexcept {
  const bucket_division own = division;
  for (const int value : values) {
    int& position = next[static_cast<std::size_t>(own.bucket_of(value))];
    res[static_cast<std::size_t>(position)] = value;
    ++position;
  }
}

std::optional<bucket_layout> distribute_by_division(std::span<const int> values,
                                                    const bucket_division& division,
                                                    std::span<int> res) {
  bucket_layout layout{.bucket_start = {},
                       .bucket_count = values.empty() ? 0 : division.bucket_count};
  const auto counters = static_cast<std::size_t>(layout.bucket_count);
  // calloc hands out fresh pages already zero, so a large table of counters is touched only
  // where buckets are filled.
  layout.bucket_start.reset(static_cast<int*>(std::calloc(counters + 1, sizeof(int))));
  if (!layout.bucket_start) {
    return std::nullopt;
  }
  if (values.empty()) {
    return layout;
  }
  const std::span<int> bucket_start(layout.bucket_start.get(), counters + 1);
  count_into_buckets(values, division, bucket_start.first(counters));
  std::exclusive_scan(bucket_start.begin(), bucket_start.end(), bucket_start.begin(), 0);
  place_into_buckets(values, division, bucket_start.first(counters), res);
  // Each bucket's position now stands at its end, which is where the next bucket starts.
  std::shift_right(bucket_start.begin(), bucket_start.end(), 1);
  bucket_start.front() = 0;
  return layout;
}

std::optional<bucket_layout> distribute_into_buckets(std::span<const int> array, int bucket_count,
                                                     std::span<int> res) {
  if (array.empty()) {
    return distribute_by_division(array, {}, res);
  }
  // Two running values rather than minmax_element's positions, so that the scan vectorises.
  int min = array.front();
  int max = array.front();
  for (const int value : array) {
    min = std::min(min, value);
    max = std::max(max, value);
  }
  return distribute_by_division(array, divide_range(min, max, bucket_count), res);
}

}  // namespace sorting
