// Runs the built program as a user would and checks its whole output and exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct run_result {
  bool exited = false;  // false when a signal ended the program
  int status = -1;      // exit status, or the signal's number
  std::string out;
  std::string err;
  long peak_kib = 0;  // the program's peak resident memory
};

// A file in the test's temporary folder, removed when the test is done with it.
class temporary_file {
 public:
  temporary_file() : path_(testing::TempDir() + "bucket_sort_e2e_XXXXXX") {
    const int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    close(fd);
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  ~temporary_file() { std::remove(path_.c_str()); }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string read() const {
    std::ifstream file(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

 private:
  std::string path_;
};

// Runs the program with `arguments`, `input` on standard input and standard output sent to
// stdout_path, or captured when that is empty.
run_result run(const std::vector<std::string>& arguments, const std::string& input,
               const std::string& stdout_path = {}) {
  temporary_file in;
  temporary_file out;
  temporary_file err;
  std::ofstream(in.path(), std::ios::binary) << input;

  std::vector<std::string> words = {BUCKET_SORT_EXECUTABLE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   (stdout_path.empty() ? out.path() : stdout_path).c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.path().c_str(), O_WRONLY | O_TRUNC,
                                   0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
  run_result result;
  int wait_status = 0;
  rusage usage{};
  if (spawned == 0 && wait4(pid, &wait_status, 0, &usage) == pid) {
    result.peak_kib = usage.ru_maxrss;
    result.exited = WIFEXITED(wait_status);
    result.status = result.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  }
  result.out = out.read();
  result.err = err.read();
  return result;
}

// The values the program generates for a count: the unseeded generator starts as if seeded
// with 1.
std::vector<int> generated(int size) {
  std::srand(1);
  std::vector<int> values(static_cast<std::size_t>(size));
  for (int& value : values) {
    value = std::rand() % size;
  }
  return values;
}

// Whether line is "Time : " with a number of seconds in six decimals, then " seconds".
bool is_time_line(std::string_view line) {
  constexpr std::string_view prefix = "Time : ";
  constexpr std::string_view suffix = " seconds";
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) {
    return false;
  }
  const std::string_view number =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  const std::size_t point = number.find('.');
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  return point != std::string_view::npos && point > 0 && number.size() - point - 1 == 6 &&
         std::all_of(number.begin(), number.begin() + static_cast<std::ptrdiff_t>(point),
                     is_digit) &&
         std::all_of(number.begin() + static_cast<std::ptrdiff_t>(point) + 1, number.end(),
                     is_digit);
}

// Checks a finished run's report line by line; the time line can only be matched by its form.
void expect_report(const run_result& result, std::vector<int> values, const std::string& size,
                   const std::string& thread_count) {
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::sort(values.begin(), values.end());
  std::string sorted_lines = "\n==============================================\n";
  for (const int value : values) {
    sorted_lines += "Sorted 0 : " + std::to_string(value) + "\n";
  }
  const std::string closing = "Numbers : " + size + " \nProcesses : " + thread_count + " \n";
  const std::size_t time_line = result.out.rfind("Time : ");
  ASSERT_NE(time_line, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(0, time_line), sorted_lines);
  const std::string tail = result.out.substr(time_line);
  const std::size_t time_end = tail.find('\n');
  ASSERT_NE(time_end, std::string::npos);
  EXPECT_TRUE(is_time_line(std::string_view(tail).substr(0, time_end))) << tail;
  EXPECT_EQ(tail.substr(time_end + 1), closing);
}

TEST(report, lists_the_generated_values_sorted_on_the_serial_path) {
  expect_report(run({"1"}, "5"), {3, 1, 2, 0, 3}, "5", "1");
}

TEST(report, is_the_same_for_every_thread_count) {
  for (int thread_count = 1; thread_count <= 64; ++thread_count) {
    SCOPED_TRACE(thread_count);
    expect_report(run({std::to_string(thread_count)}, "10"), {3, 6, 7, 5, 3, 5, 6, 2, 9, 1}, "10",
                  std::to_string(thread_count));
    expect_report(run({std::to_string(thread_count)}, "1000"), generated(1000), "1000",
                  std::to_string(thread_count));
  }
}

struct argument_case {
  std::string argument;
  std::string printed;  // the thread count on the Processes line
};

void PrintTo(const argument_case& c, std::ostream* os) { *os << '"' << c.argument << '"'; }

class thread_count_argument : public testing::TestWithParam<argument_case> {};

TEST_P(thread_count_argument, is_converted_like_strtol_and_kept_to_32_bits) {
  expect_report(run({GetParam().argument, "ignored"}, "10"), generated(10), "10",
                GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(odd, thread_count_argument,
                         testing::Values(argument_case{"0", "0"}, argument_case{"-3", "-3"},
                                         argument_case{"abc", "0"}, argument_case{"  4", "4"},
                                         argument_case{"4x", "4"}, argument_case{"+5", "5"},
                                         argument_case{"4294967298", "2"},
                                         argument_case{"4294967295", "-1"},
                                         argument_case{"99999999999999999999", "-1"},
                                         argument_case{"-99999999999999999999", "0"},
                                         argument_case{"100000", "100000"}));

struct count_case {
  std::string input;
  int size;
};

void PrintTo(const count_case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class count_input : public testing::TestWithParam<count_case> {};

TEST_P(count_input, is_read_as_a_leading_decimal_integer) {
  for (const std::string thread_count : {"1", "3"}) {
    expect_report(run({thread_count}, GetParam().input), generated(GetParam().size),
                  std::to_string(GetParam().size), thread_count);
  }
}

INSTANTIATE_TEST_SUITE_P(odd, count_input,
                         testing::Values(count_case{"0", 0}, count_case{"1", 1},
                                         count_case{"12abc", 12}, count_case{" \n\t+7\n", 7},
                                         count_case{"-0", 0}, count_case{"0009 10", 9}));

TEST(report, spans_several_output_blocks) {
  expect_report(run({"64"}, "60000"), generated(60000), "60000", "64");
}

// Runs whose buckets would not fit if every bucket had room for every value. Too slow under the
// sanitizers, these carry the label "large".
TEST(large_run, finishes_with_far_more_buckets_than_values) {
  expect_report(run({"2147483647"}, "1000000"), generated(1'000'000), "1000000", "2147483647");
}

TEST(large_run, finishes_with_a_range_past_two_to_the_24) {
  expect_report(run({"4097"}, "16777219"), generated(16'777'219), "16777219", "4097");
}

TEST(large_run, needs_memory_for_the_values_alone) {
  // The team's own cost is measured by a run without values; the buckets may add nothing to the
  // two lists of values beyond a counter for each bucket and a small margin.
  constexpr long count = 10'000'000;
  constexpr long lists_kib = 2 * count * static_cast<long>(sizeof(int)) / 1024;
  constexpr long margin_kib = 4096;
  const run_result team_alone = run({"1001"}, "0");
  const run_result full = run({"1001"}, std::to_string(count), "/dev/null");
  ASSERT_TRUE(team_alone.exited && full.exited);
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_LE(full.peak_kib - team_alone.peak_kib, lists_kib + margin_kib)
      << full.peak_kib << " KiB with the values, " << team_alone.peak_kib << " KiB without";
}

struct failure_case {
  std::string name;
  std::vector<std::string> arguments;
  std::string input;
  int status;
  std::string message;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class failure : public testing::TestWithParam<failure_case> {};

TEST_P(failure, gives_one_line_on_standard_error_and_no_report) {
  const run_result result = run(GetParam().arguments, GetParam().input);
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "bucket_sort: " + GetParam().message + "\n");
}

const std::string no_count = "expected the count of values, a decimal integer, on standard input";

INSTANTIATE_TEST_SUITE_P(
    bad_input, failure,
    testing::Values(
        failure_case{"no_argument",
                     {},
                     "10",
                     2,
                     "usage: bucket_sort THREAD_COUNT, with the count of values on standard input"},
        failure_case{"empty_input", {"4"}, "", 1, no_count},
        failure_case{"blank_input", {"4"}, " \n ", 1, no_count},
        failure_case{"letters", {"1"}, "ten", 1, no_count},
        failure_case{"sign_alone", {"4"}, "- 5", 1, no_count},
        failure_case{"negative", {"4"}, "-5", 1, "the count of values must not be negative"},
        failure_case{
            "far_negative", {"1"}, "-3000000000", 1, "the count of values must not be negative"},
        failure_case{
            "past_int", {"4"}, "2147483648", 1, "the count of values must be at most 2147483647"},
        failure_case{"thirty_digits",
                     {"1"},
                     std::string(30, '9'),
                     1,
                     "the count of values must be at most 2147483647"}),
    [](const auto& info) { return info.param.name; });

TEST(failure, reports_a_write_error_when_standard_output_is_full) {
  for (const std::string thread_count : {"1", "4"}) {
    const run_result result = run({thread_count}, "100", "/dev/full");
    ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bucket_sort: write error: No space left on device\n");
  }
}

}  // namespace
