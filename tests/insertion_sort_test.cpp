/*
 * Checks that insertion sorting gives what std::sort gives, whichever kernel does the work. Each
 * test builds an input, sorts a copy with std::sort as the expected result, then runs the paths
 * listed by kernels() and compares whole vectors. Inputs come from a named table, from generated
 * shapes of growing length, and from runs placed between guard values. Sorting happens in place
 * through a span, so a path that shares its input with others gets its own copy.
 */
#include "sorting/insertion_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using sorting::detail::kernel;

// A way to sort: a kernel forced, or, without one, the kernel insertion_sort picks.
struct sort_path {
  const char* name;
  std::optional<kernel> forced;

  void sort(std::span<int> values) const {
    if (forced) {
      sorting::detail::insertion_sort_with(*forced, values);
    } else {
      sorting::insertion_sort(values);
    }
  }
};

// Every kernel this processor runs, each forced, and the one insertion_sort picks.
std::vector<sort_path> kernels() {
  // Needs no support check, so the list holds at least this entry on any processor.
  std::vector<sort_path> available = {{"dispatched", std::nullopt}};
  for (const sort_path path : {sort_path{"portable", kernel::portable},
                               sort_path{"avx2", kernel::avx2}, sort_path{"avx512", kernel::avx512},
                               sort_path{"neon", kernel::neon}, sort_path{"vsx", kernel::vsx}}) {
    // Each path in this list has forced set, so the dereference is valid. An unsupported kernel is
    // left out, and the tests then pass without having tried it.
    if (sorting::detail::kernel_supported(*path.forced)) {
      available.push_back(path);
    }
  }
  return available;
}

struct sort_case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<int> values;
};

std::vector<int> descending(int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  // Counts up from the back: a count of 3 gives 2, 1, 0, and a count of 0 gives an empty vector.
  std::iota(values.rbegin(), values.rend(), 0);
  return values;
}

std::vector<int> random_values(int count, int bound) {
  // The fixed seed makes each call with the same arguments return the same values, so a failure
  // can be repeated. INT_MAX is the largest usable bound, and INT_MIN is never drawn.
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
      // Even runs climb from 0 to 15 and odd ones fall back, so equal values meet at each joint:
      // 15, 15, then 0, 0.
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
      {"random_past_the_shifting_prefix",
       random_values(static_cast<int>(sorting::detail::shifting_prefix_limit) * 2, 5000)},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// sort_case.
void PrintTo(const sort_case& c, std::ostream* os) { *os << c.name; }

class insertion_sort_cases : public testing::TestWithParam<sort_case> {};

TEST_P(insertion_sort_cases, sorts_like_std_sort) {
  std::vector<int> expected = GetParam().values;
  std::sort(expected.begin(), expected.end());
  for (const sort_path& k : kernels()) {
    std::vector<int> values = GetParam().values;
    k.sort(values);
    EXPECT_EQ(values, expected) << k.name;
  }
}

INSTANTIATE_TEST_SUITE_P(table, insertion_sort_cases, testing::ValuesIn(sort_cases()),
                         [](const auto& info) { return info.param.name; });

// Every length around the points where the search changes its mechanism, with stops at the
// start, the end and everywhere between.
TEST(insertion_sort, sorts_every_short_length_and_shape) {
  // Declared outside the loop, so that each length draws on from the last instead of repeating its
  // values.
  std::mt19937 generator(11);
  for (int count = 0; count <= 300; ++count) {
    std::vector<int> organ_pipe(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Rises to the middle and falls again: a count of 6 gives 0, 1, 2, 3, 2, 1.
      organ_pipe[static_cast<std::size_t>(i)] = std::min(i, count - i);
    }
    std::vector<int> few_values(static_cast<std::size_t>(count));
    std::generate(few_values.begin(), few_values.end(),
                  [&] { return static_cast<int>(generator() % 4); });
    for (const std::vector<int>& input :
         {descending(count), organ_pipe, few_values, random_values(count, 1000)}) {
      std::vector<int> expected = input;
      std::sort(expected.begin(), expected.end());
      for (const sort_path& k : kernels()) {
        std::vector<int> values = input;
        k.sort(values);
        ASSERT_EQ(values, expected) << count << " values, " << k.name;
      }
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
      // Falls between 2 * (stop - 1) and 2 * stop, so it must land at index stop. With prefix 3
      // and stop 1, the values 0, 2, 4, 1 become 0, 1, 2, 4; stop 0 sends -1 to the front, and
      // stop 3 leaves 5 in place.
      values.push_back(2 * stop - 1);
      std::vector<int> expected = values;
      std::sort(expected.begin(), expected.end());
      for (const sort_path& k : kernels()) {
        std::vector<int> sorted = values;
        k.sort(sorted);
        ASSERT_EQ(sorted, expected) << "prefix " << prefix << ", stop " << stop << ", " << k.name;
      }
    }
  }
}

TEST(insertion_sort, touches_nothing_outside_its_run) {
  for (const sort_path& k : kernels()) {
    std::vector<int> values = {9, 5, 4, 3, 2, 1, -9};
    k.sort(std::span<int>(values).subspan(1, 5));
    EXPECT_EQ(values, (std::vector<int>{9, 1, 2, 3, 4, 5, -9})) << k.name;
  }
}

// Runs at every offset from a register boundary and of every length across several registers,
// between guards: greater than every value before the run, so that a kernel that looks before
// its start moves them in, and less after it.
TEST(insertion_sort, sorts_runs_at_every_alignment_and_leaves_their_neighbours_alone) {
  constexpr int guard_count = 40;
  for (const sort_path& k : kernels()) {
    // Sixteen steps of a 4-byte int span 64 bytes, the width of an AVX-512 register.
    for (int offset = 0; offset < 16; ++offset) {
      for (int count = 0; count <= 130; ++count) {
        for (const std::vector<int>& input :
             {descending(count), random_values(count, 3), random_values(count, 1000)}) {
          const int first = offset + guard_count;
          std::vector<int> values(static_cast<std::size_t>(first), INT_MAX);
          values.insert(values.end(), input.begin(), input.end());
          values.insert(values.end(), guard_count, INT_MIN);
          std::vector<int> expected = values;
          // Only the run is sorted here, so comparing whole vectors also catches a changed guard.
          std::sort(expected.begin() + first, expected.begin() + first + count);
          k.sort(std::span<int>(values).subspan(static_cast<std::size_t>(first),
                                                static_cast<std::size_t>(count)));
          ASSERT_EQ(values, expected) << k.name << ", offset " << offset << ", " << count;
        }
      }
    }
  }
}

}  // namespace
