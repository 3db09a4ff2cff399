// Runs the built program as a user would and checks its whole output and exit status.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/sanitizers.hpp"

namespace {

// The sanitizers the build carries; the tests build with the program's flags. Sanitizers map far
// more address space than any limit worth testing leaves; ThreadSanitizer's runtime starts a
// thread of its own beside the program's first, and faults in its own memory (SIGBUS) under a
// limit on the size of files.
using test_build::sanitized;
using test_build::thread_sanitized;

// The processor the programs run emulated for, by qemu-user, or nullptr where they run on the
// build's own (the cross build's tests say it in BUCKET_SORT_EMULATED). qemu keeps a stack and an
// address space of its own that the program's limits do not reach, holds files of its own open
// where the program's standard input is closed, and starts a thread of its own.
const char* emulated_processor() { return std::getenv("BUCKET_SORT_EMULATED"); }

struct run_result {
  bool exited = false;  // false when a signal ended the program
  int status = -1;      // exit status, or the signal's number
  std::string out;
  std::string err;
  long peak_kib = 0;    // the program's peak resident memory
  std::string not_run;  // why the program could not be run as asked; the test then skips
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

// A limit on a resource that the program runs under, set in its own process only.
struct resource_limit {
  int resource = 0;
  rlim_t soft = RLIM_INFINITY;
  std::optional<rlim_t> hard{};  // the test's own hard limit when empty
};

enum class input_kind {
  text,              // a file that holds run_options::input
  directory,         // a directory, whose read fails
  closed,            // no standard input at all
  reset_after_text,  // a socket that gives the text and then fails with ECONNRESET
};

struct run_options {
  std::string input{};
  input_kind input_from = input_kind::text;
  std::string stdout_path{};  // where standard output goes; captured when empty
  int stdout_fd = -1;         // or this descriptor (a pipe, say), which run closes
  std::vector<resource_limit> limits{};
  // A limit on processes binds only an unprivileged user: run as root, the program then runs
  // as a user id that owns no process.
  bool unprivileged = false;
  std::vector<std::string> environment{};  // NAME=VALUE, added to the test's own
  std::vector<std::string> unset{};        // NAMEs taken out of the test's own
  // The processors the program may run on (its affinity mask); the test's own when empty.
  std::vector<int> processors{};
  // Called with the program's process id once it runs, before the program is waited for.
  std::function<void(pid_t)> while_running{};
};

constexpr std::size_t kib = 1024;

// The most threads that the program's team starts, whatever the thread count: the build's bound.
constexpr int largest_team = BUCKET_SORT_LARGEST_TEAM;

// A descriptor of at least 3, so that it survives the child's moves onto 0, 1 and 2.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// Why the child could not start the program: the step and its errno.
struct start_failure {
  int step = 0;
  int error = 0;
};
constexpr int step_setup = 1;
constexpr int step_drop_user = 2;
constexpr int step_exec = 3;

// A user id that owns no process: one per test process, far above any real user's.
uid_t unused_uid() { return static_cast<uid_t>(3'000'000 + getpid()); }

// What the child needs to start the program, all made before fork: between fork and exec the
// child makes only async-signal-safe calls.
struct child_setup {
  std::vector<char*> argv{};
  std::vector<char*> envp{};
  std::vector<std::pair<int, rlimit>> limits{};
  input_kind input_from = input_kind::text;
  const char* input_path = nullptr;  // for text and directory
  int input_fd = -1;                 // for reset_after_text
  const char* stdout_path = nullptr;
  int stdout_fd = -1;  // used instead of stdout_path when not -1
  const char* stderr_path = nullptr;
  int report_fd = -1;  // where a failure to start goes
  std::optional<uid_t> uid;
  std::optional<cpu_set_t> processors;
};

[[noreturn]] void give_up(const child_setup& setup, int step) {
  const start_failure failure{.step = step, .error = errno};
  [[maybe_unused]] const ssize_t written = write(setup.report_fd, &failure, sizeof failure);
  _exit(127);
}

void move_to(const child_setup& setup, int fd, int target) {
  if (fd < 0 || dup2(fd, target) < 0) {
    give_up(setup, step_setup);
  }
  if (fd != target) {
    close(fd);
  }
}

[[noreturn]] void start_program(const child_setup& setup) {
  move_to(setup,
          setup.stdout_fd >= 0 ? setup.stdout_fd : open(setup.stdout_path, O_WRONLY | O_TRUNC),
          STDOUT_FILENO);
  move_to(setup, open(setup.stderr_path, O_WRONLY | O_TRUNC), STDERR_FILENO);
  switch (setup.input_from) {
    case input_kind::text:
      move_to(setup, open(setup.input_path, O_RDONLY), STDIN_FILENO);
      break;
    case input_kind::directory:
      move_to(setup, open(setup.input_path, O_RDONLY | O_DIRECTORY), STDIN_FILENO);
      break;
    case input_kind::closed:
      close(STDIN_FILENO);
      break;
    case input_kind::reset_after_text:
      move_to(setup, setup.input_fd, STDIN_FILENO);
      break;
  }
  for (const auto& [resource, limit] : setup.limits) {
    if (setrlimit(resource, &limit) != 0) {
      give_up(setup, step_setup);
    }
  }
  if (setup.processors && sched_setaffinity(0, sizeof *setup.processors, &*setup.processors) != 0) {
    give_up(setup, step_setup);
  }
  // Opened while still privileged, so that an unprivileged user can run the program also from a
  // build tree in a folder closed to it.
  const int program = open(setup.argv[0], O_PATH | O_CLOEXEC);
  if (program < 0) {
    give_up(setup, step_setup);
  }
  if (setup.uid &&
      (setgroups(0, nullptr) != 0 || setgid(*setup.uid) != 0 || setuid(*setup.uid) != 0)) {
    give_up(setup, step_drop_user);
  }
  fexecve(program, setup.argv.data(), setup.envp.data());
  if (errno == ENOSYS) {
    // qemu-user before 8.0 has no execveat, which the C library's fexecve is on riscv64.
    execve(setup.argv[0], setup.argv.data(), setup.envp.data());
  }
  give_up(setup, step_exec);
}

// The reading end of a socket that gives text and then fails with ECONNRESET: closing an end
// with unread data in its queue resets the other end's connection once its data is read.
int resetting_input(const std::string& text) {
  std::array<int, 2> ends = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  EXPECT_EQ(write(ends[1], "x", 1), 1);
  EXPECT_EQ(write(ends[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(ends[0]);
  return above_standard(ends[1]);
}

// The test's own environment without the variables named in unset, then added, as exec takes it.
std::vector<char*> environment_for(const std::vector<std::string>& unset,
                                   std::vector<std::string>& added) {
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view name =
        std::string_view(*variable).substr(0, std::strcspn(*variable, "="));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) {
      envp.push_back(*variable);
    }
  }
  for (std::string& setting : added) {
    envp.push_back(setting.data());
  }
  envp.push_back(nullptr);
  return envp;
}

// Runs the program with `arguments` as options say.
run_result run(const std::vector<std::string>& arguments, const run_options& options) {
  temporary_file in;
  temporary_file out;
  temporary_file err;
  std::ofstream(in.path(), std::ios::binary) << options.input;

  std::vector<std::string> command = {BUCKET_SORT_EXECUTABLE};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> settings = options.environment;
  const std::string directory = testing::TempDir();
  child_setup setup{
      .input_from = options.input_from,
      .input_path = (options.input_from == input_kind::directory ? directory : in.path()).c_str(),
      .input_fd =
          options.input_from == input_kind::reset_after_text ? resetting_input(options.input) : -1,
      .stdout_path = (options.stdout_path.empty() ? out.path() : options.stdout_path).c_str(),
      .stdout_fd = above_standard(options.stdout_fd),
      .stderr_path = err.path().c_str(),
      .uid = options.unprivileged && geteuid() == 0 ? std::optional(unused_uid()) : std::nullopt,
      .processors = std::nullopt};
  for (std::string& argument : command) {
    setup.argv.push_back(argument.data());
  }
  if (!options.processors.empty()) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (const int processor : options.processors) {
      CPU_SET(processor, &mask);
    }
    setup.processors = mask;
  }
  setup.argv.push_back(nullptr);
  setup.envp = environment_for(options.unset, settings);
  for (const resource_limit& limit : options.limits) {
    rlimit own{};
    getrlimit(limit.resource, &own);
    setup.limits.emplace_back(
        limit.resource,
        rlimit{.rlim_cur = limit.soft, .rlim_max = limit.hard.value_or(own.rlim_max)});
  }
  std::array<int, 2> report = {-1, -1};
  EXPECT_EQ(pipe2(report.data(), O_CLOEXEC), 0);
  report[0] = above_standard(report[0]);
  setup.report_fd = above_standard(report[1]);

  const pid_t pid = fork();
  if (pid == 0) {
    start_program(setup);
  }
  for (const int fd : {setup.report_fd, setup.stdout_fd, setup.input_fd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  run_result result;
  EXPECT_GT(pid, 0) << "cannot fork: " << std::strerror(errno);
  start_failure failure;
  if (pid > 0 && read(report[0], &failure, sizeof failure) == sizeof failure) {
    if (failure.step == step_drop_user) {
      result.not_run =
          std::string("cannot run as an unprivileged user: ") + std::strerror(failure.error);
    } else {
      ADD_FAILURE() << "cannot start " << command[0] << " (step " << failure.step
                    << "): " << std::strerror(failure.error);
    }
  }
  close(report[0]);
  if (pid > 0 && options.while_running) {
    options.while_running(pid);
  }
  int wait_status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &wait_status, 0, &usage) == pid) {
    result.peak_kib = usage.ru_maxrss;
    result.exited = WIFEXITED(wait_status);
    result.status = result.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  }
  result.out = out.read();
  result.err = err.read();
  return result;
}

// Runs the program with `arguments`, `input` on standard input and standard output sent to
// stdout_path, or captured when that is empty.
run_result run(const std::vector<std::string>& arguments, const std::string& input,
               const std::string& stdout_path = {}) {
  return run(arguments, run_options{.input = input, .stdout_path = stdout_path});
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

// The report's separator and its "Sorted" lines for values.
std::string sorted_lines_of(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  std::string sorted_lines = "\n==============================================\n";
  for (const int value : values) {
    sorted_lines += "Sorted 0 : " + std::to_string(value) + "\n";
  }
  return sorted_lines;
}

// Checks a finished run's report line by line; the time line can only be matched by its form.
void expect_report(const run_result& result, const std::vector<int>& values,
                   const std::string& size, const std::string& thread_count) {
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string sorted_lines = sorted_lines_of(values);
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

INSTANTIATE_TEST_SUITE_P(
    odd, thread_count_argument,
    testing::Values(argument_case{"0", "0"}, argument_case{"-3", "-3"}, argument_case{"abc", "0"},
                    argument_case{"  4", "4"}, argument_case{"4x", "4"}, argument_case{"+5", "5"},
                    argument_case{"4294967298", "2"}, argument_case{"4294967295", "-1"},
                    argument_case{"99999999999999999999", "-1"},
                    argument_case{"-99999999999999999999", "0"}, argument_case{"100000", "100000"},
                    argument_case{"-help", "0"}, argument_case{"--HELP", "0"},
                    argument_case{"--version2", "0"}, argument_case{"-h1", "0"}));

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
  // two lists of values beyond a counter for each bucket and a small margin. Each list is laid on
  // huge pages where the kernel grants them, so it may take up to its last whole huge page.
  constexpr long count = 10'000'000;
  constexpr long huge_page_kib = 2048;
  constexpr long list_kib = (count * static_cast<long>(sizeof(int)) / 1024 + huge_page_kib - 1) /
                            huge_page_kib * huge_page_kib;
  constexpr long lists_kib = 2 * list_kib;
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
  for (const std::string argument : {"1", "4", "--help", "--version"}) {
    const run_result result = run({argument}, "100", "/dev/full");
    ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bucket_sort: write error: No space left on device\n");
  }
}

// A limit on the size of the files the program writes (ulimit -f) that the report outgrows.
TEST(failure, reports_a_write_error_past_the_file_size_limit) {
  if (thread_sanitized) {
    GTEST_SKIP() << "ThreadSanitizer's own memory faults (SIGBUS) under a file size limit";
  }
  constexpr rlim_t size_limit = 4096;
  for (const std::string argument : {"1", "4"}) {
    SCOPED_TRACE(argument + " threads");
    temporary_file report;
    const run_result result =
        run({argument}, run_options{.input = "10000",
                                    .stdout_path = report.path(),
                                    .limits = {{.resource = RLIMIT_FSIZE, .soft = size_limit}}});
    ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bucket_sort: write error: File too large\n");
    EXPECT_EQ(report.read().size(), size_limit);
  }
}

// Checks a run that ended on one line of the program's own on standard error, without a report.
void expect_failure(const run_result& result, const std::string& message) {
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "bucket_sort: " + message + "\n");
}

struct read_failure_case {
  std::string name;
  input_kind input_from;
  std::string input;
  std::string reason;
};

void PrintTo(const read_failure_case& c, std::ostream* os) { *os << c.name; }

class read_failure : public testing::TestWithParam<read_failure_case> {};

TEST_P(read_failure, names_the_system_reason) {
  if (GetParam().input_from == input_kind::closed && emulated_processor() != nullptr) {
    GTEST_SKIP() << "qemu-user takes a closed standard input's descriptor for a file of its own";
  }
  for (const std::string thread_count : {"1", "4"}) {
    const run_result result = run({thread_count}, run_options{.input = GetParam().input,
                                                              .input_from = GetParam().input_from});
    expect_failure(result, "cannot read standard input: " + GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    odd_input, read_failure,
    testing::Values(read_failure_case{"directory", input_kind::directory, "", "Is a directory"},
                    read_failure_case{"closed", input_kind::closed, "", "Bad file descriptor"},
                    // The count could go on after "12": the failed read leaves it unknown.
                    read_failure_case{"reset_within_the_count", input_kind::reset_after_text, "12",
                                      "Connection reset by peer"},
                    read_failure_case{"reset_within_leading_blanks", input_kind::reset_after_text,
                                      " \n", "Connection reset by peer"}),
    [](const auto& info) { return info.param.name; });

TEST(read_failure, comes_too_late_to_matter_once_the_count_has_ended) {
  expect_report(
      run({"4"}, run_options{.input = "12\n", .input_from = input_kind::reset_after_text}),
      generated(12), "12", "4");
}

// Stack limits in KiB, with the team each one starts.
struct stack_case {
  rlim_t soft_kib;
  int thread_count;
};

void PrintTo(const stack_case& c, std::ostream* os) {
  *os << c.soft_kib << " KiB, " << c.thread_count << " threads";
}

class small_stack : public testing::TestWithParam<stack_case> {};

// The environment the program starts with under a small stack: 6 KiB in all, each variable's
// text and its pointer. The stack holds the environment, and the kernel starts it up to 8 KiB
// below its top at random; with the environment fixed, what such a stack leaves the program
// does not hang on how much environment the test happens to run with.
std::vector<std::string> environment_of_small_stack_runs() {
  constexpr std::size_t environment_bytes = 6 * kib;
  std::size_t in_use = 0;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    in_use += std::strlen(*variable) + 1 + sizeof(char*);
  }
  const std::string name = "BUCKET_SORT_TEST_PADDING=";
  const std::size_t own = name.size() + 1 + sizeof(char*);
  if (in_use + own >= environment_bytes) {
    return {};
  }
  return {name + std::string(environment_bytes - in_use - own, 'x')};
}

// A soft limit is raised within the hard one to what the team's start needs.
TEST_P(small_stack, still_lets_the_run_finish_below_a_roomy_hard_limit) {
  const std::string thread_count = std::to_string(GetParam().thread_count);
  const run_result result =
      run({thread_count}, run_options{.input = "1000",
                                      .limits = {{.resource = RLIMIT_STACK,
                                                  .soft = GetParam().soft_kib * kib,
                                                  .hard = RLIM_INFINITY}},
                                      .environment = environment_of_small_stack_runs()});
  expect_report(result, generated(1000), "1000", thread_count);
}

// A hard limit too small for the start is said before the team is started.
TEST_P(small_stack, is_reported_as_too_small_when_it_is_also_the_hard_limit) {
  if (emulated_processor() != nullptr) {
    GTEST_SKIP() << "qemu-user gives the program a stack of its own, whatever the limit";
  }
  const std::string thread_count = std::to_string(GetParam().thread_count);
  const rlim_t limit = GetParam().soft_kib * kib;
  const run_result result =
      run({thread_count},
          run_options{.input = "1000",
                      .limits = {{.resource = RLIMIT_STACK, .soft = limit, .hard = limit}},
                      .environment = environment_of_small_stack_runs()});
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  const std::string team = std::to_string(std::min(GetParam().thread_count, largest_team));
  const std::string prefix = "bucket_sort: cannot start a team of " + team +
                             " threads: the stack limit of " + std::to_string(GetParam().soft_kib) +
                             " KiB is below the ";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(prefix) &&
              result.err.ends_with(" KiB that starting it needs\n") &&
              std::count(result.err.begin(), result.err.end(), '\n') == 1)
      << result.err;
}

INSTANTIATE_TEST_SUITE_P(limits, small_stack,
                         testing::Values(stack_case{512, 4097}, stack_case{64, 600},
                                         stack_case{32, 300}));

run_result run_in_address_space(const std::string& thread_count, rlim_t kib_of_address_space) {
  // The threads' stacks take the usual 8 MiB each, whatever the test's own stack limit, also on
  // a 32-bit processor, where the program would ask for smaller ones.
  return run({thread_count},
             run_options{.input = "1000",
                         .limits = {{.resource = RLIMIT_AS, .soft = kib_of_address_space * kib},
                                    {.resource = RLIMIT_STACK, .soft = rlim_t{8} << 20}},
                         .environment = {"OMP_STACKSIZE=8M"}});
}

// Every limit on the address space from the smallest the serial run needs up to 32 MiB more,
// with the largest team: each run ends in a line of the program's own or finishes; none crashes.
TEST(address_space, too_small_for_a_team_gives_the_program_own_error_at_every_size) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitized build cannot run under a limit on its address space";
  }
  if (emulated_processor() != nullptr) {
    GTEST_SKIP() << "qemu-user maps the program's memory within a reservation of its own";
  }
  // The smallest limit in 64 KiB steps at which the serial path finishes.
  rlim_t low = 1024;
  rlim_t high = rlim_t{256} * kib;
  while (high - low > 64) {
    const rlim_t middle = (low + high) / 2;
    const run_result result = run_in_address_space("1", middle);
    (result.exited && result.status == 0 ? high : low) = middle;
  }
  int team_failures = 0;
  for (rlim_t limit = high; limit < high + rlim_t{32} * kib; limit += 64) {
    SCOPED_TRACE(std::to_string(limit) + " KiB");
    const run_result result = run_in_address_space("4097", limit);
    ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
    if (result.status == 0) {
      expect_report(result, generated(1000), "1000", "4097");
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("bucket_sort: ") &&
                std::count(result.err.begin(), result.err.end(), '\n') == 1)
        << result.err;
    team_failures += static_cast<int>(result.err.starts_with(
        "bucket_sort: cannot start a team of " + std::to_string(largest_team) + " threads: "));
  }
  EXPECT_GT(team_failures, 0) << "no limit reached the start of the team";
}

