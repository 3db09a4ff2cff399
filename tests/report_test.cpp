#include "report.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <numeric>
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
  std::vector<int> values(static_cast<std::size_t>(last - first + 1));
  std::iota(values.begin(), values.end(), first);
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
  std::vector<int> steps;  // every step from 0 to 11 from every last digit
  for (int start = 90; start < 100; ++start) {
    for (int step = 0; step <= 11; ++step) {
      steps.push_back(start);
      steps.push_back(start + step);
    }
  }
  return {
      {"empty", {}},
      {"zero", {0}},
      {"repeats", {0, 0, 0, 7, 7, 7, 7, 12, 12}},
      {"carries_into_new_digits", run_of(0, 1'200)},
      {"carries_at_millions", run_of(9'999'990, 10'000'010)},
      {"steps_of_zero_to_eleven", steps},
      {"past_eight_digits", run_of(99'999'990, 100'000'010)},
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

// The length foretold for the lines of the values, in any order, is the length written.
TEST_P(sorted_lines, length_is_known_before_formatting) {
  const std::vector<int>& values = GetParam().values;
  for (const int thread_number : {0, 7, -3, INT_MAX, INT_MIN}) {
    EXPECT_EQ(driver::sorted_lines_length(thread_number, values),
              printf_lines(thread_number, values).size())
        << "thread number " << thread_number;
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
