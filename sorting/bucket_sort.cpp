#include "sorting/bucket_sort.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>

#include "sorting/bucket_division.hpp"
#include "sorting/buffer.hpp"
#include "sorting/buffered_pass.hpp"
#include "sorting/insertion_sort.hpp"
#include "sorting/parallel/backend.hpp"
#include "sorting/static_cut.hpp"

namespace sorting {
namespace {

// Values the range scan compares at once.
constexpr std::size_t range_block = 16;

// The most passes any bucket count takes: most_groups_per_pass^4 is past INT_MAX.
constexpr int most_passes = 4;

// Both passes work on a copy of the division, which stays in registers: as far as the compiler
// knows, the stores to the counters could change the caller's, which it would then read again for
// every value.
//
// count_into_buckets adds the count of the values of [values.begin(), values.end()) that fall in
// bucket b to bucketsize[b], for every b; place_into_buckets places every value, in order, at
// res[next[b]] for its bucket b and advances next[b], which must start at a position in res with
// room for the bucket's values. Every value must lie in the division's range.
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

// base^exponent, or a number past INT_MAX where it is one.
std::int64_t power_up_to_int_max(std::int64_t base, int exponent) noexcept {
  std::int64_t result = 1;
  for (int i = 0; i < exponent && result <= INT_MAX; ++i) {
    result *= base;
  }
  return result;
}

// How a distribution places values into bucket_count buckets: in one pass up to one_pass buckets,
// else in passes of at most most_groups_per_pass groups each, every group of a pass consecutive
// buckets that the next pass cuts into groups again, the last pass's groups the buckets.
struct pass_plan {
  int passes = 1;
  int groups = 1;  // of each pass: the least count with groups^passes >= bucket_count
  std::size_t cache_lines_per_group = 1;  // cache_lines_per_group_for

  pass_plan(int bucket_count, int one_pass) noexcept
      : passes(bucket_count <= one_pass ? 1 : passes_for(bucket_count)),
        groups(passes == 1 ? bucket_count : groups_for(bucket_count, passes)),
        cache_lines_per_group(cache_lines_per_group_for(groups, one_pass)) {}

  // The fewest passes of at most most_groups_per_pass groups for more buckets than one pass takes.
  static int passes_for(int bucket_count) noexcept {
    int passes = 2;
    while (power_up_to_int_max(most_groups_per_pass, passes) < bucket_count) {
      ++passes;
    }
    return passes;
  }

  // The least count of groups whose passes-th power reaches bucket_count.
  static int groups_for(int bucket_count, int passes) noexcept {
    auto groups = static_cast<int>(std::ceil(std::pow(bucket_count, 1.0 / passes)));
    while (groups > 1 && power_up_to_int_max(groups - 1, passes) >= bucket_count) {
      --groups;
    }
    while (power_up_to_int_max(groups, passes) < bucket_count) {
      ++groups;
    }
    return groups;
  }