TEST(address_space, too_small_for_the_threads_stacks_names_the_system_reason) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitized build cannot run under a limit on its address space";
  }
  if (emulated_processor() != nullptr) {
    GTEST_SKIP() << "qemu-user maps the program's memory within a reservation of its own";
  }
  expect_failure(run_in_address_space("8", 55000),
                 "cannot start a team of 8 threads: Resource temporarily unavailable");
}

struct process_case {
  rlim_t processes;
  int thread_count;
};

void PrintTo(const process_case& c, std::ostream* os) {
  *os << c.processes << " processes, " << c.thread_count << " threads";
}

class few_processes : public testing::TestWithParam<process_case> {};

TEST_P(few_processes, name_the_team_that_cannot_start) {
  if (emulated_processor() != nullptr && geteuid() == 0) {
    GTEST_SKIP() << "qemu-user would load the target's libraries as an unused user, who may not "
                    "reach the build's folder";
  }
  const std::string thread_count = std::to_string(GetParam().thread_count);
  const run_result result =
      run({thread_count},
          run_options{.input = "10",
                      .limits = {{.resource = RLIMIT_NPROC, .soft = GetParam().processes}},
                      .unprivileged = true});
  if (!result.not_run.empty()) {
    GTEST_SKIP() << result.not_run;
  }
  expect_failure(result, "cannot start a team of " + thread_count +
                             " threads: Resource temporarily unavailable");
}

