#include "sorting/bucket_sort.hpp"
#include "sorting/balanced_cut.hpp"
#include "sorting/bucket_division.hpp"
#include "sorting/buffer.hpp"
#include "sorting/buffered_pass.hpp"
#include "sorting/parallel/backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// The ten values that the unseeded generator gives for a count of 10.
const std::vector<int> generated_ten = {3, 6, 7, 5, 3, 5, 6, 2, 9, 1};

// A distribution of array into thread_count - 1 buckets, laid out in res.
struct distributed {
  std::vector<int> res;
  sorting::bucket_layout layout;

  // Each bucket's values as they stand in res.
  [[nodiscard]] std::vector<std::vector<int>> buckets() const {
    std::vector<std::vector<int>> contents;
    const std::span<const int> starts = layout.starts();
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
      contents.emplace_back(res.begin() + starts[b], res.begin() + starts[b + 1]);
    }
    return contents;
  }
};

// The values of a layout in the list that they stand in, which must be res or scratch.
std::vector<int> laid_out(const sorting::bucket_layout& layout, std::span<const int> res,
                          std::span<const int> scratch) {
  EXPECT_TRUE(layout.values.data() == res.data() || layout.values.data() == scratch.data());
  EXPECT_EQ(layout.values.size(), res.size());
  return {layout.values.begin(), layout.values.end()};
}

distributed distribute(const std::vector<int>& array, int thread_count) {
  distributed result{.res = std::vector<int>(array.size()), .layout = {}};
  auto layout = sorting::distribute_into_buckets(array, thread_count - 1, result.res);
  EXPECT_TRUE(layout.has_value());
  if (layout) {
    result.layout = std::move(*layout);
  }
  return result;
}

std::vector<int> sort_in_team(distributed& buckets, int thread_count) {
  (void)sorting::sort_buckets_in_team(buckets.res, buckets.layout.starts(),
                                      sorting::team_size_for(thread_count));
  return buckets.res;
}

std::vector<int> sorted(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  return values;
}

struct distribution_case {
  int thread_count;
  // The buckets that can hold a value, in distribution order, before sorting; buckets past them
  // are empty and have no counter.
  std::vector<std::vector<int>> buckets;
  std::vector<int> starts;
};

void PrintTo(const distribution_case& c, std::ostream* os) { *os << c.thread_count << " threads"; }

class ten_values : public testing::TestWithParam<distribution_case> {};

TEST_P(ten_values, fill_buckets_in_order_in_the_result_list_and_sort_them) {
  distributed buckets = distribute(generated_ten, GetParam().thread_count);
  EXPECT_EQ(buckets.buckets(), GetParam().buckets);
  const std::span<const int> starts = buckets.layout.starts();
  EXPECT_EQ(std::vector<int>(starts.begin(), starts.end()), GetParam().starts);
  EXPECT_EQ(sort_in_team(buckets, GetParam().thread_count), sorted(generated_ten));
}

INSTANTIATE_TEST_SUITE_P(
    generated, ten_values,
    testing::Values(distribution_case{2, {{3, 6, 7, 5, 3, 5, 6, 2, 9, 1}}, {0, 10}},
                    distribution_case{3, {{3, 5, 3, 5, 2, 1}, {6, 7, 6, 9}}, {0, 6, 10}},
                    distribution_case{4, {{3, 3, 2, 1}, {6, 5, 5, 6}, {7, 9}}, {0, 4, 8, 10}},
                    // Seven buckets of width 2 over 1 ... 9: the last two can hold no value.
                    distribution_case{
                        8, {{2, 1}, {3, 3}, {6, 5, 5, 6}, {7}, {9}}, {0, 2, 4, 8, 9, 10}}),
    [](const auto& info) { return std::to_string(info.param.thread_count) + "_threads"; });