  // The buckets of each group of a pass with passes_left passes to go, that one included.
  [[nodiscard]] int buckets_per_group(int passes_left) const noexcept {
    return static_cast<int>(power_up_to_int_max(groups, passes_left - 1));
  }
};

// What a worker keeps through the passes: its cache lines, and each pass's group starts.
struct worker_state {
  group_cache_lines cache_lines;
  std::array<std::array<int, most_groups_per_pass>, most_passes> group_start;
};

using worker_states =
    std::unique_ptr<worker_state[], free_deleter>;  // NOLINT(modernize-avoid-c-arrays)

// workers states, each with cache_lines_per_group cache lines for each of groups groups after all
// the states, in one block from the C allocator, or null. groups and cache_lines_per_group are at
// most most_buckets_in_one_pass and most_cache_lines_per_group, so one worker's cache lines take
// at most 26 MB.
worker_states allocate_states(int workers, int groups, std::size_t cache_lines_per_group) noexcept {
  const auto count = static_cast<std::size_t>(workers);
  const std::optional<std::size_t> states_size = checked_size(count, sizeof(worker_state));
  const std::size_t lines_bytes =
      group_cache_lines_bytes(static_cast<std::size_t>(groups), cache_lines_per_group);
  // Below largest_object_bytes, a size rounds up to whole cache lines without wrapping.
  const std::size_t states_bytes = states_size ? whole_cache_lines(*states_size) : 0;
  const std::optional<std::size_t> bytes =
      states_size ? checked_size(count, lines_bytes, states_bytes) : std::nullopt;
  auto* const memory =
      static_cast<unsigned char*>(bytes ? std::aligned_alloc(cache_line_bytes, *bytes) : nullptr);
  worker_states states(reinterpret_cast<worker_state*>(memory));
  for (std::size_t worker = 0; memory != nullptr && worker < count; ++worker) {
    states[worker].cache_lines =
        lay_out_cache_lines(memory + states_bytes + worker * lines_bytes,
                            static_cast<std::size_t>(groups), cache_lines_per_group);
  }
  return states;
}

// The values of part part of parts: their static slice.
std::span<const int> part_of(std::span<const int> values, int part, int parts) noexcept {
  const slice indices = static_slice(static_cast<int>(values.size()), parts, part);
  return values.subspan(static_cast<std::size_t>(indices.first),
                        static_cast<std::size_t>(indices.count));
}

// Whether a pass over values writes its target past the caches.
bool streams(std::size_t values) noexcept { return values * sizeof(int) >= streaming_bytes; }

// Counts values into division's counters, which start at zero, and turns them into each group's
// start, the first from first on.
void count_into_starts(std::span<const int> values, const bucket_division& division,
                       std::span<int> counters, int first) noexcept {
  std::fill(counters.begin(), counters.end(), 0);
  count_into_buckets(values, division, counters);
  std::exclusive_scan(counters.begin(), counters.end(), counters.begin(), first);
}

// The values of one group of a pass, at [values.first, values.first + values.count) of from, and
// the passes that place them by bucket.
struct group_to_refine {
  slice values;
  bucket_division division;     // the group's buckets
  std::span<int> bucket_start;  // theirs, division.bucket_count entries
};

// Group p of division's buckets, cut into groups of per_group consecutive buckets (the last may
// have fewer), with the buckets' starts in bucket_start, and its values at values.
group_to_refine group_of_buckets(const bucket_division& division, std::span<int> bucket_start,
                                 int p, int per_group, slice values) noexcept {
  const slice buckets{.first = p * per_group,
                      .count = std::min(per_group, division.bucket_count - p * per_group)};
  return {.values = values,
          .division = buckets_of(division, buckets),
          .bucket_start = bucket_start.subspan(static_cast<std::size_t>(buckets.first),
                                               static_cast<std::size_t>(buckets.count))};
}

// Places a group's values by bucket, in passes_left passes that go from one buffer to the other
// at the same places: this one from from to to, the next back, so that the last writes into
// from when passes_left is even and into to when it is odd. The last pass's counters are the
// buckets' starts. A pass before the last streams where its own group is beyond the caches, since
// a smaller group is read back from them by the next pass; the last streams where the whole list
// is beyond them (list_streams), since the sort reads it back only after every value is placed.
void refine(std::span<int> from, std::span<int> to, const group_to_refine& group, int passes_left,
            const pass_plan& plan, worker_state& state, bool list_streams) {
  const auto first = static_cast<std::size_t>(group.values.first);
  const auto count = static_cast<std::size_t>(group.values.count);
  const std::span<const int> here = from.subspan(first, count);
  const bool last = passes_left == 1;
  const int per_group = plan.buckets_per_group(passes_left);
  const bucket_division groups = last ? group.division : groups_of(group.division, per_group);
  const std::span<int> starts =
      last ? group.bucket_start
           : std::span<int>(state.group_start[static_cast<std::size_t>(passes_left - 1)].data(),
                            static_cast<std::size_t>(groups.bucket_count));
  count_into_starts(here, groups, starts, group.values.first);
  place_into_groups(here, groups, starts, to, state.cache_lines,
                    last ? list_streams : streams(count));
  if (last) {
    return;
  }
  const int end = group.values.first + group.values.count;
  for (int p = 0; p < groups.bucket_count; ++p) {
    const auto at = static_cast<std::size_t>(p);
    const int next = p + 1 < groups.bucket_count ? starts[at + 1] : end;
    refine(to, from,
           group_of_buckets(group.division, group.bucket_start, p, per_group,
                            {.first = starts[at], .count = next - starts[at]}),
           passes_left - 1, plan, state, list_streams);
  }
}

// distribute_by_division on workers threads, by the passes of plan: the first over every value
// into res, each worker placing its part with counters of its own; the others, if any, group by
// group of the first, each worker taking a part of them, from res to scratch and back, so that the
// buckets end in scratch after an even count of passes. See there for scratch, which a plan of
// more than one pass needs.
std::optional<bucket_layout> distribute_in_passes(std::span<const int> values,
                                                  const bucket_division& division,
                                                  std::span<int> res, int workers,
                                                  std::span<int> scratch, const pass_plan& plan) {
  workers = std::clamp(workers, 1, max_workers);
  const auto buckets = static_cast<std::size_t>(division.bucket_count);
  const int per_group = plan.buckets_per_group(plan.passes);
  const bucket_division first_pass = plan.passes == 1 ? division : groups_of(division, per_group);
  const auto group_count = static_cast<std::size_t>(first_pass.bucket_count);
  const auto worker_count = static_cast<std::size_t>(workers);
  bucket_layout layout{.bucket_start = {},
                       .bucket_count = division.bucket_count,
                       .values = plan.passes % 2 == 0 ? scratch.first(values.size()) : res};
  layout.bucket_start = allocate_zeroed_ints(buckets + 1);
  // Each worker's starts of the first pass's groups, and where each group begins.
  const std::optional<std::size_t> table_entries = checked_size(worker_count + 1, group_count, 1);
  const int_buffer tables = table_entries ? allocate_zeroed_ints(*table_entries) : int_buffer();
  // No pass has more groups than plan.groups.
  const worker_states states = allocate_states(workers, plan.groups, plan.cache_lines_per_group);
  if (!layout.bucket_start || !tables || !states) {
    return std::nullopt;
  }
  const std::span<int> bucket_start(layout.bucket_start.get(), buckets + 1);
  const auto table_of = [&tables, group_count](int part) {
    return std::span<int>(tables.get() + static_cast<std::size_t>(part) * group_count, group_count);
  };
  const std::span<int> group_begin(tables.get() + worker_count * group_count, group_count + 1);

  auto count = [&](int part, int count_of_parts) {
    count_into_buckets(part_of(values, part, count_of_parts), first_pass, table_of(part));
  };
  run_parts(workers, count);
  // Each worker's values of a group follow those of the workers before it, whose parts come
  // before its own in values: so every group keeps the order of values.
  int next = 0;
  for (std::size_t p = 0; p < group_count; ++p) {
    group_begin[p] = next;
    for (int part = 0; part < workers; ++part) {
      int& entry = table_of(part)[p];
      const int counted = entry;
      entry = next;
      next += counted;
    }
  }
  group_begin.back() = next;
  bucket_start.back() = next;
  auto place = [&](int part, int count_of_parts) {
    place_into_groups(part_of(values, part, count_of_parts), first_pass, table_of(part), res,
                      states[static_cast<std::size_t>(part)].cache_lines, streams(values.size()));
  };
  run_parts(workers, place);
  if (plan.passes == 1) {
    std::copy_n(group_begin.begin(), buckets, bucket_start.begin());
    return layout;
  }

  // Every group of the first pass now stands in res, from which the passes left go.
  const int passes_left = plan.passes - 1;
  auto by_group = [&](int part, int count_of_parts) {
    const slice groups = static_slice(static_cast<int>(group_count), count_of_parts, part);
    worker_state& state = states[static_cast<std::size_t>(part)];
    for (int p = groups.first; p < groups.first + groups.count; ++p) {
      const auto at = static_cast<std::size_t>(p);
      const group_to_refine refined = group_of_buckets(
          division, bucket_start, p, per_group,
          {.first = group_begin[at], .count = group_begin[at + 1] - group_begin[at]});
      refine(res, scratch, refined, passes_left, plan, state, streams(values.size()));
    }
  };
  run_parts(workers, by_group);
  return layout;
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

}  // namespace

value_range range_of(std::span<const int> values) noexcept {
  // Running values in lanes of a block of 16 rather than minmax_element's positions: each lane's
  // comparisons wait only on its own, so the scan keeps pace with the memory.
  using block __attribute__((vector_size(range_block * sizeof(int)))) = int;
  block low{};
  block high{};
  low += INT_MAX;
  high += INT_MIN;
  std::size_t i = 0;
  for (; i + range_block <= values.size(); i += range_block) {
    block next;
    std::memcpy(&next, values.data() + i, sizeof next);
    low = next < low ? next : low;
    high = next > high ? next : high;
  }
  value_range range;
  for (std::size_t lane = 0; lane < range_block; ++lane) {
    range.min = std::min(range.min, low[lane]);
    range.max = std::max(range.max, high[lane]);
  }
  for (; i < values.size(); ++i) {
    range.min = std::min(range.min, values[i]);
    range.max = std::max(range.max, values[i]);
  }
  return range;
}

std::optional<bucket_layout> distribute_by_division(std::span<const int> values,
                                                    const bucket_division& division,
                                                    std::span<int> res, int workers,
                                                    std::span<int> scratch, int one_pass_buckets) {
  if (!values.empty()) {
    const pass_plan plan(division.bucket_count, std::clamp(one_pass_buckets, most_groups_per_pass,
                                                           most_buckets_in_one_pass));
    if (plan.passes == 1 || scratch.size() >= values.size()) {
      return distribute_in_passes(values, division, res, workers, scratch, plan);
    }
  }
  // Without values, or without the scratch that more than one pass needs: one pass on one
  // thread, straight into every bucket.
  bucket_layout layout{.bucket_start = {},
                       .bucket_count = values.empty() ? 0 : division.bucket_count,
                       .values = res};
  const auto counters = static_cast<std::size_t>(layout.bucket_count);
  // Fresh pages, already zero: a large table of counters is touched only where buckets are
  // filled.
  layout.bucket_start = allocate_zeroed_ints(counters + 1);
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
                                                     std::span<int> scratch, int one_pass_buckets) {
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
                                workers, scratch, one_pass_buckets);
}

kept_team sort_buckets_in_team(std::span<int> values, std::span<const int> bucket_start,
                               int team_size, team_started_notice team_started) {
  const auto bucket_count = static_cast<int>(bucket_start.size()) - 1;
  // The buckets are disjoint, so the team's threads share nothing they write.
  auto sort_bucket = [values, bucket_start](int b, int /*buckets*/) {
    const auto first = static_cast<std::size_t>(bucket_start[b]);
    const auto last = static_cast<std::size_t>(bucket_start[b + 1]);
    insertion_sort(values.subspan(first, last - first));
  };
  return for_each_in_team(team_size, bucket_count, sort_bucket, team_started);
}

}  // namespace sorting