INSTANTIATE_TEST_SUITE_P(limits, few_processes,
                         testing::Values(process_case{2, 8}, process_case{5, 8},
                                         process_case{50, 300}));

TEST(team_start, names_the_team_when_its_threads_stacks_cannot_be_had) {
  // Stacks that the address space cannot hold for 8 threads, and that the runtime can read: one
  // of 64 GiB passes a 32-bit size, and the runtime would not take it.
  const std::string stacks = sizeof(void*) < sizeof(std::uint64_t) ? "1G" : "64G";
  expect_failure(run({"8"}, run_options{.input = "10", .environment = {"OMP_STACKSIZE=" + stacks}}),
                 "cannot start a team of 8 threads: Resource temporarily unavailable");
}

// The settings by which a user says how an OpenMP runtime's idle threads wait.
const std::vector<std::string> wait_settings = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT",
                                                "KMP_BLOCKTIME", "KMP_LIBRARY"};

// The room of a pipe's read end shrunk to a page, so that a program fills it soon; the room it
// got, or what fcntl gave on failure.
int shrink_to_a_page(int read_end) { return fcntl(read_end, F_SETPIPE_SZ, 4096); }

// Calls between() again and again until the pipe that read_end reads holds capacity bytes, or
// its writer has closed it: a program that writes there then waits in a write.
template <class Between>
void wait_for_full_pipe(int read_end, int capacity, Between between) {
  int queued = 0;
  pollfd readable{.fd = read_end, .events = POLLIN, .revents = 0};
  while (ioctl(read_end, FIONREAD, &queued) == 0 && queued < capacity &&
         (poll(&readable, 1, 0) <= 0 || (readable.revents & POLLHUP) == 0)) {
    between();
  }
}

