// bucket_sort: sorts `size` generated values, by insertion sort on one thread or by a bucket sort
// whose buckets a team of threads sorts concurrently, and reports the sorted values with the
// processor time that sorting and printing them took.
//
// Usage: bucket_sort THREAD_COUNT, with the count of values on standard input;
//        bucket_sort --help | -h | --version.
//
// The program needs nothing from the C++ runtime library beyond its headers, which keeps it from
// loading that library: a smaller resident size and a faster start for every run measured.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "driver/input.hpp"
#include "driver/machine.hpp"
#include "driver/output.hpp"
#include "driver/phase_times.hpp"
#include "driver/report.hpp"
#include "driver/report_buffers.hpp"
#include "driver/sort_values.hpp"
#include "driver/timeline.hpp"
#include "driver/timing.hpp"
#include "driver/user_lines.hpp"
#include "driver/values.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"
#include "sorting/parallel/backend.hpp"

namespace {

constexpr std::string_view program = "bucket_sort";

// What --help prints after the usage, in two pieces around the largest team.
constexpr std::string_view help_before_team_bound =
    "\n"
    "       bucket_sort --help | -h | --version\n"
    "\n"
    "Reads COUNT, the count of values, from standard input and generates COUNT values,\n"
    "rand() % COUNT with the generator never seeded (so every run with the same count sorts the\n"
    "same list), sorts them and prints every sorted value, then the processor time that sorting\n"
    "and printing took, COUNT and THREAD_COUNT.\n"
    "\n"
    "THREAD_COUNT is a decimal integer, read like strtol and kept to its low 32 bits. Below 2,\n"
    "one insertion sort runs over the whole list. From 2 on, the value range is cut into\n"
    "THREAD_COUNT - 1 buckets of equal width, which an OpenMP team of THREAD_COUNT threads (at\n"
    "most ";
constexpr std::string_view help_after_team_bound =
    ") insertion-sorts concurrently.\n"
    "\n"
    "Exit status: 0 when the run finishes; 1 on an error, with one line on standard error;\n"
    "2 without an argument. The manual page, bucket_sort(1), describes the report, every\n"
    "error and the limits of the machine that the program meets.\n";

}  // namespace

