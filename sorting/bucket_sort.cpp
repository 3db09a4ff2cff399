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
#include "sorting/insertion_sort.hpp"
#include "sorting/parallel/backend.hpp"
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

// The values of part part of parts: their static slice.
std::span<const int> part_of(std::span<const int> values, int part, int parts) noexcept {
  const slice indices = static_slice(static_cast<int>(values.size()), parts, part);
  return values.subspan(static_cast<std::size_t>(indices.first),
                        static_cast<std::size_t>(indices.count));
}

// Counts and places values, in order, into division's buckets of res from position first on,
// with counters, one for each bucket, that start at zero and end at each bucket's end.
void count_and_place(std::span<const int> values, const bucket_division& division,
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
    count_into_buckets(part_of(values, part, count_of_parts), first_pass, table_of(part));
  };
  run_parts(workers, count);
  // Each worker's values of a group follow those of the workers before it, whose slices come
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
    place_into_buckets(part_of(values, part, count_of_parts), first_pass, table_of(part), res);
  };
  run_parts(workers, place);
  if (per_group == 1) {
    return layout;
  }

  // Every group now stands in res, up to where the last worker's values of it end. Each worker
  // takes a slice of the groups, moves each group's values into the same place of scratch, which
  // holds nothing needed now, and places them from there by bucket, with the buckets' counters.
  const std::span<const int> group_end = table_of(workers - 1);
  auto by_bucket = [&](int part, int count_of_parts) {
    const slice groups = static_slice(static_cast<int>(group_count), count_of_parts, part);
    for (int g = groups.first; g < groups.first + groups.count; ++g) {
      const auto at = static_cast<std::size_t>(g);
      const int first = g == 0 ? 0 : group_end[at - 1];
      const auto length = static_cast<std::size_t>(group_end[at] - first);
      const std::span<int> moved = scratch.subspan(static_cast<std::size_t>(first), length);
      std::copy_n(res.begin() + first, length, moved.begin());
      const slice its{.first = g * per_group,
                      .count = std::min(per_group, division.bucket_count - g * per_group)};
      count_and_place(moved, buckets_of(division, its),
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

value_range range_of(std::span<const int> values) noexcept {
  // Two running values rather than minmax_element's positions, so that the scan vectorises.
  value_range range;
  for (const int value : values) {
    range.min = std::min(range.min, value);
    range.max = std::max(range.max, value);
  }
  return range;
}

// Both passes work on a copy of the division, which stays in registers: as far as the compiler
// knows, the stores to the counters could change the caller's, which it would then read again for
// every value.
void count_into_buckets(std::span<const int> values, const bucket_division& division,
                        std::span<int> bucketsize) noexcept {
  const bucket_division copy = division;
  for (const int value : values) {
    ++bucketsize[static_cast<std::size_t>(copy.bucket_of(value))];
  }
}

void place_into_buckets(std::span<const int> values, const bucket_division& division,
                        std::span<int> next, std::span<int> res) noexcept {
  const bucket_division copy = division;
  for (const int value : values) {
    int& position = next[static_cast<std::size_t>(copy.bucket_of(value))];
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
  count_and_place(values, division, bucket_start.first(counters), 0, res);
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
  // Each worker's range, then the smallest and largest of those.
  std::array<value_range, max_workers> ranges{};
  auto scan = [&](int part, int parts) {
    ranges[static_cast<std::size_t>(part)] = range_of(part_of(array, part, parts));
  };
  run_parts(workers, scan);
  value_range range;
  for (const value_range& worker : std::span(ranges).first(static_cast<std::size_t>(workers))) {
    range = {.min = std::min(range.min, worker.min), .max = std::max(range.max, worker.max)};
  }
  return distribute_by_division(array, divide_range(range.min, range.max, bucket_count), res,
                                workers, scratch);
}

kept_team sort_buckets_in_team(std::span<int> values, std::span<const int> bucket_start,
                               int thread_count, team_started_notice team_started) {
  const auto bucket_count = static_cast<int>(bucket_start.size()) - 1;
  // The buckets are disjoint, so the team's threads share nothing they write.
  auto sort_bucket = [values, bucket_start](int b, int /*buckets*/) {
    const auto first = static_cast<std::size_t>(bucket_start[b]);
    const auto last = static_cast<std::size_t>(bucket_start[b + 1]);
    insertion_sort(values.subspan(first, last - first));
  };
  return for_each_in_team(thread_count, bucket_count, sort_bucket, team_started);
}

}  // namespace sorting
