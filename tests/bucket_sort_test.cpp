#include "sorting/bucket_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

// The ten values that the unseeded generator gives for a count of 10.
const std::vector<int> generated_ten = {3, 6, 7, 5, 3, 5, 6, 2, 9, 1};

struct distributed {
  sorting::bucket_table table;
  sorting::int_buffer bucketsize;

  [[nodiscard]] std::span<const int> counts() const {
    return {bucketsize.get(), static_cast<std::size_t>(table.bucket_count)};
  }
  [[nodiscard]] std::vector<std::vector<int>> buckets() const {
    std::vector<std::vector<int>> contents;
    for (int b = 0; b < table.bucket_count; ++b) {
      const auto room = table.room(b).first(static_cast<std::size_t>(counts()[b]));
      contents.emplace_back(room.begin(), room.end());
    }
    return contents;
  }
};

distributed distribute(const std::vector<int>& array, int thread_count) {
  auto table = sorting::allocate_buckets(thread_count, static_cast<int>(array.size()));
  EXPECT_TRUE(table.has_value());
  distributed result{std::move(*table), nullptr};
  result.bucketsize = sorting::distribute_into_buckets(array, result.table);
  EXPECT_NE(result.bucketsize, nullptr);
  return result;
}

std::vector<int> sort_and_gather(distributed& buckets, int thread_count) {
  sorting::sort_buckets_in_team(buckets.table, buckets.counts(), thread_count);
  std::vector<int> res(static_cast<std::size_t>(buckets.table.capacity));
  sorting::gather_buckets(buckets.table, buckets.counts(), res);
  return res;
}

struct distribution_case {
  int thread_count;
  std::vector<std::vector<int>> buckets;  // in distribution order, before sorting
};

void PrintTo(const distribution_case& c, std::ostream* os) { *os << c.thread_count << " threads"; }

class ten_values : public testing::TestWithParam<distribution_case> {};

TEST_P(ten_values, fill_buckets_in_order_and_gather_sorted) {
  distributed buckets = distribute(generated_ten, GetParam().thread_count);
  EXPECT_EQ(buckets.buckets(), GetParam().buckets);
  EXPECT_EQ(sort_and_gather(buckets, GetParam().thread_count),
            (std::vector<int>{1, 2, 3, 3, 5, 5, 6, 6, 7, 9}));
}

INSTANTIATE_TEST_SUITE_P(
    generated, ten_values,
    testing::Values(distribution_case{2, {{3, 6, 7, 5, 3, 5, 6, 2, 9, 1}}},
                    distribution_case{3, {{3, 5, 3, 5, 2, 1}, {6, 7, 6, 9}}},
                    distribution_case{4, {{3, 3, 2, 1}, {6, 5, 5, 6}, {7, 9}}},
                    distribution_case{8, {{2, 1}, {3, 3}, {6, 5, 5, 6}, {7}, {9}, {}, {}}}),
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

TEST(distribute_into_buckets, keeps_a_range_above_two_to_the_24_inside_the_last_bucket) {
  // In single precision the range 2^24 + 1 rounds down to 2^24, which would send the largest
  // value to bucket 4096, one past the last.
  constexpr int top = 1 << 24;
  constexpr int bucket_count = 4096;
  distributed buckets = distribute({top, 0}, bucket_count + 1);
  EXPECT_EQ(buckets.counts()[0], 1);
  EXPECT_EQ(buckets.counts()[bucket_count - 1], 1);
  EXPECT_EQ(sort_and_gather(buckets, bucket_count + 1), (std::vector<int>{0, top}));
}

TEST(distribute_into_buckets, handles_the_extremes_of_int) {
  const std::vector<int> array = {INT_MAX, 0, INT_MIN, -1, INT_MAX, INT_MIN + 1};
  distributed buckets = distribute(array, 4);
  std::vector<int> expected = array;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sort_and_gather(buckets, 4), expected);
}

TEST(distribute_into_buckets, puts_a_single_value_in_the_first_bucket) {
  for (const int thread_count : {2, 3, 64}) {
    distributed buckets = distribute({0}, thread_count);
    EXPECT_EQ(buckets.counts()[0], 1) << thread_count;
    EXPECT_EQ(sort_and_gather(buckets, thread_count), std::vector<int>{0});
  }
}

TEST(distribute_into_buckets, leaves_every_bucket_empty_without_values) {
  distributed buckets = distribute({}, 5);
  EXPECT_TRUE(std::all_of(buckets.counts().begin(), buckets.counts().end(),
                          [](int count) { return count == 0; }));
  EXPECT_TRUE(sort_and_gather(buckets, 5).empty());
}

// Every value of [0, count) in a scrambled order, spread over bucket_count buckets.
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
  std::vector<int> expected(700);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sort_and_gather(buckets, 3), expected);
}

TEST(sort_buckets_in_team, sorts_every_bucket_for_thread_counts_past_the_team_bound) {
  constexpr int thread_count = sorting::max_team_size + 100;
  distributed buckets = distribute(scrambled(3 * thread_count), thread_count);
  std::vector<int> expected(3 * static_cast<std::size_t>(thread_count));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sort_and_gather(buckets, thread_count), expected);
}

TEST(allocate_buckets, makes_no_buckets_below_two_threads) {
  for (const int thread_count : {1, 0, -3, INT_MIN}) {
    const auto table = sorting::allocate_buckets(thread_count, 10);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->bucket_count, 0);
  }
}

TEST(allocate_buckets, fails_cleanly_when_the_room_cannot_exist) {
  EXPECT_FALSE(sorting::allocate_buckets(INT_MAX, INT_MAX).has_value());
}

}  // namespace
