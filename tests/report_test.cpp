#include "driver/report.hpp"
#include "driver/output.hpp"
#include "driver/report_buffers.hpp"
#include "tests/sanitizers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What printf makes of the lines: the text the writer must match byte for byte.
std::string printf_lines(int thread_number, const std::vector<int>& values) {
  std::string text;
  for (const int value : values) {
    std::array<char, driver::longest_report_line> line{};
    const int length =
        std::snprintf(line.data(), line.size(), "Sorted %d : %d\n", thread_number, value);
    text.append(line.data(), static_cast<std::size_t>(length));
  }
  return text;
}

// The writer's lines, through a file, with a block of block_size.
std::string written_lines(int thread_number, const std::vector<int>& values,
                          std::size_t block_size) {
  std::FILE* const file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  std::vector<char> block(block_size);
  driver::report_output out{.fd = fileno(file), .block = block};
  driver::write_sorted_lines(out, thread_number, values);
  EXPECT_TRUE(driver::flush(out));
  std::string text(static_cast<std::size_t>(lseek(fileno(file), 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fileno(file), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::fclose(file);
  return text;
}

struct lines_case {
  std::string name;
  std::vector<int> values;
};

void PrintTo(const lines_case& c, std::ostream* os) { *os << c.name; }

// Every value in [first, last].
std::vector<int> run_of(int first, int last) {
  std::vector<int> values;
  // Counted in a wider type, so that a run may end at INT_MAX.
  for (long long value = first; value <= last; ++value) {
    values.push_back(static_cast<int>(value));
  }
  return values;
}

// Each power of ten from 1 to 10^9 and its neighbours, of either sign.
std::vector<int> around_powers_of_ten() {
  std::vector<int> values;
  for (long long power = 1; power <= 1'000'000'000; power *= 10) {
    for (const long long value : {power - 1, power, power + 1}) {
      values.push_back(static_cast<int>(value));
      values.push_back(static_cast<int>(-value));
    }
  }
  return values;
}

std::vector<lines_case> lines_cases() {
  // Every step from 0 to 11, one past the largest that steps the digits on, from every last
  // digit, at one digit, at eight, and under a head of one and of two digits.
  std::vector<int> steps;
  for (const int base : {0, 99'999'900, 199'999'900, 2'147'483'500}) {
    for (int start = base + 90; start < base + 100; ++start) {
      for (int step = 0; step <= 11; ++step) {
        steps.push_back(start);
        steps.push_back(start + step);
      }
    }
  }
  // Repeats on both sides of every carry out of the last eight digits and into a new width.
  std::vector<int> repeats_across_carries;
  for (const int carried : {10, 100'000'000, 200'000'000, 1'000'000'000, 2'000'000'000}) {
    repeats_across_carries.insert(repeats_across_carries.end(),
                                  {carried - 2, carried - 1, carried - 1, carried - 1, carried,
                                   carried, carried, carried + 1, carried + 1});
  }
  return {
      {"empty", {}},
      {"zero", {0}},
      {"repeats", {0, 0, 0, 7, 7, 7, 7, 12, 12}},
      {"carries_into_new_digits", run_of(0, 1'200)},
      {"carries_at_millions", run_of(9'999'990, 10'000'010)},
      {"steps_of_zero_to_eleven", steps},
      {"past_eight_digits", run_of(99'999'990, 100'000'010)},
      {"into_a_two_digit_head", run_of(999'999'990, 1'000'000'010)},
      {"carries_under_a_head", run_of(1'299'999'000, 1'300'001'000)},
      {"up_to_the_largest_int", run_of(INT_MAX - 1'000, INT_MAX)},
      {"repeats_across_carries", repeats_across_carries},
      {"past_the_largest_int", {INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1, 0, 1}},
      {"back_below_eight_digits", {100'000'000, 99'999'999, 99'999'999, 100'000'000, 5, 6}},
      {"jumps_and_falls", {3, 1'000, 999, 1'000'000, 4, 4, 13, 23, 24}},
      {"negative_values", {INT_MIN, INT_MIN + 1, -100, -11, -10, -9, -1, 0, 1, 9, 10}},
      {"extremes", {INT_MIN, INT_MAX, INT_MAX, 0, INT_MAX - 1, INT_MAX}},
      {"around_every_power_of_ten", around_powers_of_ten()},
  };
}

class sorted_lines : public testing::TestWithParam<lines_case> {};

TEST_P(sorted_lines, match_printf_byte_for_byte) {
  const std::vector<int>& values = GetParam().values;
  EXPECT_EQ(written_lines(0, values, driver::report_block_size), printf_lines(0, values));
}

TEST_P(sorted_lines, match_printf_with_any_thread_number) {
  const std::vector<int>& values = GetParam().values;
  for (const int thread_number : {7, -3, INT_MAX, INT_MIN}) {
    EXPECT_EQ(written_lines(thread_number, values, driver::report_block_size),
              printf_lines(thread_number, values))
        << "thread number " << thread_number;
  }
}

// A block just large enough for one line is written out before nearly every line.
TEST_P(sorted_lines, match_printf_across_block_boundaries) {
  const std::vector<int>& values = GetParam().values;
  for (const std::size_t block_size : {driver::longest_report_line, std::size_t{100}}) {
    EXPECT_EQ(written_lines(INT_MIN, values, block_size), printf_lines(INT_MIN, values))
        << "block of " << block_size;
  }
}

// The length foretold for the lines of the values, in any order and on any count of workers, is
// the length written.
TEST_P(sorted_lines, length_is_known_before_formatting) {
  const std::vector<int>& values = GetParam().values;
  for (const int thread_number : {0, 7, -3, INT_MAX, INT_MIN}) {
    for (const int workers : {1, 3}) {
      EXPECT_EQ(driver::sorted_lines_length(thread_number, values, workers),
                printf_lines(thread_number, values).size())
          << "thread number " << thread_number << ", " << workers << " workers";
    }
  }
}

// What a writer of the caller's receives: every block in order, and the errno it gives.
struct collected {
  std::string text{};
  std::size_t blocks = 0;
  std::size_t fail_at_block = SIZE_MAX;  // the block whose write fails, with ENOSPC
};

int collect(void* target, std::string_view text) {
  auto& into = *static_cast<collected*>(target);
  if (into.blocks++ == into.fail_at_block) {
    return ENOSPC;
  }
  into.text.append(text);
  return 0;
}

// The whole report through a writer, in blocks of every size the writer can meet.
TEST_P(sorted_lines, reach_a_writer_as_they_would_a_file) {
  const std::vector<int>& values = GetParam().values;
  const std::string expected = std::string(driver::report_separator) + printf_lines(0, values) +
                               "Time : 1.500000 seconds\nNumbers : 12 \nProcesses : -4 \n";
  for (const std::size_t block_size :
       {driver::longest_report_line, std::size_t{100}, driver::report_block_size}) {
    collected into;
    std::vector<char> block(block_size);
    driver::report_output out{.writer = {.write = collect, .target = &into}, .block = block};
    driver::write_separator(out);
    driver::write_sorted_lines(out, 0, values);
    driver::write_closing_lines(out, 1.5, 12, -4);
    EXPECT_TRUE(driver::flush(out));
    EXPECT_EQ(into.text, expected) << "block of " << block_size;
  }
}

INSTANTIATE_TEST_SUITE_P(table, sorted_lines, testing::ValuesIn(lines_cases()),
                         [](const auto& info) { return info.param.name; });

// Lines of every width, then ten-digit values that ascend as a report's do, each twice, across
// the carries into 2,000,000,000: enough for a team of 8 to share.
std::vector<int> lines_for_a_team() {
  std::vector<int> values = run_of(0, 1'000);
  constexpr int ten_digits_below_a_carry = 1'999'700'000;
  constexpr int doubled = 700'000;
  for (int i = 0; i < doubled; ++i) {
    values.push_back(ten_digits_below_a_carry + i / 2);
  }
  return values;
}

// ThreadSanitizer records every read: the 1 GiB that the test below reads would take 2 GiB of it.
using test_build::thread_sanitized;

// The lines of 2^28 values, as many as a 32-bit address space holds two lists of, take more
// than 4 GiB of text: 23 chars a line for the thread number INT_MIN and the value 0. The values
// are the zeros of fresh pages that are only read, which cost no memory.
TEST(sorted_lines_length, passes_four_gib_for_a_32_bit_machine_s_values) {
  if (thread_sanitized) {
    GTEST_SKIP() << "ThreadSanitizer's record of the reads would take 2 GiB";
  }
  constexpr std::size_t count = std::size_t{1} << 28;
  void* const pages = mmap(nullptr, count * sizeof(int), PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) {
    GTEST_SKIP() << "no room for 1 GiB of address space: " << std::strerror(errno);
  }
  const std::span<const int> zeros(static_cast<const int*>(pages), count);
  const std::uint64_t line_length = printf_lines(INT_MIN, {0}).size();
  ASSERT_EQ(line_length, 23U);
  for (const int workers : {1, 3}) {
    EXPECT_EQ(driver::sorted_lines_length(INT_MIN, zeros, workers), line_length * count)
        << workers << " workers";
  }
  munmap(pages, count * sizeof(int));
}

// Formatted by teams whose blocks are small, so that the threads hand hundreds of blocks round
// the ring, the lines still arrive in order after what the block held, and after a failed write
// nothing more arrives.
TEST(parallel_lines, reach_the_writer_in_order_from_every_team) {
  const std::vector<int> values = lines_for_a_team();
  const std::string expected = std::string(driver::report_separator) + printf_lines(0, values);
  constexpr std::size_t small_lines_buffer = std::size_t{64} << 10;
  for (const int workers : {2, 3, 8}) {
    for (const std::size_t fail_at_block : {SIZE_MAX, std::size_t{5}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, failing at block " +
                   std::to_string(fail_at_block));
      collected into{.fail_at_block = fail_at_block};
      std::vector<char> block(driver::report_block_size);
      std::vector<char> lines_buffer(small_lines_buffer);
      driver::report_output out{.writer = {.write = collect, .target = &into}, .block = block};
      driver::write_separator(out);
      driver::write_sorted_lines_in_parallel(
          out, 0, values, {.workers = workers, .buffer = lines_buffer, .team = {}});
      const bool written = driver::flush(out);
      if (fail_at_block == SIZE_MAX) {
        EXPECT_TRUE(written);
        EXPECT_EQ(into.text, expected);
        EXPECT_GT(into.blocks, std::size_t{100});
      } else {
        EXPECT_FALSE(written);
        EXPECT_EQ(out.error, ENOSPC);
        EXPECT_TRUE(expected.starts_with(into.text));
        EXPECT_LT(into.text.size(), expected.size());
      }
    }
  }
}

// The writer's first error stands, and nothing after it is written.
TEST(report_writer, keeps_its_first_error_and_drops_the_rest) {
  collected into{.fail_at_block = 1};
  std::vector<char> block(driver::longest_report_line);
  driver::report_output out{.writer = {.write = collect, .target = &into}, .block = block};
  driver::write_separator(out);
  EXPECT_TRUE(driver::flush(out));
  driver::write_sorted_lines(out, 0, std::vector<int>{1, 2, 3, 4, 5});
  EXPECT_FALSE(driver::flush(out));
  EXPECT_EQ(out.error, ENOSPC);
  EXPECT_EQ(into.text, driver::report_separator);
  driver::write_closing_lines(out, 0, 5, 2);
  EXPECT_FALSE(driver::flush(out));
  EXPECT_EQ(into.text, driver::report_separator);
}

}  // namespace
