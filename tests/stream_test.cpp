#include "driver/values.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

namespace model = driver::generator_model;

constexpr int largest_size = INT_MAX;  // 2^31 - 1, the largest count of values

// The first count values of rand() after srand(1), as it returns them.
std::vector<int> rand_values(std::size_t count) {
  std::srand(1);
  std::vector<int> values(count);
  for (int& value : values) {
    value = std::rand();
  }
  return values;
}

// Enough of the stream for every block below: the furthest ends at 10^6 + 3.
const std::vector<int>& reference() {
  static const std::vector<int> values = rand_values(1'000'064);
  return values;
}

// The values at [first, first + count) of the stream for size, from rand() drawn that far.
std::vector<int> expected_values(std::int64_t first, std::size_t count, int size) {
  const auto from = reference().begin() + first;
  std::vector<int> values(from, from + static_cast<std::ptrdiff_t>(count));
  for (int& value : values) {
    value %= size;
  }
  return values;
}

// The model's start of the stream, read but not checked: what the model itself gives.
model::lag_state model_start() {
  model::lag_state start{};
  EXPECT_TRUE(model::read_initial_state(start)) << "the C library's generator is not the model's";
  return start;
}

struct block_case {
  std::string name;
  std::int64_t first;
  std::size_t count;
  int size;
};

void PrintTo(const block_case& c, std::ostream* os) { *os << c.name; }

class stream_block : public testing::TestWithParam<block_case> {};

// Each block by the model alone and by the program's own path (the model, checked once), against
// rand() drawn that far.
TEST_P(stream_block, is_rand_drawn_that_far) {
  const block_case& c = GetParam();
  const std::vector<int> expected = expected_values(c.first, c.count, c.size);
  const model::lag_state start = model_start();
  std::vector<int> by_model(c.count, -1);
  model::generate_values_from(by_model, c.first, c.size, &start);
  EXPECT_EQ(by_model, expected);
  std::vector<int> by_program(c.count, -1);
  driver::generate_values_from(by_program, c.first, c.size);
  EXPECT_EQ(by_program, expected);
}

