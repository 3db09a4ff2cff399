#include "sorting/bucket_sort.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <span>

#include "sorting/buffer.hpp"
#include "sorting/parallel.hpp"
#include "sorting/static_cut.hpp"

namespace sorting {
namespace {

// The workers' own counters take at most this many ints (1 MiB) in all, whatever the bucket
// count: with more buckets than that gives each worker, the values are placed by groups of
// buckets first, and each group then by bucket.
constexpr std::size_t worker_counter_bound = std::size_t{1} << 18;

// Groups of buckets in such a first pass: few enough that each worker's writes go to no more
// places at once than the caches and the address translations keep up with.
constexpr int most_groups = 2048;

// The division of division's range into groups of per_group consecutive buckets: the group of a
// value is its bucket divided by per_group.
bucket_division grouped(const bucket_division& division, int per_group) noexcept {
  const std::int64_t width = division.width * per_group;
  return {.min = division.min,
          .bucket_count = (division.bucket_count + per_group - 1) / per_group,
          .width = width,
          .reciprocal = bucket_division::reciprocal_of(width)};
}

// The part-th of parts slices of values.
std::span<const int> slice_of(std::span<const int> values, int part, int parts) noexcept {
  const slice own = static_slice(static_cast<int>(values.size()), parts, part);
  return values.subspan(static_cast<std::size_t>(own.first), static_cast<std::size_t>(own.count));
}

// Counts and places values, in order, into division's buckets of res from position first on,
// with counters, one for each bucket, that start at zero and end at each bucket's end.
void distribute_run(std::span<const int> values, const bucket_division& division,
                    std::span<int> counters, int first, std::span<int> res) noexcept {
  count_into_buckets(values, division, counters);
  std::exclusive_scan(counters.begin(), counters.end(), counters.begin(), first);
  place_into_buckets(values, division, counters, res);
}

// Turns counters that stand at each bucket's end into bucket_start's starts: each bucket starts
// where the one before it ends.
void starts_from_ends(std::span<int> bucket_start) noexcept {
  std::shift_right(bucket_start.begin(), bucket_start.end(), 1);
  bucket_start.front() = 0;
}

// distribute_by_division on workers threads, each counting and placing a slice of the values
// with counters of its own; see there for scratch.
std::optional<bucket_layout> distribute_in_parallel(std::span<const int> values,
                                                    const bucket_division& division,
                                                    std::span<int> res, int workers,
                                                    std::span<int> scratch) {
  const auto buckets = static_cast<std::size_t>(division.bucket_count);
  const auto parts = static_cast<std::size_t>(workers);
  int per_group = 1;
  if (parts * buckets > worker_counter_bound) {
    const int groups = std::min(most_groups, static_cast<int>(worker_counter_bound / parts));
    per_group = (division.bucket_count + groups - 1) / groups;
  }
  const bucket_division first_pass = per_group == 1 ? division : grouped(division, per_group);
  const auto group_count = static_cast<std::size_t>(first_pass.bucket_count);
  bucket_layout layout{.bucket_start = {}, .bucket_count = division.bucket_count};
  layout.bucket_start.reset(static_cast<int*>(std::calloc(buckets + 1, sizeof(int))));
  const int_buffer tables(static_cast<int*>(std::calloc(parts * group_count, sizeof(int))));
  if (!layout.bucket_start || !tables) {
    return std::nullopt;
  }
  const std::span<int> bucket_start(layout.bucket_start.get(), buckets + 1);
  const auto table_of = [&tables, group_count](int part) {
    return std::span<int>(tables.get() + static_cast<std::size_t>(part) * group_count, group_count);
  };

  auto count = [&](int part, int count_of_parts) {
    count_into_buckets(slice_of(values, part, count_of_parts), first_pass, table_of(part));
  };
  run_parts(workers, count);
  // Each worker's run of a group follows those of the workers before it, whose slices come
  // before its own in values: so every group keeps the order of values.
  int next = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    for (int part = 0; part < workers; ++part) {
      int& entry = table_of(part)[g];
      const int counted = entry;
      entry = next;
      next += counted;
    }
  }
  if (per_group == 1) {
    std::copy_n(table_of(0).begin(), buckets, bucket_start.begin());
    bucket_start.back() = next;
  }
  auto place = [&](int part, int count_of_parts) {
    place_into_buckets(slice_of(values, part, count_of_parts), first_pass, table_of(part), res);
  };
  run_parts(workers, place);
  if (per_group == 1) {
    return layout;
  }

  // Every group now stands in res, up to where the last worker's run of it ends. Each worker
  // takes a slice of the groups, moves each group's values into the same place of scratch, which
  // holds nothing needed now, and places them from there by bucket, with the buckets' counters.
  const std::span<const int> group_end = table_of(workers - 1);
  auto by_bucket = [&](int part, int count_of_parts) {
    const slice own = static_slice(static_cast<int>(group_count), count_of_parts, part);
    for (int g = own.first; g < own.first + own.count; ++g) {
      const auto at = static_cast<std::size_t>(g);
      const int first = g == 0 ? 0 : group_end[at - 1];
      const auto length = static_cast<std::size_t>(group_end[at] - first);
      const std::span<int> moved = scratch.subspan(static_cast<std::size_t>(first), length);
      std::copy_n(res.begin() + first, length, moved.begin());
      const slice its{.first = g * per_group,
                      .count = std::min(per_group, division.bucket_count - g * per_group)};
      distribute_run(moved, buckets_of(division, its),
                     bucket_start.subspan(static_cast<std::size_t>(its.first),
                                          static_cast<std::size_t>(its.count)),
                     first, res);
    }
  };
  run_parts(workers, by_bucket);
  starts_from_ends(bucket_start);
  return layout;
}

}  // namespace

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
                                                    std::span<int> res, int workers,
                                                    std::span<int> scratch) {
  const bool grouped_pass =
      static_cast<std::size_t>(workers) * static_cast<std::size_t>(division.bucket_count) >
      worker_counter_bound;
  if (workers > 1 && !values.empty() && (!grouped_pass || scratch.size() >= values.size())) {
    return distribute_in_parallel(values, division, res, workers, scratch);
  }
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
  distribute_run(values, division, bucket_start.first(counters), 0, res);
  starts_from_ends(bucket_start);
  return layout;
}

std::optional<bucket_layout> distribute_into_buckets(std::span<const int> array, int bucket_count,
                                                     std::span<int> res, int workers,
                                                     std::span<int> scratch) {
  if (array.empty()) {
    return distribute_by_division(array, {}, res);
  }
  workers = std::clamp(workers, 1, max_workers);
  // Each worker's smallest and largest value, then the smallest and largest of those.
  std::array<int, max_workers> mins{};
  std::array<int, max_workers> maxes{};
  auto scan = [&](int part, int parts) {
    const std::span<const int> own = slice_of(array, part, parts);
    // Two running values rather than minmax_element's positions, so that the scan vectorises.
    int min = array.front();
    int max = array.front();
    for (const int value : own) {
      min = std::min(min, value);
      max = std::max(max, value);
    }
    mins[static_cast<std::size_t>(part)] = min;
    maxes[static_cast<std::size_t>(part)] = max;
  };
  run_parts(workers, scan);
  const auto used = static_cast<std::ptrdiff_t>(workers);
  const int min = *std::min_element(mins.begin(), mins.begin() + used);
  const int max = *std::max_element(maxes.begin(), maxes.begin() + used);
  return distribute_by_division(array, divide_range(min, max, bucket_count), res, workers, scratch);
}

}  // namespace sorting
