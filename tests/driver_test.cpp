#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/input.hpp"
#include "driver/machine.hpp"
#include "driver/phase_times.hpp"
#include "driver/team_start_watch.hpp"
#include "driver/user_lines.hpp"
#include "driver/values.hpp"
#include "sorting/buffer.hpp"

namespace {

struct reason_case {
  std::string name;
  std::string said;  // what the runtime wrote on standard error as it gave up
  bool out_of_memory;
  std::string text;
};

void PrintTo(const reason_case& c, std::ostream* os) { *os << c.name; }

class runtime_reason : public testing::TestWithParam<reason_case> {};

TEST_P(runtime_reason, is_the_system_reason_where_the_runtime_gives_one) {
  const driver::runtime_reason reason = driver::runtime_failure_reason(GetParam().said);
  EXPECT_EQ(reason.out_of_memory, GetParam().out_of_memory);
  EXPECT_EQ(reason.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    runtimes, runtime_reason,
    testing::Values(
        reason_case{"gnu_thread",
                    "\nlibgomp: Thread creation failed: Resource temporarily unavailable\n", false,
                    "Resource temporarily unavailable"},
        reason_case{"gnu_memory", "\nlibgomp: Out of memory allocating 918848 bytes\n", true, ""},
        reason_case{"llvm_thread",
                    "OMP: Error #34: System unable to allocate necessary resources for OMP "
                    "thread:\nOMP: System error #11: Resource temporarily unavailable\nOMP: Hint "
                    "Try decreasing the value of OMP_NUM_THREADS.\n",
                    false, "Resource temporarily unavailable"},
        reason_case{"unknown_gnu", "\n\nlibgomp: something else  \r\nmore\n", false,
                    "something else"},
        reason_case{"unknown_other", "  it broke", false, "it broke"},
        reason_case{"nothing", "", false, ""}, reason_case{"blank", " \n\t\n", false, ""},
        reason_case{"reason_cut_short", "libgomp: Thread creation failed: ", false,
                    "Thread creation failed:"}),
    [](const auto& info) { return info.param.name; });

// Messages are joined from pieces in fixed arrays, also in a signal handler: an empty piece (the
// process name of bucket_sort, a default view with no data) adds nothing, and a piece that does
// not fit is cut at the array's end.
TEST(append_pieces, joins_the_pieces_as_far_as_the_array_reaches) {
  std::array<char, 12> text{};
  const std::size_t used =
      driver::append_pieces(text, 0, {"team ", std::string_view(), "", driver::decimal(42)});
  EXPECT_EQ(std::string_view(text.data(), used), "team 42");
  const std::size_t full = driver::append_pieces(text, used, {": ", "too long"});
  EXPECT_EQ(std::string_view(text.data(), full), "team 42: too");
  EXPECT_EQ(driver::append_pieces(text, full, {"!"}), text.size());
}

// What a runtime does as it gives up: says why on standard error and exits with status 1.
[[noreturn]] void end_as_a_runtime_does(std::string_view said) {
  std::fputs(std::string(said).c_str(), stderr);
  std::exit(1);
}

struct watched_end_case {
  std::string name;
  bool team_started;  // the team had started when the runtime ended the process
  std::string line;   // the program's line on standard error, as a regular expression
};

void PrintTo(const watched_end_case& c, std::ostream* os) { *os << c.name; }

class watched_end : public testing::TestWithParam<watched_end_case> {};

// The line says what failed: the team's start, or the team after it had started.
TEST_P(watched_end, names_the_step_at_which_the_runtime_gave_up) {
  EXPECT_EXIT(
      {
        const driver::team_start_watch watch("bucket_sort", "process 3: ", 8);
        if (GetParam().team_started) {
          driver::team_start_watch::team_started();
        }
        end_as_a_runtime_does(
            "libgomp: Thread creation failed: Resource temporarily unavailable\n");
      },
      testing::ExitedWithCode(1), "^" + GetParam().line + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    team_start_watch, watched_end,
    testing::Values(watched_end_case{"while_the_team_starts", false,
                                     "bucket_sort: process 3: cannot start a team of 8 threads: "
                                     "Resource temporarily unavailable"},
                    watched_end_case{"once_the_team_has_started", true,
                                     "bucket_sort: process 3: the team of 8 threads failed as it "
                                     "sorted: Resource temporarily unavailable"}),
    [](const auto& info) { return info.param.name; });

// The fields of text, split at spaces and line ends.
std::vector<std::string> fields_of(const std::string& text) {
  std::istringstream stream(text);
  return {std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
}

// Whether field is a wall-clock time as the lines print it: a non-negative number of nine
// decimals.
bool is_wall_time(const std::string& field) {
  constexpr std::size_t decimals = 9;
  if (field.size() < decimals + 2 || field[field.size() - decimals - 1] != '.') {
    return false;
  }
  std::string digits = field;
  digits.erase(field.size() - decimals - 1, 1);
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// Whether line has the fields of expected, where each "WALL" stands for any wall-clock time.
bool matches_with_any_walls(const std::string& line, const std::string& expected) {
  const std::vector<std::string> found = fields_of(line);
  const std::vector<std::string> wanted = fields_of(expected);
  if (found.size() != wanted.size()) {
    return false;
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (wanted[i] == "WALL" ? !is_wall_time(found[i]) : found[i] != wanted[i]) {
      return false;
    }
  }
  return true;
}

// A phase entered more than once takes the sum of its spans, a phase that the run never entered
// is written with zeros, and each line names the phases it is given, with the process where one
// is given, each line in one write of its own. The processor readings are the caller's, as the
// programs pass them.
TEST(phase_times, sum_the_spans_of_each_phase) {
  const std::string path =
      testing::TempDir() + "bucket_sort_phase_times_" + std::to_string(getpid());
  std::remove(path.c_str());
  ASSERT_EQ(setenv(driver::phase_times_variable, path.c_str(), 1), 0);
  driver::phase_times times;
  ASSERT_EQ(driver::open_phase_times(times), 0);
  ASSERT_EQ(unsetenv(driver::phase_times_variable), 0);
  constexpr std::clock_t quarter = CLOCKS_PER_SEC / 4;
  using driver::timed_phase;
  driver::enter_phase(times, timed_phase::generation, 0);
  driver::enter_phase(times, timed_phase::distribution, 1 * quarter);
  driver::enter_phase(times, timed_phase::exchange, 2 * quarter);
  driver::enter_phase(times, timed_phase::distribution, 4 * quarter);
  driver::enter_phase(times, timed_phase::report, 8 * quarter);
  driver::leave_phase(times, 12 * quarter);
  EXPECT_EQ(driver::write_phase_times(times, driver::bucket_sort_mpi_phases, 10, 4, 2), 0);
  EXPECT_EQ(driver::write_phase_times(times, driver::bucket_sort_phases, 10, -3), 0);

  std::ifstream file(path);
  const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  const std::size_t first_end = written.find('\n');
  ASSERT_TRUE(first_end != std::string::npos && written.ends_with('\n') &&
              written.find('\n', first_end + 1) == written.size() - 1)
      << written;
  const std::string first = written.substr(0, first_end);
  const std::string second = written.substr(first_end + 1);
  EXPECT_TRUE(matches_with_any_walls(
      first,
      "values 10 threads 4 process 2 generation WALL 0.250000 distribution WALL 1.250000 exchange "
      "WALL 0.500000 sort 0.000000000 0.000000 report WALL 1.000000"))
      << first;
  EXPECT_TRUE(
      matches_with_any_walls(second,
                             "values 10 threads -3 generation WALL 0.250000 distribution "
                             "WALL 1.250000 sort 0.000000000 0.000000 report WALL 1.000000"))
      << second;
}

// The count's bound, exactly: INT_MAX and its neighbours, and numbers far past it however they
// are written. A parser that refused INT_MAX itself, or wrapped a larger count into range, fails.
TEST(read_count, takes_int_max_and_refuses_every_count_past_it) {
  struct count_text {
    std::string_view text;
    int count;
    driver::count_error error;
  };
  using driver::count_error;
  const std::vector<count_text> cases = {
      {"2147483646", INT_MAX - 1, count_error::none},
      {"2147483647", INT_MAX, count_error::none},
      {"+2147483647\n", INT_MAX, count_error::none},
      {"0002147483647", INT_MAX, count_error::none},
      {"2147483648", 0, count_error::too_large},
      {"4294967296", 0, count_error::too_large},            // 2^32: zero in its low 32 bits
      {"4294967297", 0, count_error::too_large},            // 2^32 + 1: one in them
      {"18446744073709551617", 0, count_error::too_large},  // past 64 bits
      {"-2147483648", 0, count_error::negative},
      {"-0", 0, count_error::none},
  };
  for (const auto& [text, count, error] : cases) {
    SCOPED_TRACE(text);
    std::string input(text);
    std::FILE* const stream = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(stream, nullptr);
    const driver::count_reading reading = driver::read_count(stream);
    (void)std::fclose(stream);
    EXPECT_EQ(reading.error, error);
    if (error == count_error::none) {
      EXPECT_EQ(reading.count, count);
    }
  }
}

// The sizes that the kernel gives its caches, as a machine without the C library's name for them
// has them read.
TEST(bytes_of_cache_size, reads_the_kernel_s_text) {
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"512K\n", std::size_t{512} << 10},
      {"32768K\n", std::size_t{32} << 20},
      {"1M\n", std::size_t{1} << 20},
      {"4096", 4096},
      {"", 0},
      {"none\n", 0}};
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(driver::bytes_of_cache_size(text), bytes) << text;
  }
}

// The largest object of a 32-bit address space: PTRDIFF_MAX where size_t has 32 bits.
constexpr std::size_t bound_of_32_bits = INT32_MAX;

struct list_bytes_case {
  std::size_t count;
  driver::pages kind;
  std::size_t bound;
  std::optional<std::size_t> bytes;  // nothing where the list passes the bound
};

void PrintTo(const list_bytes_case& c, std::ostream* os) {
  *os << c.count << " values on " << (c.kind == driver::pages::plain ? "plain pages" : "huge pages")
      << " within " << c.bound;
}

class value_list_bytes : public testing::TestWithParam<list_bytes_case> {};

TEST_P(value_list_bytes, hold_the_values_or_are_nothing_past_the_bound) {
  const list_bytes_case& c = GetParam();
  EXPECT_EQ(driver::value_list_bytes(c.count, c.kind, c.bound), c.bytes);
}

constexpr std::size_t huge = driver::huge_page_bytes;
constexpr std::size_t values_in_huge_page = huge / sizeof(int);

INSTANTIATE_TEST_SUITE_P(
    table, value_list_bytes,
    testing::Values(
        // An empty list has room for one value.
        list_bytes_case{0, driver::pages::plain, bound_of_32_bits, sizeof(int)},
        list_bytes_case{0, driver::pages::huge_where_allowed, bound_of_32_bits, sizeof(int)},
        // Below a huge page a list takes plain pages, from a huge page on whole huge pages.
        list_bytes_case{10, driver::pages::huge_where_allowed, bound_of_32_bits, 40},
        list_bytes_case{values_in_huge_page, driver::pages::huge_where_allowed, bound_of_32_bits,
                        huge},
        list_bytes_case{values_in_huge_page + 1, driver::pages::huge_where_allowed,
                        bound_of_32_bits, 2 * huge},
        list_bytes_case{values_in_huge_page + 1, driver::pages::plain, bound_of_32_bits,
                        huge + sizeof(int)},
        // A 32-bit address space: 2^30 values take 2^32 bytes, which wrap to 0 there.
        list_bytes_case{std::size_t{1} << 30, driver::pages::plain, bound_of_32_bits, std::nullopt},
        list_bytes_case{std::size_t{1} << 30, driver::pages::huge_where_allowed, bound_of_32_bits,
                        std::nullopt},
        list_bytes_case{std::size_t{1} << 29, driver::pages::plain, bound_of_32_bits, std::nullopt},
        list_bytes_case{INT_MAX, driver::pages::huge_where_allowed, bound_of_32_bits, std::nullopt},
        list_bytes_case{(std::size_t{1} << 29) - 1, driver::pages::plain, bound_of_32_bits,
                        INT32_MAX - 3},
        // Rounded up to whole huge pages, the same list passes the bound; a huge page less
        // fits.
        list_bytes_case{(std::size_t{1} << 29) - 1, driver::pages::huge_where_allowed,
                        bound_of_32_bits, std::nullopt},
        list_bytes_case{(std::size_t{1} << 29) - values_in_huge_page,
                        driver::pages::huge_where_allowed, bound_of_32_bits,
                        (std::size_t{1} << 31) - huge},
        // What wraps the machine's own size_t, whatever its width.
        list_bytes_case{SIZE_MAX / 4 + 1, driver::pages::plain, SIZE_MAX, std::nullopt},
        list_bytes_case{SIZE_MAX / 4, driver::pages::huge_where_allowed, SIZE_MAX, std::nullopt}));

// A count whose bytes wrap around to a small list gets none: neither 0 bytes nor a few huge
// pages that the values would overrun.
TEST(allocate_values, gives_nothing_for_a_count_past_the_address_space) {
  for (const driver::pages kind : {driver::pages::plain, driver::pages::huge_where_allowed}) {
    EXPECT_FALSE(driver::allocate_values(SIZE_MAX / 4 + 1, kind));
    EXPECT_FALSE(driver::allocate_values(SIZE_MAX / 4, kind));
    EXPECT_TRUE(driver::allocate_values(values_in_huge_page + 1, kind));
  }
}

}  // namespace