TEST(bucket_width, is_the_exact_ceiling_of_range_over_buckets) {
  EXPECT_EQ(sorting::bucket_width(1, 9, 3), 3);
  EXPECT_EQ(sorting::bucket_width(1, 9, 2), 5);
  EXPECT_EQ(sorting::bucket_width(1, 9, 7), 2);
  EXPECT_EQ(sorting::bucket_width(0, 0, INT_MAX - 1), 1);
  EXPECT_EQ(sorting::bucket_width(INT_MIN, INT_MAX, 1), std::int64_t{1} << 32);
}

TEST(bucket_width, agrees_with_single_precision_while_that_is_exact) {
  constexpr int largest_exact_range = 1 << 24;
  for (const int range : {1, 2, 9, 1000, 65'537, 1'000'003, largest_exact_range}) {
    for (const int bucket_count : {1, 2, 3, 7, 64, 1000, 4095, 1'000'000}) {
      const auto single = static_cast<std::int64_t>(std::ceil(
          static_cast<double>(static_cast<float>(range) / static_cast<float>(bucket_count))));
      EXPECT_EQ(sorting::bucket_width(0, range - 1, bucket_count), single)
          << range << " over " << bucket_count;
    }
  }
}

TEST(bucket_division, finds_the_same_bucket_as_a_division) {
  // Widths from 1 to 2^32, with offsets at the edges of every bucket and across all of 2^32.
  for (const int bucket_count : {1, 2, 3, 7, 1000, 65'537, 1 << 24, INT_MAX - 1}) {
    for (const auto& [min, max] : {std::pair{INT_MIN, INT_MAX}, std::pair{0, INT_MAX},
                                   std::pair{-5, 1'000'003}, std::pair{0, 9}}) {
      const sorting::bucket_division division = sorting::divide_range(min, max, bucket_count);
      const std::int64_t width = sorting::bucket_width(min, max, bucket_count);
      std::vector<std::int64_t> offsets = {0, width - 1, width, width + 1, 2 * width - 1};
      for (std::int64_t offset = 1; offset < std::int64_t{max} - min; offset = offset * 3 + 1) {
        offsets.push_back(offset);
      }
      offsets.push_back(std::int64_t{max} - min);
      for (const std::int64_t offset : offsets) {
        if (offset > std::int64_t{max} - min) {
          continue;
        }
        const auto value = static_cast<int>(min + offset);
        ASSERT_EQ(division.bucket_of(value), offset / width)
            << value << " in [" << min << ", " << max << "] over " << bucket_count;
      }
      EXPECT_EQ(division.bucket_of(max), division.bucket_count - 1);
      EXPECT_LE(division.bucket_count, bucket_count);
    }
  }
}

#ifdef __SIZEOF_INT128__
// Where the compiler has no 128-bit integers (32-bit processors), bucket_of multiplies by halves;
// the test above then runs that form, and this one checks it where both exist.
TEST(bucket_division, multiplies_by_halves_as_by_128_bit_integers) {
  __extension__ using wide = unsigned __int128;
  for (const std::uint64_t factor :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{UINT32_MAX}, std::uint64_t{1} << 32U,
        sorting::bucket_division::reciprocal_of(3), sorting::bucket_division::reciprocal_of(1000),
        sorting::bucket_division::reciprocal_of(std::int64_t{1} << 31U), UINT64_MAX - 1,
        UINT64_MAX}) {
    for (const std::uint32_t offset : {0U, 1U, 2U, 999U, 1U << 31U, UINT32_MAX - 1, UINT32_MAX}) {
      EXPECT_EQ(sorting::bucket_division::high_half_by_halves(factor, offset),
                static_cast<std::uint64_t>((wide{factor} * offset) >> 64U))
          << factor << " * " << offset;
    }
  }
}
#endif

TEST(distribute_into_buckets, keeps_a_range_above_two_to_the_24_inside_the_last_bucket) {
  // In single precision the range 2^24 + 1 rounds down to 2^24, which would send the largest
  // value to bucket 4096, one past the last.
  constexpr int top = 1 << 24;
  constexpr int bucket_count = 4096;
  distributed buckets = distribute({top, 0, top}, bucket_count + 1);
  const std::span<const int> starts = buckets.layout.starts();
  ASSERT_EQ(buckets.layout.bucket_count, bucket_count);
  EXPECT_EQ(starts[1], 1);
  EXPECT_EQ(starts[bucket_count - 1], 1);
  EXPECT_EQ(starts[bucket_count], 3);
  EXPECT_EQ(sort_in_team(buckets, bucket_count + 1), (std::vector<int>{0, top, top}));
}

TEST(distribute_into_buckets, handles_the_extremes_of_int) {
  const std::vector<int> array = {INT_MAX, 0, INT_MIN, -1, INT_MAX, INT_MIN + 1};
  for (const int thread_count : {2, 4, 1001}) {
    distributed buckets = distribute(array, thread_count);
    EXPECT_EQ(sort_in_team(buckets, thread_count), sorted(array)) << thread_count;
  }
}

TEST(distribute_into_buckets, keeps_counters_only_for_buckets_that_can_hold_a_value) {
  // 2^31 - 2 buckets over the range 1 ... 9 have width 1: nine of them can hold a value.
  distributed buckets = distribute(generated_ten, INT_MAX);
  EXPECT_EQ(buckets.layout.bucket_count, 9);
  const std::span<const int> starts = buckets.layout.starts();
  EXPECT_EQ(std::vector<int>(starts.begin(), starts.end()),
            (std::vector<int>{0, 1, 2, 4, 4, 6, 8, 9, 9, 10}));
  EXPECT_EQ(sort_in_team(buckets, INT_MAX), sorted(generated_ten));
}

TEST(distribute_into_buckets, puts_a_single_value_in_the_first_bucket) {
  for (const int thread_count : {2, 3, 64, INT_MAX}) {
    distributed buckets = distribute({0}, thread_count);
    EXPECT_EQ(buckets.layout.bucket_count, 1) << thread_count;
    EXPECT_EQ(sort_in_team(buckets, thread_count), std::vector<int>{0});
  }
}

TEST(distribute_into_buckets, makes_no_bucket_without_values) {
  distributed buckets = distribute({}, 5);
  EXPECT_EQ(buckets.layout.bucket_count, 0);
  EXPECT_EQ(buckets.layout.starts().size(), 1U);
  EXPECT_EQ(buckets.layout.starts()[0], 0);
  EXPECT_TRUE(sort_in_team(buckets, 5).empty());
}

// Values with repeats and negatives, none in order: a linear congruential generator's.
std::vector<int> mixed_values(int count, int spread) {
  std::vector<int> values(static_cast<std::size_t>(count));
  std::uint32_t state = 12345;
  for (int& value : values) {
    state = state * 1664525U + 1013904223U;
    value = static_cast<int>((state >> 8U) % static_cast<std::uint32_t>(spread)) - spread / 4;
  }
  return values;
}

struct parallel_case {
  int bucket_count;
  int workers;
  bool with_scratch;  // the scratch that a pass by groups of buckets needs
};

void PrintTo(const parallel_case& c, std::ostream* os) {
  *os << c.bucket_count << " buckets, " << c.workers << " workers"
      << (c.with_scratch ? "" : ", no scratch");
}

class distribution_on_workers : public testing::TestWithParam<parallel_case> {};

// Every bucket holds exactly the values, in the order, that the distribution on one thread puts
// there, and the scratch was only used as scratch.
TEST_P(distribution_on_workers, lays_out_what_one_thread_lays_out) {
  const parallel_case& c = GetParam();
  constexpr int count = 200'003;
  const std::vector<int> array = mixed_values(count, 150'000);
  const distributed alone = distribute(array, c.bucket_count + 1);
  std::vector<int> scratch = array;
  std::vector<int> res(array.size());
  const std::optional<sorting::bucket_layout> layout =
      sorting::distribute_into_buckets(array, c.bucket_count, res, c.workers,
                                       c.with_scratch ? std::span<int>(scratch) : std::span<int>());
  ASSERT_TRUE(layout.has_value());
  const std::span<const int> starts = layout->starts();
  const std::span<const int> alone_starts = alone.layout.starts();
  EXPECT_EQ(std::vector<int>(starts.begin(), starts.end()),
            std::vector<int>(alone_starts.begin(), alone_starts.end()));
  EXPECT_EQ(laid_out(*layout, res, scratch), alone.res);
}

INSTANTIATE_TEST_SUITE_P(distribute_into_buckets, distribution_on_workers,
                         testing::Values(
                             // One table per worker.
                             parallel_case{1, 2, true}, parallel_case{7, 3, true},
                             parallel_case{1000, 8, true}, parallel_case{100'000, 2, true},
                             // Too many buckets for a table per worker: by groups of buckets first.
                             parallel_case{150'001, 2, true}, parallel_case{100'000, 8, true},
                             parallel_case{1'000'000, 5, true},
                             // The same without scratch: on one thread.
                             parallel_case{100'000, 8, false}));

// The layout that a distribution must make, found the plain way: every value's bucket computed on
// its own, the values stably sorted by it, and each bucket's start counted.
struct reference_layout {
  std::vector<int> res;
  std::vector<int> bucket_start;
};

reference_layout lay_out_plainly(const std::vector<int>& array, int bucket_count) {
  const auto [low, high] = std::minmax_element(array.begin(), array.end());
  const sorting::bucket_division division = sorting::divide_range(*low, *high, bucket_count);
  const auto bucket_of = [&division](int value) {
    return (std::int64_t{value} - division.min) / division.width;
  };
  reference_layout expected{
      .res = array,
      .bucket_start = std::vector<int>(static_cast<std::size_t>(division.bucket_count) + 1, 0)};
  std::stable_sort(expected.res.begin(), expected.res.end(),
                   [&](int a, int b) { return bucket_of(a) < bucket_of(b); });
  for (const int value : array) {
    ++expected.bucket_start[static_cast<std::size_t>(bucket_of(value)) + 1];
  }
  std::partial_sum(expected.bucket_start.begin(), expected.bucket_start.end(),
                   expected.bucket_start.begin());
  return expected;
}

struct pass_case {
  std::string name;
  int bucket_count;
  std::vector<int> values;
};

void PrintTo(const pass_case& c, std::ostream* os) { *os << c.name; }

// Every value of [0, count), each once, scrambled: as many buckets as values can all be filled.
std::vector<int> scrambled(int count);

std::vector<pass_case> pass_cases() {
  constexpr int one_pass = sorting::buckets_in_one_pass(sorting::fallback_cache_bytes);
  constexpr int groups = sorting::most_groups_per_pass;
  constexpr int wide = 1 << 21;  // values enough to fill every bucket below
  std::vector<int> one_full_bucket(100'000, 77);
  one_full_bucket.push_back(-5'000'000);  // every bucket between it and the rest stays empty
  std::vector<int> extremes = mixed_values(100'000, 2'000'000);
  extremes.insert(extremes.begin() + 500, {INT_MAX, INT_MIN, INT_MAX, INT_MIN});
  return {
      {"one_bucket", 1, mixed_values(100'000, 50'000)},
      {"two_buckets", 2, mixed_values(100'000, 50'000)},
      {"one_pass_of_all_buckets", one_pass, mixed_values(200'003, 150'000)},
      {"two_passes_from_one_bucket_past_one_pass", one_pass + 1, mixed_values(200'003, 150'000)},
      {"two_passes_of_all_groups", groups * groups, scrambled(wide)},
      {"three_passes_from_one_past_two", groups * groups + 1, scrambled(wide)},
      {"three_passes_of_a_sparse_range", groups * groups + 1, mixed_values(300'000, 50'000'000)},
      {"values_at_the_ends_of_int", groups * groups + 1, extremes},
      {"empty_buckets_and_one_full", groups * groups, one_full_bucket},
      {"more_values_than_the_caches_hold", 5000, mixed_values(3'000'000, 3'000'000)},
      // Past the caches, groups of 2, 4 and 8 cache lines each (cache_lines_per_group_for).
      {"runs_of_two_lines", one_pass / 8, mixed_values(3'000'000, 3'000'000)},
      {"runs_of_four_lines", one_pass / 16, mixed_values(3'000'000, 3'000'000)},
      {"runs_of_eight_lines", 100, mixed_values(3'000'000, 3'000'000)},
  };
}

class distribution_passes : public testing::TestWithParam<pass_case> {};

// On one worker and on many, with the scratch that passes need: the layout of the plain way.
TEST_P(distribution_passes, lay_out_what_the_plain_way_lays_out) {
  const pass_case& c = GetParam();
  const reference_layout expected = lay_out_plainly(c.values, c.bucket_count);
  for (const int workers : {1, 3, 8}) {
    std::vector<int> scratch = c.values;
    std::vector<int> res(c.values.size());
    const std::optional<sorting::bucket_layout> layout =
        sorting::distribute_into_buckets(scratch, c.bucket_count, res, workers, scratch);
    ASSERT_TRUE(layout.has_value());
    const std::span<const int> starts = layout->starts();
    ASSERT_EQ(std::vector<int>(starts.begin(), starts.end()), expected.bucket_start) << workers;
    ASSERT_EQ(laid_out(*layout, res, scratch), expected.res) << workers << " workers";
  }
}

INSTANTIATE_TEST_SUITE_P(boundaries, distribution_passes, testing::ValuesIn(pass_cases()),
                         [](const auto& info) { return info.param.name; });

// A pass takes the buckets whose lines fill three times a core's second-level cache, within
// bounds.
TEST(buckets_in_one_pass, follow_the_second_level_cache) {
  EXPECT_EQ(sorting::buckets_in_one_pass(std::size_t{512} << 10), 24'576);
  EXPECT_EQ(sorting::buckets_in_one_pass(std::size_t{1} << 20), 49'152);
  EXPECT_EQ(sorting::buckets_in_one_pass(std::size_t{16} << 10), sorting::most_groups_per_pass);
  EXPECT_EQ(sorting::buckets_in_one_pass(std::size_t{64} << 20), sorting::most_buckets_in_one_pass);
}

// Planned for a smaller and for a larger cache than the fallback's, the passes change where the
// plan says, and still lay out what the plain way lays out.
TEST(distribution_passes, lay_out_the_same_for_every_cache) {
  const std::vector<int> values = mixed_values(200'003, 150'000);
  for (const std::size_t cache_bytes : {std::size_t{128} << 10, std::size_t{1} << 20}) {
    const int one_pass = sorting::buckets_in_one_pass(cache_bytes);
    for (const int bucket_count : {one_pass, one_pass + 1}) {
      const reference_layout expected = lay_out_plainly(values, bucket_count);
      std::vector<int> scratch = values;
      std::vector<int> res(values.size());
      const std::optional<sorting::bucket_layout> layout =
          sorting::distribute_into_buckets(scratch, bucket_count, res, 3, scratch, one_pass);
      ASSERT_TRUE(layout.has_value());
      const std::span<const int> starts = layout->starts();
      EXPECT_EQ(std::vector<int>(starts.begin(), starts.end()), expected.bucket_start)
          << bucket_count << " buckets for " << cache_bytes << " bytes of cache";
      EXPECT_EQ(laid_out(*layout, res, scratch), expected.res)
          << bucket_count << " buckets for " << cache_bytes;
    }
  }
}

// Every value of [0, count) in a scrambled order.
std::vector<int> scrambled(int count) {
  std::vector<int> array(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    array[static_cast<std::size_t>(i)] = static_cast<int>((std::int64_t{i} * 7919) % count);
  }
  return array;
}

TEST(sort_buckets_in_team, sorts_every_bucket_when_the_team_is_smaller_than_the_bucket_count) {
  // Seven buckets, sorted by a team of at most three threads.
  distributed buckets = distribute(scrambled(700), 8);
  EXPECT_EQ(sort_in_team(buckets, 3), sorted(scrambled(700)));
}

TEST(sort_buckets_in_team, sorts_every_bucket_for_thread_counts_past_the_team_bound) {
  constexpr int thread_count = sorting::max_team_size + 100;
  distributed buckets = distribute(scrambled(3 * thread_count), thread_count);
  EXPECT_EQ(sort_in_team(buckets, thread_count), sorted(scrambled(3 * thread_count)));
}

// The backend records each part of a call of run_parts on its own thread, and each item of the
// team's on the thread that did it, in their places while they last, and nothing once it is told
// to stop.
TEST(record_work_into, records_each_part_and_item_in_its_place_until_told_to_stop) {
  std::vector<sorting::work_span> parts(sorting::max_workers);
  std::vector<sorting::work_span> items(10);
  sorting::work_timeline timeline{.parts = parts, .calls = 0, .items = items};
  sorting::record_work_into(&timeline);
  auto nothing = [](int /*part*/, int /*parts*/) {};
  sorting::run_parts(3, nothing);
  sorting::run_parts(2, nothing);  // no place left for a second call
  constexpr int team_size = 4;
  (void)sorting::for_each_in_team(team_size, 12, nothing, nullptr);
  sorting::record_work_into(nullptr);
  sorting::run_parts(2, nothing);
  (void)sorting::for_each_in_team(team_size, 12, nothing, nullptr);

  EXPECT_EQ(timeline.calls, 1U);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE("part " + std::to_string(p));
    if (p < 3) {
      EXPECT_EQ(parts[p].thread, static_cast<int>(p));
      EXPECT_GT(parts[p].start, 0);
      EXPECT_GE(parts[p].end, parts[p].start);
    } else {
      EXPECT_EQ(parts[p].end, 0);
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_GT(items[i].start, 0);
    EXPECT_GE(items[i].end, items[i].start);
    EXPECT_GE(items[i].thread, 0);
    EXPECT_LT(items[i].thread, team_size);
  }
}

// The cut by moves of a row of groups, each of per_group buckets but the last, into parts.
struct cut {
  std::vector<int> first_group;
  std::vector<int> counts;
  int per_group = 1;
  int bucket_count = 0;

  // Each part's values and work.
  [[nodiscard]] std::vector<std::int64_t> sum_over_parts(bool work) const {
    std::vector<std::int64_t> sums;
    for (std::size_t part = 0; part + 1 < first_group.size(); ++part) {
      std::int64_t sum = 0;
      for (int group = first_group[part]; group < first_group[part + 1]; ++group) {
        const int buckets = group + 1 < static_cast<int>(counts.size())
                                ? per_group
                                : bucket_count - group * per_group;
        const int values = counts[static_cast<std::size_t>(group)];
        sum += work ? sorting::group_work(values, buckets) : values;
      }
      sums.push_back(sum);
    }
    return sums;
  }
};

cut cut_into(int parts, std::vector<int> counts, int per_group, std::int64_t most_values) {
  cut result{.first_group = std::vector<int>(static_cast<std::size_t>(parts) + 1),
             .counts = std::move(counts),
             .per_group = per_group,
             .bucket_count = 0};
  result.bucket_count = static_cast<int>(result.counts.size()) * per_group;
  sorting::cut_by_moves(result.counts, per_group, result.bucket_count, most_values,
                        result.first_group);
  // Every group in exactly one part, the parts in order.
  EXPECT_EQ(result.first_group.front(), 0);
  EXPECT_EQ(result.first_group.back(), static_cast<int>(result.counts.size()));
  EXPECT_TRUE(std::is_sorted(result.first_group.begin(), result.first_group.end()));
  return result;
}

constexpr std::int64_t no_bound = INT64_MAX;

TEST(cut_by_moves, cuts_evenly_spread_values_as_the_static_cut_does) {
  const cut even = cut_into(4, std::vector<int>(8, 1000), 10, no_bound);
  EXPECT_EQ(even.first_group, (std::vector<int>{0, 2, 4, 6, 8}));
}

// The generated values of 10^9: every value below 14.7 % of the range has three sources, the
// others two, so the first buckets hold 1.5 times the values and take 2.25 times the moves. A cut
// of equal counts of buckets gives the first part some 37 % of the moves; this cut gives each
// part its quarter, within a group's.
TEST(cut_by_moves, gives_each_part_its_share_of_the_moves_where_the_values_are_denser) {
  constexpr int groups = 1000;
  std::vector<int> counts(groups, 20'000);
  std::fill(counts.begin(), counts.begin() + 147, 30'000);
  const cut dense = cut_into(4, counts, 2, no_bound);
  const std::vector<std::int64_t> work = dense.sum_over_parts(true);
  const std::int64_t all = std::accumulate(work.begin(), work.end(), std::int64_t{0});
  const std::int64_t largest_group = sorting::group_work(30'000, 2);
  for (const std::int64_t part : work) {
    EXPECT_LE(std::abs(part - all / 4), largest_group);
  }
  EXPECT_LT(dense.first_group[1], groups / 4);
}

// One bucket of many values beside many of few: the parts' work alone would give the second part
// most of the values; it takes no more than the bound, and the first the rest.
TEST(cut_by_moves, keeps_every_part_within_the_bound_of_values) {
  std::vector<int> counts(100, 1000);
  counts[0] = 10'000;
  const cut unbounded = cut_into(2, counts, 1, no_bound);
  EXPECT_GT(unbounded.sum_over_parts(false)[1], 60'000);
  const cut bounded = cut_into(2, counts, 1, 60'000);
  for (const std::int64_t values : bounded.sum_over_parts(false)) {
    EXPECT_LE(values, 60'000);
  }
}

// A group is never split: one that holds more than the bound goes whole to one part, and parts
// past the groups that hold work stay empty.
TEST(cut_by_moves, keeps_each_group_whole_and_leaves_parts_empty_where_groups_are_few) {
  const cut few = cut_into(4, {50'000, 10}, 1, 20'000);
  std::vector<std::int64_t> values = few.sum_over_parts(false);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 0, 10, 50'000}));
  const cut none = cut_into(3, std::vector<int>(5, 0), 7, 1);
  EXPECT_EQ(none.sum_over_parts(false), (std::vector<std::int64_t>{0, 0, 0}));
}

// The last group has the buckets left over, and so more moves for its values.
TEST(cut_by_moves, counts_the_last_group_with_its_own_buckets) {
  cut result{.first_group = std::vector<int>(3),
             .counts = {1000, 1000, 1000},
             .per_group = 4,
             .bucket_count = 9};
  sorting::cut_by_moves(result.counts, result.per_group, result.bucket_count, no_bound,
                        result.first_group);
  // Work 251,000 and 251,000 for the first groups, 1,001,000 for the last, of one bucket.
  EXPECT_EQ(result.first_group, (std::vector<int>{0, 2, 3}));
}

// The largest object of a 32-bit address space: PTRDIFF_MAX where size_t has 32 bits.
constexpr std::size_t bound_of_32_bits = INT32_MAX;

struct size_case {
  std::size_t count;
  std::size_t each;
  std::size_t extra;
  std::size_t bound;
  std::optional<std::size_t> size;  // nothing where it passes the bound
};

void PrintTo(const size_case& c, std::ostream* os) {
  *os << c.count << " * " << c.each << " + " << c.extra << " within " << c.bound;
}

class checked_sizes : public testing::TestWithParam<size_case> {};

TEST_P(checked_sizes, are_the_size_or_nothing_past_the_bound) {
  const size_case& c = GetParam();
  EXPECT_EQ(sorting::checked_size(c.count, c.each, c.extra, c.bound), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    table, checked_sizes,
    testing::Values(
        size_case{0, sizeof(int), 7, bound_of_32_bits, 7},
        size_case{10, sizeof(int), 0, bound_of_32_bits, 40},
        // 2^30 ints take 2^32 bytes, which wrap to 0 in 32 bits.
        size_case{std::size_t{1} << 30, sizeof(int), 0, bound_of_32_bits, std::nullopt},
        size_case{std::size_t{1} << 30, sizeof(int), 0, UINT32_MAX, std::nullopt},
        // 2^29 ints take 2 GiB, one byte past the bound.
        size_case{std::size_t{1} << 29, sizeof(int), 0, bound_of_32_bits, std::nullopt},
        size_case{(std::size_t{1} << 29) - 1, sizeof(int), 0, bound_of_32_bits, INT32_MAX - 3},
        // A sum up to the bound and past it.
        size_case{(std::size_t{1} << 29) - 1, sizeof(int), 3, bound_of_32_bits, INT32_MAX},
        size_case{(std::size_t{1} << 29) - 1, sizeof(int), 4, bound_of_32_bits, std::nullopt},
        size_case{INT_MAX, sizeof(int), 0, bound_of_32_bits, std::nullopt},
        // What wraps the machine's own size_t, whatever its width.
        size_case{SIZE_MAX / 4 + 1, sizeof(int), 0, SIZE_MAX, std::nullopt},
        size_case{1, SIZE_MAX, 1, SIZE_MAX, std::nullopt},
        size_case{1, SIZE_MAX, 0, SIZE_MAX, SIZE_MAX},
        size_case{SIZE_MAX / 8, sizeof(int), 0, sorting::largest_object_bytes, SIZE_MAX / 8 * 4},
        size_case{SIZE_MAX / 4, sizeof(int), 0, sorting::largest_object_bytes, std::nullopt}));

// A table of counters past the bound is never asked of the allocator, which on a 64-bit machine
// would give 4 GiB.
TEST(allocate_zeroed_ints, gives_nothing_past_the_bound_and_zeros_within_it) {
  EXPECT_FALSE(sorting::allocate_zeroed_ints(std::size_t{1} << 30, bound_of_32_bits));
  EXPECT_FALSE(sorting::allocate_zeroed_ints(SIZE_MAX / 4 + 1));
  constexpr std::size_t count = 1000;
  const sorting::int_buffer ints = sorting::allocate_zeroed_ints(count, bound_of_32_bits);
  ASSERT_TRUE(ints);
  const std::span<const int> table(ints.get(), count);
  EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](int entry) { return entry == 0; }));
}

// Groups of many buckets over a bucket count near INT_MAX: 2^31 - 3 buckets of width 1, in groups
// of 216^3, as a distribution in four passes takes them.
TEST(groups_of, counts_the_groups_of_a_bucket_count_near_int_max) {
  const sorting::bucket_division buckets = sorting::divide_range(0, INT_MAX - 3, INT_MAX - 1);
  ASSERT_EQ(buckets.bucket_count, INT_MAX - 2);
  constexpr int per_group = 216 * 216 * 216;
  const sorting::bucket_division groups = sorting::groups_of(buckets, per_group);
  EXPECT_EQ(groups.bucket_count, 214);
  EXPECT_EQ(groups.bucket_of(INT_MAX - 3), 213);
  EXPECT_EQ(groups.bucket_of(213 * per_group - 1), 212);
}

}  // namespace