// Appends to received what read_end gives until its writer closes it.
void drain(int read_end, std::string& received) {
  std::array<char, 4096> page{};
  for (ssize_t got = read(read_end, page.data(), page.size()); got > 0;
       got = read(read_end, page.data(), page.size())) {
    received.append(page.data(), static_cast<std::size_t>(got));
  }
}

// The processor time, user and system in clock ticks, that each thread of process pid other than
// its initial one has used so far, by thread id; empty when the process has gone.
std::map<std::string, long> other_threads_processor_ticks(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  std::map<std::string, long> ticks;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const std::string id = task.path().filename();
    if (id == std::to_string(pid)) {
      continue;
    }
    std::ifstream stat(task.path() / "stat");
    const std::string line(std::istreambuf_iterator<char>(stat), {});
    // The fields follow the name, which is in parentheses and may itself hold any character:
    // the state is the third field, user and system time the fourteenth and fifteenth.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
      fields >> skipped;
    }
    long user = 0;
    long system = 0;
    if (fields >> user >> system) {
      ticks[id] = user + system;
    }
  }
  return error ? std::map<std::string, long>{} : ticks;
}

// The most processor time that any thread listed in both readings gained between them, in clock
// ticks; 0 when no thread is in both.
long most_gain(const std::map<std::string, long>& before,
               const std::map<std::string, long>& after) {
  long most = 0;
  for (const auto& [id, ticks] : after) {
    if (const auto earlier = before.find(id); earlier != before.end()) {
      most = std::max(most, ticks - earlier->second);
    }
  }
  return most;
}

struct waiting_case {
  std::string name;
  std::vector<std::string> environment;
  bool spinning;  // whether the team's threads still spin while the report is written
};

void PrintTo(const waiting_case& c, std::ostream* os) { *os << c.name; }

class idle_team_threads : public testing::TestWithParam<waiting_case> {};