// Offsets where the lags meet the state's edges (30, 31, 32), where glibc's seeding would end if
// it were replayed (343, 344: 31 words and the 310 discarded), and one far off; a block across
// each, a block across the model's internal blocks of words; counts of values from 1 on.
INSTANTIATE_TEST_SUITE_P(
    offsets_and_sizes, stream_block,
    testing::Values(
        block_case{"at_0", 0, 1, largest_size}, block_case{"at_1", 1, 1, largest_size},
        block_case{"at_30", 30, 1, largest_size}, block_case{"at_31", 31, 1, largest_size},
        block_case{"at_32", 32, 1, largest_size}, block_case{"at_343", 343, 1, largest_size},
        block_case{"at_344", 344, 1, largest_size},
        block_case{"at_1000000", 1'000'000, 1, largest_size},
        block_case{"from_0_across_1", 0, 4, largest_size},
        block_case{"across_30_31_32", 28, 7, largest_size},
        block_case{"across_343_344", 340, 8, largest_size},
        block_case{"across_1000000", 999'997, 7, largest_size},
        block_case{"across_internal_blocks", 300, 5000, largest_size},
        block_case{"none", 344, 0, largest_size}, block_case{"size_1", 0, 1, 1},
        block_case{"size_2", 0, 2, 2}, block_case{"size_2_second", 1, 1, 2},
        block_case{"size_3", 0, 3, 3}, block_case{"size_1000_whole", 0, 1000, 1000},
        block_case{"size_1000_tail", 343, 657, 1000}, block_case{"size_65537", 30, 2000, 65537},
        block_case{"size_two_to_the_30", 30, 2000, 1 << 30},
        block_case{"size_two_to_the_30_plus_1", 30, 2000, (1 << 30) + 1},
        block_case{"size_1000003_up_to_its_end", 999'990, 13, 1'000'003},
        block_case{"size_largest_less_1", 343, 2000, largest_size - 1}),
    [](const auto& info) { return info.param.name; });

// The remainder by multiplication, against %, at the edges of every divisor's range of
// dividends and at pseudo-random dividends between.
TEST(modulus, is_the_remainder_for_every_31_bit_dividend) {
  const std::vector<std::uint32_t> divisors = {1,
                                               2,
                                               3,
                                               7,
                                               10,
                                               641,
                                               65535,
                                               65536,
                                               65537,
                                               1'000'003,
                                               (1U << 30) - 1,
                                               1U << 30,
                                               (1U << 30) + 1,
                                               1'431'655'765,
                                               INT_MAX - 2,
                                               INT_MAX - 1,
                                               INT_MAX};
  constexpr std::uint32_t largest_dividend = INT_MAX;
  std::uint64_t seed = 0x9e3779b97f4a7c15U;
  for (const std::uint32_t d : divisors) {
    const model::modulus m = model::modulus_for(static_cast<int>(d));
    const std::uint32_t top_multiple = largest_dividend / d * d;
    std::vector<std::uint32_t> dividends = {0,
                                            1,
                                            d - 1,
                                            d,
                                            d + 1,
                                            top_multiple - 1,
                                            top_multiple,
                                            largest_dividend - 1,
                                            largest_dividend};
    for (int i = 0; i < 10'000; ++i) {
      seed = seed * 6364136223846793005U + 1442695040888963407U;
      dividends.push_back(static_cast<std::uint32_t>(seed >> 33U));
    }
    for (const std::uint32_t v : dividends) {
      if (v <= largest_dividend) {
        ASSERT_EQ(model::remainder(v, m), v % d) << v << " % " << d;
      }
    }
  }
}

// Stand-ins for what a caller of checked_start draws from, each counting its calls from 0.
int calls = 0;

// The C standard's sample generator: a C library of another kind.
int other_library() {
  static std::uint32_t next = 1;
  if (calls++ == 0) {
    next = 1;
  }
  next = next * 1103515245U + 12345U;
  return static_cast<int>((next / 65536U) % 32768U);
}

// rand(), but with the low bit of its first value changed.
int rand_first_wrong() { return calls++ == 0 ? std::rand() ^ 1 : std::rand(); }

// rand(), but one more at the last value the check compares.
int rand_last_checked_wrong() {
  return calls++ == model::check_values - 1 ? std::rand() + 1 : std::rand();
}

struct reference_case {
  std::string name;
  int (*next)();
};

void PrintTo(const reference_case& c, std::ostream* os) { *os << c.name; }

class disagreeing_reference : public testing::TestWithParam<reference_case> {};

// Where the model does not give what the generator gives, the program replays rand() instead,
// and its values are still rand()'s.
TEST_P(disagreeing_reference, makes_the_stream_fall_back_to_replaying_rand) {
  calls = 0;
  model::lag_state state{};
  const model::lag_state* const start = model::checked_start(GetParam().next, state);
  EXPECT_EQ(start, nullptr);
  std::vector<int> values(8, -1);
  model::generate_values_from(values, 340, 1000, start);
  EXPECT_EQ(values, expected_values(340, 8, 1000));
}

INSTANTIATE_TEST_SUITE_P(references, disagreeing_reference,
                         testing::Values(reference_case{"another_library", other_library},
                                         reference_case{"first_value_wrong", rand_first_wrong},
                                         reference_case{"last_checked_value_wrong",
                                                        rand_last_checked_wrong}),
                         [](const auto& info) { return info.param.name; });

// On this C library the model holds, so the program's own path does not replay.
TEST(checked_start, is_the_model_where_rand_is_the_model) {
  model::lag_state state{};
  const model::lag_state* const start = model::checked_start(std::rand, state);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(*start, model_start());
}

// A model whose start is wrong only in a bit that rand() never shows, the low bit of the oldest
// word, is still caught: the carries out of it reach the values within the check.
TEST(model_foretells, catches_a_start_wrong_in_a_hidden_bit) {
  model::lag_state start = model_start();
  std::srand(1);
  EXPECT_TRUE(model::model_foretells(start, std::rand));
  start[0] ^= 1U;
  std::srand(1);
  EXPECT_FALSE(model::model_foretells(start, std::rand));
}

// The far end of the stream, against rand() drawn 2^31 - 1 times (about 25 s; labelled large).
TEST(large_offset, the_last_indices_are_rand_drawn_that_far) {
  constexpr std::int64_t tail_first = largest_size - 8;   // the last 8 indices, 2^31 - 2 among them
  constexpr std::int64_t middle_first = (1LL << 30) - 4;  // 8 indices across 2^30
  constexpr std::size_t count = 8;
  std::vector<int> middle(count);
  std::vector<int> tail(count);
  std::srand(1);
  for (std::int64_t i = 0; i < largest_size; ++i) {
    const int value = std::rand() % largest_size;
    if (i >= middle_first && i < middle_first + static_cast<std::int64_t>(count)) {
      middle[static_cast<std::size_t>(i - middle_first)] = value;
    } else if (i >= tail_first) {
      tail[static_cast<std::size_t>(i - tail_first)] = value;
    }
  }
  const model::lag_state start = model_start();
  for (const auto& [first, expected] :
       {std::pair{middle_first, middle}, std::pair{tail_first, tail}}) {
    std::vector<int> values(count, -1);
    model::generate_values_from(values, first, largest_size, &start);
    EXPECT_EQ(values, expected) << "from " << first;
    driver::generate_values_from(values, first, largest_size);
    EXPECT_EQ(values, expected) << "from " << first;
  }
  std::vector<int> last_but_one(1, -1);
  driver::generate_values_from(last_but_one, largest_size - 2, largest_size);
  EXPECT_EQ(last_but_one.front(), tail[count - 2]);
}

}  // namespace