int main(int argc, char** argv) {
  driver::report_file_size_limit_as_write_error();
  if (argc < 2) {
    return driver::fail_usage(program);
  }
  if (const std::optional<int> status = driver::answer_help_or_version(
          program, {help_before_team_bound, help_after_team_bound}, argv[1])) {
    return *status;
  }
  const int thread_count = driver::parse_thread_count(argv[1]);
  const driver::count_reading reading = driver::read_count(stdin);
  if (reading.error != driver::count_error::none) {
    return driver::fail_count(program, reading);
  }
  const int size = reading.count;
  const auto count = static_cast<std::size_t>(size);
  driver::phase_times phases;
  if (const int error = driver::open_phase_times(phases); error != 0) {
    return driver::fail(
        program, driver::exit_failure,
        {"cannot open the phase times file ", phases.path, ": ", std::strerror(error)});
  }
  driver::run_timeline timeline;
  if (const int error = driver::open_timeline(timeline); error != 0) {
    return driver::fail(
        program, driver::exit_failure,
        {"cannot open the timeline file ", timeline.path, ": ", std::strerror(error)});
  }

  // Every buffer is allocated before the values are generated, so none of it is timed.
  const sorting::int_buffer array_buffer = driver::allocate_values(count);
  const sorting::int_buffer res_buffer = driver::allocate_values(count);
  if (!array_buffer || !res_buffer) {
    return driver::fail(program, driver::exit_failure,
                        {"cannot allocate memory for ", driver::decimal(size), " values"});
  }
  const std::span<int> array(array_buffer.get(), count);
  std::span<int> res(res_buffer.get(), count);
  // Every linear phase runs on as many threads: at most thread_count and the processors the run
  // may use, and one thread below 2.
  const int workers = sorting::workers_for(thread_count, count);
  // The distribution plans its passes for the caches of this machine.
  const int one_pass_buckets = sorting::buckets_in_one_pass(driver::second_level_cache_bytes());
  const driver::report_buffers buffers =
      driver::allocate_report_buffers(driver::report_block_size, workers > 1);
  if (!buffers.complete()) {
    return driver::fail(program, driver::exit_failure, {"cannot allocate memory for the report"});
  }
  // A bucket for each thread but one, of those that can hold a value: the values lie in
  // [0, size).
  if (!driver::allocate_timeline(
          timeline,
          thread_count > 1 ? std::min(static_cast<std::size_t>(thread_count) - 1, count) : 0,
          count)) {
    return driver::fail(program, driver::exit_failure, {"cannot allocate memory for the timeline"});
  }
  driver::report_output out{.fd = STDOUT_FILENO, .block = buffers.block_span()};
  // A pipe hands its reader more at a time.
  driver::widen_pipe(STDOUT_FILENO);

  // The threads that draw the values are gone before the clock starts, so that the sort's team
  // starts all of its threads within the measured span.
  driver::enter_phase(phases, driver::timed_phase::generation);
  driver::enter_timeline_phase(timeline, driver::timed_phase::generation);
  driver::generate_values_in_parallel(array, 0, size, workers);

  const std::clock_t start_time = driver::read_processor_clock();
  driver::enter_phase(phases, driver::timed_phase::distribution, start_time);
  driver::enter_timeline_phase(timeline, driver::timed_phase::distribution);
  driver::sort_input input{.res = res};
  std::optional<sorting::bucket_layout> buckets;
  if (thread_count > 1) {
    // The buckets are laid out where the sorted values will stand: in res, or after an even count
    // of passes in array, which the distribution has read by then and takes as its scratch. res
    // then names that list.
    buckets = sorting::distribute_into_buckets(array, thread_count - 1, res, workers, array,
                                               one_pass_buckets);
    if (!buckets) {
      return driver::fail(program, driver::exit_failure,
                          {"cannot allocate memory for the bucket counters"});
    }
    res = buckets->values;
    input.res = res;
    input.bucket_start = buckets->starts();
    input.team_size = sorting::team_size_for(thread_count);
  } else {
    input.array = array;
  }
  driver::enter_phase(phases, driver::timed_phase::sort);
  driver::enter_timeline_phase(timeline, driver::timed_phase::sort);
  const driver::sort_outcome sorted = driver::sort_values(program, {}, input);
  if (sorted.status) {
    return *sorted.status;
  }
  driver::enter_phase(phases, driver::timed_phase::report);
  driver::enter_timeline_phase(timeline, driver::timed_phase::report);
  driver::write_separator(out);
  driver::write_sorted_lines_in_parallel(out, sorting::calling_thread_number(), res,
                                         {.workers = workers,
                                          .buffer = buffers.lines_span(),
                                          .team = sorted.team,
                                          .chunk_spans = driver::report_chunk_spans(timeline)});
  const std::clock_t end_time = driver::flush_then_read_clock(out);
  driver::leave_phase(phases, end_time);
  driver::leave_timeline(timeline);

  driver::write_closing_lines(out, driver::seconds_between(start_time, end_time), size,
                              thread_count);
  if (!driver::flush(out)) {
    return driver::fail_write(program, out.error);
  }
  if (const int error =
          driver::write_phase_times(phases, driver::bucket_sort_phases, size, thread_count);
      error != 0) {
    return driver::fail(
        program, driver::exit_failure,
        {"cannot write the phase times to ", phases.path, ": ", std::strerror(error)});
  }
  if (const int error = driver::write_timeline(
          timeline, {.size = size, .thread_count = thread_count, .workers = workers},
          input.bucket_start);
      error != 0) {
    return driver::fail(
        program, driver::exit_failure,
        {"cannot write the timeline to ", timeline.path, ": ", std::strerror(error)});
  }
  return EXIT_SUCCESS;
}
