#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "driver/team_start_watch.hpp"
#include "driver/user_lines.hpp"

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

}  // namespace