// The report goes to a pipe that is read only once the program's threads have been watched: the
// program then waits in a write, after the team's region, with the report under way. A spinning
// thread then uses processor time whenever it gets a processor and a sleeping one uses none, so
// the verdict is what each thread used, not its state: on a busy machine a thread woken at the
// region's end may still be waiting for a processor, runnable, before it goes back to sleep.
TEST_P(idle_team_threads, wait_as_the_user_asks_or_else_sleep) {
  // No more threads than processors on any machine, where a runtime's default would spin; the
  // team has one thread besides the initial one, and a sanitizer may add a thread of its own,
  // which sleeps.
  const std::string thread_count = "2";
  // What a sleeping thread may still seem to use once the report is under way: the end of its
  // way back to sleep takes well under a tick, but the kernel rounds user and system time down
  // to ticks each on its own, so their sum may step by two.
  constexpr long most_while_sleeping = 2;
  // What the spinning team thread must show it used: more than a sleeping one may seem to. It
  // gets some processor time however busy the machine, if little where it yields the processor
  // as it spins (LLVM's runtime, beside busy loops: 6 ticks in 20 seconds), so the watch goes on
  // until it has, for up to a minute.
  constexpr long least_while_spinning = most_while_sleeping + 1;
  const timespec sleeping_window{.tv_sec = 1, .tv_nsec = 0};
  const std::chrono::seconds spinning_watch(60);
  std::array<int, 2> ends = {-1, -1};
  ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
  const int capacity = shrink_to_a_page(ends[0]);
  ASSERT_GT(capacity, 0);
  std::size_t threads_watched = 0;
  long gain = -1;
  std::string received;
  const auto watch_then_read = [&](pid_t pid) {
    const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    wait_for_full_pipe(ends[0], capacity, [&pause] { nanosleep(&pause, nullptr); });
    const std::map<std::string, long> first = other_threads_processor_ticks(pid);
    threads_watched = first.size();
    if (GetParam().spinning) {
      // Until the team thread has shown that it spins, or the watch is over.
      const auto watch_end = std::chrono::steady_clock::now() + spinning_watch;
      const timespec step{.tv_sec = 0, .tv_nsec = 10'000'000};
      do {
        nanosleep(&step, nullptr);
        gain = most_gain(first, other_threads_processor_ticks(pid));
      } while (gain < least_while_spinning && std::chrono::steady_clock::now() < watch_end);
    } else {
      nanosleep(&sleeping_window, nullptr);
      gain = most_gain(first, other_threads_processor_ticks(pid));
    }
    drain(ends[0], received);
  };
  run_result result = run({thread_count}, run_options{.input = "20000",
                                                      .stdout_fd = ends[1],
                                                      .environment = GetParam().environment,
                                                      .unset = wait_settings,
                                                      .while_running = watch_then_read});
  close(ends[0]);
  result.out = received;
  expect_report(result, generated(20000), "20000", thread_count);
  ASSERT_GT(threads_watched, 0U) << "no team thread to watch";
  if (GetParam().spinning) {
    EXPECT_GE(gain, least_while_spinning) << "the team thread slept while the report was written";
  } else {
    EXPECT_LE(gain, most_while_sleeping) << "a team thread ran while the report was written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    waiting, idle_team_threads,
    testing::Values(waiting_case{"by_default", {}, false},
                    waiting_case{"passive_policy", {"OMP_WAIT_POLICY=passive"}, false},
                    waiting_case{"active_policy", {"OMP_WAIT_POLICY=active"}, true},
                    // Each runtime reads its own setting and leaves the other's alone.
                    waiting_case{"runtime_spin_setting",
                                 {"GOMP_SPINCOUNT=infinite", "KMP_BLOCKTIME=infinite"},
                                 true}),
    [](const auto& info) { return info.param.name; });

// How the report leaves the program.
enum class output_kind {
  regular_file,
  pipe,
  slow_non_blocking_pipe,  // a non-blocking pipe that a slow reader keeps full
};

std::string_view name_of(output_kind kind) {
  switch (kind) {
    case output_kind::regular_file:
      return "a regular file";
    case output_kind::pipe:
      return "a pipe";
    case output_kind::slow_non_blocking_pipe:
      return "a slow non-blocking pipe";
  }
  return "";
}

// Runs the program as options say, with its standard output of the given kind, and gives what
// arrived there as the run's output. A reader of a pipe stops after stop_after bytes, closing it.
run_result run_into(output_kind kind, const std::vector<std::string>& arguments,
                    run_options options, std::size_t stop_after = SIZE_MAX) {
  if (kind == output_kind::regular_file) {
    return run(arguments, options);
  }
  std::array<int, 2> ends = {-1, -1};
  EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
  const bool slow = kind == output_kind::slow_non_blocking_pipe;
  const int capacity = slow ? shrink_to_a_page(ends[0]) : 0;
  if (slow) {
    EXPECT_GT(capacity, 0);
    EXPECT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  }
  temporary_file received;
  const pid_t reader = fork();
  EXPECT_GE(reader, 0);
  if (reader == 0) {
    // A slow reader waits until the pipe is full, so that the program finds it so, then takes a
    // page at a time with a pause between.
    close(ends[1]);
    const int copy = open(received.path().c_str(), O_WRONLY | O_TRUNC);
    const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    if (slow) {
      wait_for_full_pipe(ends[0], capacity, [&pause] { nanosleep(&pause, nullptr); });
    }
    std::array<char, 4096> page{};
    std::size_t taken = 0;
    while (taken < stop_after) {
      const ssize_t got = read(ends[0], page.data(), std::min(page.size(), stop_after - taken));
      if (got <= 0) {
        break;
      }
      taken += static_cast<std::size_t>(got);
      [[maybe_unused]] const ssize_t written =
          write(copy, page.data(), static_cast<std::size_t>(got));
      if (slow) {
        nanosleep(&pause, nullptr);
      }
    }
    _exit(0);
  }
  close(ends[0]);
  options.stdout_fd = ends[1];
  run_result result = run(arguments, options);
  int reader_status = 0;
  EXPECT_EQ(waitpid(reader, &reader_status, 0), reader);
  result.out = received.read();
  return result;
}

// Standard output is a non-blocking pipe that a slow reader keeps full: the report still
// arrives whole.
TEST(output, waits_while_a_non_blocking_pipe_is_full) {
  expect_report(run_into(output_kind::slow_non_blocking_pipe, {"4"}, {.input = "20000"}),
                generated(20000), "20000", "4");
}

// Up to four of the processors that the test may use, for the program to run on: the thread
// counts below then fall below, at and above the processors it may use on any machine.
std::vector<int> some_processors() {
  cpu_set_t own;
  CPU_ZERO(&own);
  EXPECT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  constexpr std::size_t most = 4;
  std::vector<int> chosen;
  for (int processor = 0; processor < CPU_SETSIZE && chosen.size() < most; ++processor) {
    if (CPU_ISSET(processor, &own)) {
      chosen.push_back(processor);
    }
  }
  return chosen;
}

// Enough values for the generation, the distribution and the report to run on several threads:
// each thread of those phases takes 32,768 values at least.
constexpr int parallel_count = 140'000;

// The report is formatted by several threads and written one block after another, and is the
// same on every kind of output and on however many threads.
TEST(parallel_phases, give_the_same_report_on_every_kind_of_output) {
  const std::vector<int> processors = some_processors();
  const auto allowed = static_cast<int>(processors.size());
  std::vector<int> thread_counts = {2, 3, allowed, allowed + 1, 64};
  std::sort(thread_counts.begin(), thread_counts.end());
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());
  const std::vector<int> values = generated(parallel_count);
  const std::string count = std::to_string(parallel_count);
  for (const output_kind kind :
       {output_kind::regular_file, output_kind::pipe, output_kind::slow_non_blocking_pipe}) {
    for (const int thread_count : thread_counts) {
      SCOPED_TRACE(std::string(name_of(kind)) + ", " + std::to_string(thread_count) +
                   " threads on " + std::to_string(allowed) + " processors");
      expect_report(run_into(kind, {std::to_string(thread_count)},
                             {.input = count, .processors = processors}),
                    values, count, std::to_string(thread_count));
    }
  }
}

// A regular file opened for appending, and one that already holds text before the report: the
// report follows what is there.
TEST(parallel_phases, write_a_regular_file_after_what_it_holds) {
  temporary_file file;
  const std::string before = "before\n";
  for (const bool appending : {false, true}) {
    SCOPED_TRACE(appending ? "appending" : "at the offset it was left at");
    std::ofstream(file.path(), std::ios::binary) << before;
    const int fd = open(file.path().c_str(), O_WRONLY | O_CLOEXEC | (appending ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(before.size()));
    run_result result = run({"4"}, run_options{.input = std::to_string(parallel_count),
                                               .stdout_fd = fd,
                                               .processors = some_processors()});
    const std::string written = file.read();
    ASSERT_TRUE(written.starts_with(before)) << written.substr(0, 100);
    result.out = written.substr(before.size());
    expect_report(result, generated(parallel_count), std::to_string(parallel_count), "4");
  }
}

// A descriptor open for reading too, and one that stands before the end of a longer file: the
// report goes where the descriptor stands, and what the file holds past the report stays.
TEST(parallel_phases, write_a_regular_file_where_its_descriptor_stands) {
  struct placement {
    std::string name;
    int access;
    std::string after;  // what the file holds past the descriptor's place
  };
  const std::string before = "before\n";
  const std::string closing = "Processes : 4 \n";
  for (const placement& place :
       {placement{"open for reading and writing", O_RDWR, ""},
        placement{"before the end", O_WRONLY, std::string(4'000'000, 'x')}}) {
    SCOPED_TRACE(place.name);
    temporary_file file;
    std::ofstream(file.path(), std::ios::binary) << before << place.after;
    const int fd = open(file.path().c_str(), place.access | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, static_cast<off_t>(before.size()), SEEK_SET),
              static_cast<off_t>(before.size()));
    run_result result = run({"4"}, run_options{.input = std::to_string(parallel_count),
                                               .stdout_fd = fd,
                                               .processors = some_processors()});
    const std::string written = file.read();
    ASSERT_TRUE(written.starts_with(before)) << written.substr(0, 100);
    const std::size_t report_end = written.find(closing);
    ASSERT_NE(report_end, std::string::npos);
    result.out = written.substr(before.size(), report_end + closing.size() - before.size());
    expect_report(result, generated(parallel_count), std::to_string(parallel_count), "4");
    const std::size_t kept = written.size() - report_end - closing.size();
    EXPECT_EQ(written.size(),
              std::max(before.size() + place.after.size(), report_end + closing.size()));
    EXPECT_EQ(written.substr(report_end + closing.size()),
              place.after.substr(place.after.size() - kept));
  }
}

