// reference_sort: the one-core sort that the scaling study draws beside bucket_sort's times.
// It sorts bucket_sort's values, generated alike for the same count, with std::sort on the
// calling thread, and writes them as bucket_sort's "Sorted" lines through the same block writer,
// timed over the span of bucket_sort's Time line: from the end of the generation to the last
// sorted value written out.
//
// Usage: reference_sort, with the count of values on standard input;
//        reference_sort --help | -h | --version.
//
// After the sorted values it prints one closing line of its own:
//   reference_sort: std::sort of N values, P processor seconds, W wall seconds, of which sort S
//   wall seconds
// (on one line), P the processor time of the whole process in six decimals, as the Time line
// gives it, W the wall-clock time of the same span and S that of the sort alone, in nine.
//
// Like bucket_sort, it needs nothing from the C++ runtime library beyond its headers (std::sort
// lies in them whole), so that it starts and runs as lightly as the program it is set beside.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string_view>

#include "driver/input.hpp"
#include "driver/output.hpp"
#include "driver/report.hpp"
#include "driver/report_buffers.hpp"
#include "driver/timing.hpp"
#include "driver/user_lines.hpp"
#include "driver/values.hpp"
#include "sorting/buffer.hpp"

namespace {

constexpr std::string_view program = "reference_sort";

constexpr std::string_view usage =
    "usage: reference_sort, with the count of values on standard input";

constexpr std::string_view help =
    "\n"
    "       reference_sort --help | -h | --version\n"
    "\n"
    "Reads COUNT from standard input as bucket_sort reads it and generates the same COUNT\n"
    "values, then sorts them with std::sort on one thread and prints them as bucket_sort's\n"
    "Sorted lines, and last the line\n"
    "  reference_sort: std::sort of COUNT values, P processor seconds, W wall seconds, of which\n"
    "  sort S wall seconds\n"
    "(one line): the processor and wall-clock seconds of the sort and the printing, the span of\n"
    "bucket_sort's Time line, and the wall-clock seconds of the sort alone.\n"
    "\n"
    "Exit status: 0 when the run finishes; 1 on an error, with one line on standard error;\n"
    "2 for any other argument.\n";

// The thread number that the "Sorted" lines carry: the initial thread's, outside any team, as in
// bucket_sort's report. Written as a number, so that no OpenMP runtime is linked in to give it.
constexpr int initial_thread_number = 0;

// Room for the closing line: some 90 chars of text and three numbers of seconds, far more than
// any real time takes.
constexpr std::size_t closing_line_capacity = 256;

// Writes the pieces whole to standard output: status 0, or exit_failure with the line about the
// write error.
int print(std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (const int error = driver::write_all(STDOUT_FILENO, piece); error != 0) {
      return driver::fail_write(program, error);
    }
  }
  return EXIT_SUCCESS;
}

// The wall clock that bucket_sort's phase times read.
timespec read_wall_clock() noexcept {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

double wall_seconds_between(const timespec& start, const timespec& end) noexcept {
  return static_cast<double>(driver::nanoseconds_between(start, end)) /
         static_cast<double>(driver::nanoseconds_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  driver::report_file_size_limit_as_write_error();
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argument == "--help" || argument == "-h") {
      return print({usage, help});
    }
    if (argument == "--version") {
      return print({program, " " BUCKET_SORT_VERSION "\n"});
    }
    return driver::fail(program, driver::exit_usage, {usage});
  }
  const driver::count_reading reading = driver::read_count(stdin);
  if (reading.error != driver::count_error::none) {
    return driver::fail_count(program, reading);
  }
  const int size = reading.count;
  const auto count = static_cast<std::size_t>(size);

  // Every buffer is allocated before the values are generated, so none of it is timed.
  const sorting::int_buffer values_buffer = driver::allocate_values(count);
  if (!values_buffer) {
    return driver::fail(program, driver::exit_failure,
                        {"cannot allocate memory for ", driver::decimal(size), " values"});
  }
  const driver::report_buffers buffers =
      driver::allocate_report_buffers(driver::report_block_size, false);
  if (!buffers.complete()) {
    return driver::fail(program, driver::exit_failure, {"cannot allocate memory for the report"});
  }
  const std::span<int> values(values_buffer.get(), count);
  driver::report_output out{.fd = STDOUT_FILENO, .block = buffers.block_span()};
  driver::widen_pipe(STDOUT_FILENO);

  driver::generate_values_from(values, 0, size);

  const std::clock_t processor_start = driver::read_processor_clock();
  const timespec wall_start = read_wall_clock();
  std::sort(values.begin(), values.end());
  const timespec sort_end = read_wall_clock();
  driver::write_sorted_lines(out, initial_thread_number, values);
  const std::clock_t processor_end = driver::flush_then_read_clock(out);
  const timespec wall_end = read_wall_clock();

  std::array<char, closing_line_capacity> line{};
  const int written = std::snprintf(
      line.data(), line.size(),
      "%.*s: std::sort of %d values, %f processor seconds, %.9f wall seconds, of which sort %.9f "
      "wall seconds\n",
      static_cast<int>(program.size()), program.data(), size,
      driver::seconds_between(processor_start, processor_end),
      wall_seconds_between(wall_start, wall_end), wall_seconds_between(wall_start, sort_end));
  // snprintf cuts a line longer than the array, which no real time comes near.
  const int length = std::clamp(written, 0, static_cast<int>(line.size()) - 1);
  driver::write_text(out, {line.data(), static_cast<std::size_t>(length)});
  if (!driver::flush(out)) {
    return driver::fail_write(program, out.error);
  }
  return EXIT_SUCCESS;
}
