#include "bucket_sort.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace sorting {

std::optional<bucket_table> allocate_buckets(int thread_count, int size) {
  bucket_table table;
  if (thread_count < 2) {
    return table;
  }
  table.bucket_count = thread_count - 1;
  table.capacity = size;
  const auto capacity = static_cast<std::size_t>(size);
  const bool page_aligned = capacity >= page_values;
  table.stride = page_aligned ? (capacity + page_values - 1) / page_values * page_values : capacity;
  // Both factors are below 2^31, so their product fits in a 64-bit size_t; the count of bytes is
  // checked before it is used.
  const std::size_t values = static_cast<std::size_t>(table.bucket_count) * table.stride;
  if (values == 0) {
    return table;
  }
  if (values > SIZE_MAX / sizeof(int)) {
    return std::nullopt;
  }
  // Nothing is initialised, so room that is never written stays unmapped.
  void* const storage = page_aligned
                            ? std::aligned_alloc(page_values * sizeof(int), values * sizeof(int))
                            : std::malloc(values * sizeof(int));
  table.storage.reset(static_cast<int*>(storage));
  if (!table.storage) {
    return std::nullopt;
  }
  return table;
}

int_buffer distribute_into_buckets(std::span<const int> array, bucket_table& bucket) {
  // calloc hands out fresh pages already zero, so a huge table of counters costs memory only
  // where buckets are filled or read.
  int_buffer bucketsize(static_cast<int*>(
      std::calloc(static_cast<std::size_t>(std::max(bucket.bucket_count, 1)), sizeof(int))));
  if (!bucketsize || array.empty()) {
    return bucketsize;
  }
  const auto [min, max] = std::minmax_element(array.begin(), array.end());
  const std::int64_t width = bucket_width(*min, *max, bucket.bucket_count);
  const std::int64_t lowest = *min;
  for (const int value : array) {
    const auto index = static_cast<std::size_t>((value - lowest) / width);
    int& count = bucketsize[index];
    bucket.storage[index * bucket.stride + static_cast<std::size_t>(count)] = value;
    ++count;
  }
  return bucketsize;
}

void gather_buckets(const bucket_table& bucket, std::span<const int> bucketsize,
                    std::span<int> res) {
  auto next = res.begin();
  for (int b = 0; b < bucket.bucket_count; ++b) {
    const auto count = static_cast<std::size_t>(bucketsize[static_cast<std::size_t>(b)]);
    next = std::copy_n(bucket.room(b).begin(), count, next);
  }
}

}  // namespace sorting