// Ignores a signal while it lives, for the programs it starts too, which inherit that.
class ignored_signal {
 public:
  explicit ignored_signal(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_, &ignore, &previous_);
  }
  ignored_signal(const ignored_signal&) = delete;
  ignored_signal& operator=(const ignored_signal&) = delete;
  ~ignored_signal() { sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_ {};
};

struct midway_failure_case {
  std::string name;
  output_kind kind;
  std::vector<resource_limit> limits;
  std::size_t reader_stops_after;
  std::string reason;
};

void PrintTo(const midway_failure_case& c, std::ostream* os) { *os << c.name; }

class midway_write_failure : public testing::TestWithParam<midway_failure_case> {};

// A write that fails in the middle of a report that several threads format: one line, status
// 1, and what arrived is a part of the report from its start, without the closing lines.
TEST_P(midway_write_failure, gives_one_line_and_no_closing_lines) {
  const midway_failure_case& c = GetParam();
  if (thread_sanitized && !c.limits.empty()) {
    GTEST_SKIP() << "ThreadSanitizer's runtime cannot run under a limit on file sizes";
  }
  const ignored_signal no_broken_pipe(SIGPIPE);
  const ignored_signal no_file_size_signal(SIGXFSZ);
  const run_result result = run_into(c.kind, {"4"},
                                     {.input = std::to_string(parallel_count),
                                      .limits = c.limits,
                                      .processors = some_processors()},
                                     c.reader_stops_after);
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bucket_sort: write error: " + c.reason + "\n");
  EXPECT_FALSE(result.out.empty());
  EXPECT_TRUE(sorted_lines_of(generated(parallel_count)).starts_with(result.out))
      << "what arrived is not the report's start: " << result.out.size() << " bytes";
  EXPECT_EQ(result.out.find("Time : "), std::string::npos);
}

constexpr rlim_t midway = 64 * kib;

INSTANTIATE_TEST_SUITE_P(
    parallel_phases, midway_write_failure,
    testing::Values(midway_failure_case{"file_size_limit",
                                        output_kind::regular_file,
                                        {{.resource = RLIMIT_FSIZE, .soft = midway}},
                                        SIZE_MAX,
                                        "File too large"},
                    midway_failure_case{
                        "reader_gone", output_kind::pipe, {}, midway, "Broken pipe"}),
    [](const auto& info) { return info.param.name; });

// The C standard's sample generator, seeded with 1: rand_shim_other_library's.
std::vector<int> sample_generator_values(int size) {
  unsigned long next = 1;
  std::vector<int> values(static_cast<std::size_t>(size));
  for (int& value : values) {
    next = next * 1103515245UL + 12345UL;
    value = static_cast<int>((next / 65536UL) % 32768UL) % size;
  }
  return values;
}

struct fallback_case {
  std::string name;
  std::string stand_in;  // loaded ahead of the C library
  std::vector<int> (*values)(int size);
};

void PrintTo(const fallback_case& c, std::ostream* os) { *os << c.name; }

class generation_fallback : public testing::TestWithParam<fallback_case> {};

// Where the stream's model does not hold, the values are those of the rand() the program runs
// with, replayed on one thread, on the serial path as with many threads.
TEST_P(generation_fallback, gives_the_values_of_rand) {
  const char* const own_options = std::getenv("ASAN_OPTIONS");
  // The stand-in comes ahead of a sanitizer's runtime, which is then told not to mind.
  const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                   (own_options != nullptr ? own_options : "") +
                                   ":verify_asan_link_order=0";
  for (const std::string thread_count : {"1", "4", "64"}) {
    SCOPED_TRACE(thread_count);
    expect_report(
        run({thread_count},
            run_options{.input = std::to_string(parallel_count),
                        .environment = {"LD_PRELOAD=" + GetParam().stand_in, asan_options},
                        .unset = {"ASAN_OPTIONS"}}),
        GetParam().values(parallel_count), std::to_string(parallel_count), thread_count);
  }
}

INSTANTIATE_TEST_SUITE_P(
    stand_ins, generation_fallback,
    testing::Values(fallback_case{"no_state", BUCKET_SORT_RAND_SHIM_NO_STATE, generated},
                    fallback_case{"another_library", BUCKET_SORT_RAND_SHIM_OTHER_LIBRARY,
                                  sample_generator_values}),
    [](const auto& info) { return info.param.name; });

// The threads of process pid, as the kernel lists them; -1 when the process has gone.
int threads_of(pid_t pid) {
  std::error_code error;
  int threads = 0;
  for (auto task =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    ++threads;
  }
  return error ? -1 : threads;
}

// The report goes to a pipe that is read only once the program's threads have been counted:
// the program then waits in a write, with its report formatted by its threads. A run of one
// thread has no other at any moment; a run of more has no more than it was given. (Only with one
// thread is every moment counted: a thread that has been joined may stay listed a moment while
// the next phase starts its own.)
TEST(parallel_phases, never_run_more_threads_than_the_thread_count) {
  for (const int thread_count : {1, 2, 3}) {
    SCOPED_TRACE(thread_count);
    std::array<int, 2> ends = {-1, -1};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    const int capacity = shrink_to_a_page(ends[0]);
    ASSERT_GT(capacity, 0);
    std::vector<int> while_working;
    std::vector<int> while_writing;
    std::string received;
    const auto count_then_read = [&](pid_t pid) {
      wait_for_full_pipe(ends[0], capacity,
                         [&while_working, pid] { while_working.push_back(threads_of(pid)); });
      constexpr int looks = 5;
      for (int look = 0; look < looks; ++look) {
        while_writing.push_back(threads_of(pid));
      }
      drain(ends[0], received);
    };
    run_result result =
        run({std::to_string(thread_count)}, run_options{.input = std::to_string(parallel_count),
                                                        .stdout_fd = ends[1],
                                                        .while_running = count_then_read});
    close(ends[0]);
    result.out = received;
    expect_report(result, generated(parallel_count), std::to_string(parallel_count),
                  std::to_string(thread_count));
    ASSERT_FALSE(while_writing.empty());
    const int sanitizer_threads = thread_sanitized && thread_count > 1 ? 1 : 0;
    const int emulator_threads = emulated_processor() != nullptr ? 1 : 0;
    for (const int threads : while_writing) {
      EXPECT_GE(threads, 1);
      EXPECT_LE(threads, thread_count + sanitizer_threads + emulator_threads);
    }
    if (thread_count == 1) {
      // qemu's own thread may not have started yet.
      EXPECT_TRUE(std::all_of(while_working.begin(), while_working.end(), [=](int threads) {
        return (threads >= 1 && threads <= 1 + emulator_threads) || threads == -1;
      })) << "a run of one thread started another";
    }
  }
}

// The phase times that BUCKET_SORT_PHASE_TIMES asks for: "values N threads T", then each phase's
// name, wall-clock seconds and processor seconds.
struct phase_line {
  int size = -1;
  int thread_count = 0;
  std::map<std::string, std::pair<double, double>> phases;
};

