#include "sorting/insertion_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct sort_case {
  std::string name;
  std::vector<int> values;
};

std::vector<int> descending(int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  std::iota(values.rbegin(), values.rend(), 0);
  return values;
}

std::vector<int> random_values(int count, int bound) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> distribution(-bound, bound);
  std::vector<int> values(static_cast<std::size_t>(count));
  std::generate(values.begin(), values.end(), [&] { return distribution(generator); });
  return values;
}

std::vector<sort_case> sort_cases() {
  std::vector<int> ascending(100);
  std::iota(ascending.begin(), ascending.end(), -50);
  std::vector<int> sawtooth;
  for (int run = 0; run < 8; ++run) {
    for (int v = 0; v < 16; ++v) {
      sawtooth.push_back(run % 2 == 0 ? v : 15 - v);
    }
  }
  return {
      {"empty", {}},
      {"one_value", {42}},
      {"two_values_swapped", {2, 1}},
      {"generated_five", {3, 1, 2, 0, 3}},
      {"generated_ten", {3, 6, 7, 5, 3, 5, 6, 2, 9, 1}},
      {"descending_five", {5, 4, 3, 2, 1}},
      {"all_equal", std::vector<int>(50, 7)},
      {"negatives_and_positives", {3, -1, 0, -7, 2, INT_MIN, INT_MAX, -1}},
      {"ascending", ascending},
      {"descending", descending(300)},
      {"sawtooth_runs", sawtooth},
      {"random_with_duplicates", random_values(500, 20)},
      {"random_wide", random_values(2000, INT_MAX)},
  };
}

void PrintTo(const sort_case& c, std::ostream* os) { *os << c.name; }

class insertion_sort_cases : public testing::TestWithParam<sort_case> {};

TEST_P(insertion_sort_cases, sorts_like_std_sort) {
  std::vector<int> values = GetParam().values;
  std::vector<int> expected = values;
  std::sort(expected.begin(), expected.end());
  sorting::insertion_sort(values);
  EXPECT_EQ(values, expected);
}

INSTANTIATE_TEST_SUITE_P(table, insertion_sort_cases, testing::ValuesIn(sort_cases()),
                         [](const auto& info) { return info.param.name; });

// Every length around the points where the search changes its mechanism, with stops at the
// start, the end and everywhere between.
TEST(insertion_sort, sorts_every_short_length_and_shape) {
  std::mt19937 generator(11);
  for (int count = 0; count <= 300; ++count) {
    std::vector<int> organ_pipe(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      organ_pipe[static_cast<std::size_t>(i)] = std::min(i, count - i);
    }
    std::vector<int> few_values(static_cast<std::size_t>(count));
    std::generate(few_values.begin(), few_values.end(),
                  [&] { return static_cast<int>(generator() % 4); });
    for (std::vector<int> values :
         {descending(count), organ_pipe, few_values, random_values(count, 1000)}) {
      std::vector<int> expected = values;
      std::sort(expected.begin(), expected.end());
      sorting::insertion_sort(values);
      ASSERT_EQ(values, expected) << count << " values";
    }
  }
}

// A sorted prefix of even numbers and one odd value after it, for every prefix length and every
// place the odd value can stop.
TEST(insertion_sort, stops_at_every_position_of_every_prefix) {
  for (int prefix = 1; prefix <= 200; ++prefix) {
    for (int stop = 0; stop <= prefix; ++stop) {
      std::vector<int> values(static_cast<std::size_t>(prefix));
      for (int i = 0; i < prefix; ++i) {
        values[static_cast<std::size_t>(i)] = 2 * i;
      }
      values.push_back(2 * stop - 1);
      std::vector<int> expected = values;
      std::sort(expected.begin(), expected.end());
      sorting::insertion_sort(values);
      ASSERT_EQ(values, expected) << "prefix " << prefix << ", stop " << stop;
    }
  }
}

TEST(insertion_sort, touches_nothing_outside_its_run) {
  std::vector<int> values = {9, 5, 4, 3, 2, 1, -9};
  sorting::insertion_sort(std::span<int>(values).subspan(1, 5));
  EXPECT_EQ(values, (std::vector<int>{9, 1, 2, 3, 4, 5, -9}));
}

}  // namespace
