// The wall-clock time of each phase of a bucket_sort run on the processors it is given, to see
// how each phase scales with them: the generation, the distribution, the sort and the report,
// run as the program runs them, and beside them a plain copy of the values on as many threads,
// the memory bus's bound on any phase that moves every value once.
//
// Usage: phase_scaling COUNT THREAD_COUNT OUTPUT [REPETITIONS]; run it under taskset to give it
// processors. Prints each phase's median wall-clock and processor time over the repetitions, in
// seconds, the processor time split into user and system time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/machine.hpp"
#include "driver/output.hpp"
#include "driver/report.hpp"
#include "driver/report_buffers.hpp"
#include "driver/values.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"
#include "sorting/parallel/backend.hpp"
#include "sorting/static_cut.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// The process's user and system time so far, in seconds.
std::array<double, 2> user_and_system() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    constexpr double microseconds_per_second = 1e6;
    return static_cast<double>(time.tv_sec) +
           static_cast<double>(time.tv_usec) / microseconds_per_second;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// A phase's start: the wall clock and the process's user and system time.
struct mark {
  clock_type::time_point wall = clock_type::now();
  std::array<double, 2> processor = user_and_system();
};

// The wall-clock, user and system seconds since start.
std::array<double, 3> seconds_since(const mark& start) {
  const std::array<double, 2> processor = user_and_system();
  return {std::chrono::duration<double>(clock_type::now() - start.wall).count(),
          processor[0] - start.processor[0], processor[1] - start.processor[1]};
}

constexpr std::array<const char*, 5> phase_names = {"generation", "distribution", "sort", "report",
                                                    "copy of the values"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: phase_scaling COUNT THREAD_COUNT OUTPUT [REPETITIONS]\n", stderr);
    return 2;
  }
  const int size = std::atoi(argv[1]);
  const int thread_count = std::atoi(argv[2]);
  const char* const output = argv[3];
  const int repetitions = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const auto count = static_cast<std::size_t>(size);
  const sorting::int_buffer array_buffer = driver::allocate_values(count);
  const sorting::int_buffer res_buffer = driver::allocate_values(count);
  std::vector<char> block(driver::report_block_size);
  std::vector<char> lines_buffer(driver::parallel_report_capacity);
  if (!array_buffer || !res_buffer || thread_count < 2) {
    std::fputs("phase_scaling: cannot allocate the values, or THREAD_COUNT below 2\n", stderr);
    return 1;
  }
  const std::span<int> array(array_buffer.get(), count);
  const std::span<int> res(res_buffer.get(), count);
  const int workers = sorting::workers_for(thread_count, count);
  std::array<std::vector<std::array<double, 3>>, phase_names.size()> times;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    mark start;
    driver::generate_values_in_parallel(array, 0, size, workers);
    times[0].push_back(seconds_since(start));

    start = mark{};
    const std::optional<sorting::bucket_layout> buckets = sorting::distribute_into_buckets(
        array, thread_count - 1, res, workers, array,
        sorting::buckets_in_one_pass(driver::second_level_cache_bytes()));
    times[1].push_back(seconds_since(start));
    if (!buckets) {
      return 1;
    }
    // The buckets stand in res, or in array after an even count of passes.
    const std::span<int> sorted = buckets->values;
    const std::span<int> other = sorted.data() == res.data() ? array : res;

    start = mark{};
    const sorting::team_start_check team_room =
        sorting::make_room_for_team(sorting::team_size_for(thread_count));
    if (team_room.problem != sorting::team_start_problem::none) {
      return 1;
    }
    const sorting::kept_team team = sorting::sort_buckets_in_team(
        sorted, buckets->starts(), sorting::team_size_for(thread_count));
    times[2].push_back(seconds_since(start));

    const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    driver::report_output out{.fd = fd, .block = block};
    start = mark{};
    driver::write_separator(out);
    driver::write_sorted_lines_in_parallel(
        out, 0, sorted, {.workers = workers, .buffer = lines_buffer, .team = team});
    (void)driver::flush(out);
    times[3].push_back(seconds_since(start));
    ::close(fd);

    start = mark{};
    auto copy = [&](int part, int parts) {
      const sorting::slice indices = sorting::static_slice(size, parts, part);
      std::copy_n(sorted.begin() + indices.first, indices.count, other.begin() + indices.first);
    };
    sorting::run_parts(workers, copy);
    times[4].push_back(seconds_since(start));
  }
  std::printf("%d values, %d threads, %d workers on %d processors (median of %d)\n", size,
              thread_count, workers, sorting::processors_available(), repetitions);
  for (std::size_t phase = 0; phase < phase_names.size(); ++phase) {
    std::array<double, 3> median{};
    for (std::size_t kind = 0; kind < median.size(); ++kind) {
      std::vector<double> measured;
      for (const std::array<double, 3>& seconds : times[phase]) {
        measured.push_back(seconds[kind]);
      }
      const std::size_t middle = measured.size() / 2;
      std::nth_element(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(middle),
                       measured.end());
      median[kind] = measured[middle];
    }
    std::printf("%s: %.3f s wall, %.3f s processor (%.3f user, %.3f system)\n", phase_names[phase],
                median[0], median[1] + median[2], median[1], median[2]);
  }
  return 0;
}