std::optional<phase_line> parse_phase_line(const std::string& line) {
  std::istringstream fields(line);
  phase_line parsed;
  std::string values_label;
  std::string threads_label;
  if (!(fields >> values_label >> parsed.size >> threads_label >> parsed.thread_count) ||
      values_label != "values" || threads_label != "threads") {
    return std::nullopt;
  }
  for (const std::string name : {"generation", "distribution", "sort", "report"}) {
    std::string label;
    double wall = -1;
    double processor = -1;
    if (!(fields >> label >> wall >> processor) || label != name || wall < 0 || processor < 0) {
      return std::nullopt;
    }
    parsed.phases[name] = {wall, processor};
  }
  std::string rest;
  return fields >> rest ? std::nullopt : std::optional(parsed);
}

// The seconds that the report's Time line gives.
double time_line_seconds(const std::string& report) {
  const std::size_t time_line = report.rfind("Time : ");
  return time_line == std::string::npos ? -1 : std::stod(report.substr(time_line + 7));
}

// Each run appends one line after what the file holds, and the report is the same bytes as
// without the setting; the three phases of the Time line's span add up to it, both clocks'
// readings being shared at the span's ends, and their wall-clock time lies within the run's.
TEST(phase_times, are_appended_and_leave_the_report_as_it_was) {
  temporary_file times;
  const std::string before = "an earlier study's line\n";
  std::ofstream(times.path(), std::ios::binary) << before;
  std::string expected = before;
  for (const int thread_count : {1, 4, 65}) {
    for (const int size : {0, 1000, parallel_count}) {
      SCOPED_TRACE(std::to_string(size) + " values, " + std::to_string(thread_count) + " threads");
      const auto started = std::chrono::steady_clock::now();
      const run_result result = run({std::to_string(thread_count)},
                                    {.input = std::to_string(size),
                                     .environment = {"BUCKET_SORT_PHASE_TIMES=" + times.path()}});
      const double run_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      expect_report(result, generated(size), std::to_string(size), std::to_string(thread_count));
      const std::string written = times.read();
      ASSERT_TRUE(written.starts_with(expected)) << written;
      const std::string line = written.substr(expected.size());
      ASSERT_TRUE(line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1) << line;
      const std::optional<phase_line> parsed = parse_phase_line(line);
      ASSERT_TRUE(parsed) << line;
      EXPECT_EQ(parsed->size, size);
      EXPECT_EQ(parsed->thread_count, thread_count);
      const auto& phases = parsed->phases;
      // Each processor time is printed to the microsecond, as the Time line is.
      EXPECT_NEAR(
          phases.at("distribution").second + phases.at("sort").second + phases.at("report").second,
          time_line_seconds(result.out), 2e-6);
      EXPECT_LT(phases.at("generation").first + phases.at("distribution").first +
                    phases.at("sort").first + phases.at("report").first,
                run_seconds);
      expected = written;
    }
  }
}

TEST(phase_times, are_a_new_file_with_the_umask_s_permissions) {
  temporary_file unique;  // a name of its own, for a file beside it that does not exist yet
  const std::string path = unique.path() + ".times";
  const mode_t mask = umask(0);
  umask(mask);
  const run_result result =
      run({"4"}, run_options{.input = "10", .environment = {"BUCKET_SORT_PHASE_TIMES=" + path}});
  expect_report(result, generated(10), "10", "4");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
  std::remove(path.c_str());
}

// A file that a variable names for a record of the run, which it cannot open or write.
struct record_failure_case {
  std::string name;
  std::string setting;  // NAME=PATH
  bool report_written;  // a failure to write comes after the whole report
  std::string message;
};

void PrintTo(const record_failure_case& c, std::ostream* os) { *os << c.name; }

class record_failure : public testing::TestWithParam<record_failure_case> {};

TEST_P(record_failure, gives_one_line_and_never_changes_the_report) {
  const record_failure_case& c = GetParam();
  const run_result result = run({"4"}, run_options{.input = "10", .environment = {c.setting}});
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bucket_sort: " + c.message + "\n");
  if (c.report_written) {
    run_result report_alone = result;
    report_alone.status = 0;
    report_alone.err.clear();
    expect_report(report_alone, generated(10), "10", "4");
  } else {
    EXPECT_EQ(result.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    unwritable, record_failure,
    testing::Values(
        record_failure_case{
            "phase_times_in_a_missing_folder", "BUCKET_SORT_PHASE_TIMES=/nonexistent/times", false,
            "cannot open the phase times file /nonexistent/times: No such file or directory"},
        record_failure_case{"phase_times_in_a_directory", "BUCKET_SORT_PHASE_TIMES=/", false,
                            "cannot open the phase times file /: Is a directory"},
        record_failure_case{"phase_times_on_a_full_device", "BUCKET_SORT_PHASE_TIMES=/dev/full",
                            true,
                            "cannot write the phase times to /dev/full: No space left on "
                            "device"},
        record_failure_case{
            "timeline_in_a_missing_folder", "BUCKET_SORT_TRACE=/nonexistent/timeline", false,
            "cannot open the timeline file /nonexistent/timeline: No such file or directory"},
        record_failure_case{"timeline_in_a_directory", "BUCKET_SORT_TRACE=/", false,
                            "cannot open the timeline file /: Is a directory"},
        record_failure_case{"timeline_on_a_full_device", "BUCKET_SORT_TRACE=/dev/full", true,
                            "cannot write the timeline to /dev/full: No space left on device"}),
    [](const auto& info) { return info.param.name; });

// An empty setting is no setting: nothing is opened, and the run is as without it.
TEST(phase_times, are_not_written_for_an_empty_setting) {
  expect_report(run({"4"}, run_options{.input = "10", .environment = {"BUCKET_SORT_PHASE_TIMES="}}),
                generated(10), "10", "4");
}

// A line of the timeline that BUCKET_SORT_TRACE asks for: its kind, its number, and the value
// after each later name.
struct timeline_line {
  std::string kind;
  std::string name;  // what follows the kind: a phase's name or the item's number
  std::map<std::string, double> fields;
};

std::vector<timeline_line> parse_timeline(const std::string& text) {
  std::vector<timeline_line> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    std::istringstream fields(line);
    timeline_line parsed;
    fields >> parsed.kind >> parsed.name;
    if (parsed.kind == "phase") {
      fields >> parsed.fields["start"] >> parsed.fields["end"];
    } else {
      for (std::string label; fields >> label;) {
        fields >> parsed.fields[label];
      }
    }
    lines.push_back(parsed);
  }
  return lines;
}

// Each phase of a timeline's lines, in order, one after another from the generation's start:
// its start and end.
using timeline_phases = std::map<std::string, std::pair<double, double>>;

timeline_phases expect_phases_in_order(const std::vector<timeline_line>& lines) {
  timeline_phases phases;
  double phase_end = 0;
  for (const std::string name : {"generation", "distribution", "sort", "report"}) {
    if (phases.size() >= lines.size()) {
      ADD_FAILURE() << "no line of the phase " << name;
      break;
    }
    const timeline_line& phase = lines[phases.size()];
    EXPECT_EQ(phase.kind + " " + phase.name, "phase " + name);
    EXPECT_DOUBLE_EQ(phase.fields.at("start"), phase_end);
    EXPECT_GE(phase.fields.at("end"), phase.fields.at("start"));
    phase_end = phase.fields.at("end");
    phases[name] = {phase.fields.at("start"), phase_end};
  }
  return phases;
}

// What the pieces of work of a timeline add up to: the values of its buckets and of its chunks,
// and how many of each.
struct timeline_totals {
  std::map<std::string, long> values_of;
  std::map<std::string, int> count_of;
};

// Checks each line of a piece of work after the phases: within its phase, on a thread of the
// team (a part on its own), the buckets and the chunks numbered in order.
timeline_totals expect_work_within_phases(const std::vector<timeline_line>& lines,
                                          const timeline_phases& phases, int team) {
  timeline_totals totals;
  for (std::size_t i = phases.size(); i < lines.size(); ++i) {
    const timeline_line& line = lines[i];
    SCOPED_TRACE(line.kind + " " + line.name);
    const auto phase = phases.find(line.kind == "bucket" ? "sort" : line.kind);
    if (phase == phases.end()) {
      ADD_FAILURE() << "a line of no phase";
      continue;
    }
    EXPECT_LE(phase->second.first, line.fields.at("start"));
    EXPECT_LE(line.fields.at("start"), line.fields.at("end"));
    EXPECT_LE(line.fields.at("end"), phase->second.second);
    EXPECT_GE(line.fields.at("cpu"), -1);
    EXPECT_GE(line.fields.at("thread"), 0);
    if (line.kind == "bucket" || line.kind == "report") {
      EXPECT_LT(line.fields.at("thread"), std::max(team, 1));
      EXPECT_EQ(line.name, std::to_string(totals.count_of[line.kind]++)) << "every one, in order";
      totals.values_of[line.kind] += static_cast<long>(line.fields.at("values"));
    } else {
      EXPECT_EQ(std::stod(line.name), line.fields.at("thread")) << "a part runs on its thread";
    }
  }
  return totals;
}

// The timeline records each phase, one after another; each part of the linear phases, each
// bucket and each chunk of the report within its phase, on a thread of its team, the buckets'
// and the chunks' values adding up to the count; and the report is the same bytes as without it.
// The file is made anew.
TEST(timeline, records_every_phase_bucket_and_chunk_and_leaves_the_report_as_it_was) {
  temporary_file timeline;
  for (const int thread_count : {1, 4, 65}) {
    for (const int size : {0, 1000, parallel_count}) {
      SCOPED_TRACE(std::to_string(size) + " values, " + std::to_string(thread_count) + " threads");
      std::ofstream(timeline.path(), std::ios::binary) << "an earlier run's timeline\n";
      const run_result result = run(
          {std::to_string(thread_count)},
          {.input = std::to_string(size), .environment = {"BUCKET_SORT_TRACE=" + timeline.path()}});
      expect_report(result, generated(size), std::to_string(size), std::to_string(thread_count));
      const std::string text = timeline.read();
      const int team = thread_count > 1 ? thread_count : 0;
      const std::string heading = "timeline of bucket_sort: values " + std::to_string(size) +
                                  " threads " + std::to_string(thread_count) + " team " +
                                  std::to_string(team) + " workers ";
      ASSERT_TRUE(text.starts_with(heading)) << text.substr(0, 200);
      const std::vector<timeline_line> lines = parse_timeline(text.substr(text.find('\n') + 1));
      const timeline_phases phases = expect_phases_in_order(lines);
      timeline_totals totals = expect_work_within_phases(lines, phases, team);
      EXPECT_EQ(totals.values_of["report"], size);
      EXPECT_GE(totals.count_of["report"], 1);
      if (thread_count > 1 && size > 0) {
        EXPECT_EQ(totals.values_of["bucket"], size);
        EXPECT_LE(totals.count_of["bucket"], thread_count - 1);
      } else {
        EXPECT_EQ(totals.count_of["bucket"], 0);
      }
    }
  }
}

// Under a limit on the runtime's threads the team is smaller than the thread count: the timeline
// names the team that ran, and every bucket is on one of its threads. (LLVM's runtime, of the
// ThreadSanitizer build, warns of the smaller team on standard error unless told not to.)
TEST(timeline, names_the_team_that_the_runtime_granted) {
  temporary_file timeline;
  const run_result result =
      run({"8"}, {.input = "10000",
                  .environment = {"BUCKET_SORT_TRACE=" + timeline.path(), "OMP_THREAD_LIMIT=3",
                                  "KMP_WARNINGS=false"}});
  expect_report(result, generated(10000), "10000", "8");
  const std::string text = timeline.read();
  ASSERT_TRUE(text.starts_with("timeline of bucket_sort: values 10000 threads 8 team 3 workers "))
      << text.substr(0, 200);
  int buckets = 0;
  for (const timeline_line& line : parse_timeline(text.substr(text.find('\n') + 1))) {
    if (line.kind == "bucket") {
      ++buckets;
      EXPECT_LT(line.fields.at("thread"), 3) << line.name;
    }
  }
  EXPECT_EQ(buckets, 7);
}

// A runtime told to bind the team's threads binds the initial thread to one processor as the
// program starts; the linear phases still run on every processor that the program was given, as
// without the binding.
TEST(timeline, shows_the_linear_phases_on_every_processor_given_when_the_team_is_bound) {
  const std::vector<int> processors = some_processors();
  const auto allowed = static_cast<int>(processors.size());
  // Each worker takes 32,768 values at least.
  const int workers = std::min(allowed, parallel_count / 32'768);
  temporary_file timeline;
  const run_result result = run({"8"}, {.input = std::to_string(parallel_count),
                                        .environment = {"BUCKET_SORT_TRACE=" + timeline.path(),
                                                        "OMP_PROC_BIND=close", "OMP_PLACES=cores"},
                                        .processors = processors});
  expect_report(result, generated(parallel_count), std::to_string(parallel_count), "8");
  const std::string text = timeline.read();
  EXPECT_TRUE(text.starts_with("timeline of bucket_sort: values " + std::to_string(parallel_count) +
                               " threads 8 team 8 workers " + std::to_string(workers) +
                               " processors " + std::to_string(allowed) + "\n"))
      << text.substr(0, 200);
}

// An empty setting is no setting: nothing is opened, and the run is as without it.
TEST(timeline, is_not_written_for_an_empty_setting) {
  expect_report(run({"4"}, run_options{.input = "10", .environment = {"BUCKET_SORT_TRACE="}}),
                generated(10), "10", "4");
}

TEST(help, prints_the_usage_and_what_the_program_does_without_reading_input) {
  const run_result help = run({"--help"}, "10");
  ASSERT_TRUE(help.exited) << "ended by signal " << help.status;
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(
      "usage: bucket_sort THREAD_COUNT, with the count of values on standard input\n"))
      << help.out;
  EXPECT_NE(help.out.find("insertion-sorts"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("Processes"), std::string::npos) << help.out;
  const run_result short_help = run({"-h", "ignored"}, "10");
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_EQ(short_help.out, help.out);
}

TEST(help, gives_the_version) {
  const run_result result = run({"--version"}, "10");
  ASSERT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "bucket_sort " BUCKET_SORT_VERSION "\n");
}

}  // namespace
