// The bucket path end to end (distribution and team sorting) over a grid of counts and thread
// counts, in wall-clock time and in processor time summed over the process's threads.
//
// And two of its phases against their floors, each timed alternately with its floor in the same
// iterations: the distribution against the same counting and placing with every value's bucket
// known in advance, and the start of the team against creating and joining as many plain
// threads.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "driver/values.hpp"
#include "side_by_side.hpp"
#include "sorting/bucket_sort.hpp"

namespace {

void bucket_path(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const auto thread_count = static_cast<int>(state.range(1));
  std::vector<int> array(static_cast<std::size_t>(size));
  driver::generate_values_from(array, 0, size);
  std::vector<int> res(array.size());
  for (auto _ : state) {
    const std::optional<sorting::bucket_layout> buckets =
        sorting::distribute_into_buckets(array, thread_count - 1, res);
    if (!buckets) {
      state.SkipWithError("cannot allocate the bucket counters");
      return;
    }
    (void)sorting::sort_buckets_in_team(res, buckets->starts(),
                                        sorting::team_size_for(thread_count));
    benchmark::DoNotOptimize(res.data());
  }
  state.SetItemsProcessed(state.iterations() * size);
}

// Counts and thread counts, leaving out buckets of more than 100,000 values, whose quadratic
// sort would take seconds an iteration.
void grid(benchmark::internal::Benchmark* benchmark) {
  constexpr long largest_bucket = 100'000;
  for (const long count : {10'000L, 100'000L, 1'000'000L}) {
    for (const long thread_count : {2L, 3L, 5L, 9L, 17L, 65L, 257L, 1001L}) {
      if (count / (thread_count - 1) <= largest_bucket) {
        benchmark->Args({count, thread_count});
      }
    }
  }
}

BENCHMARK(bucket_path)
    ->ArgNames({"values", "threads"})
    ->Apply(grid)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The program's values for a count.
std::vector<int> generated(int size) {
  std::vector<int> array(static_cast<std::size_t>(size));
  driver::generate_values_from(array, 0, size);
  return array;
}

// Counting and placing with bucket numbers given: the distribution's floor, the same stores and
// the same counters as the distribution, with no range scan and no bucket arithmetic.
void place_by_known_buckets(std::span<const int> array, std::span<const int> bucket_of_value,
                            std::span<int> counters, std::span<int> res) {
  std::fill(counters.begin(), counters.end(), 0);
  for (const int b : bucket_of_value) {
    ++counters[static_cast<std::size_t>(b)];
  }
  std::exclusive_scan(counters.begin(), counters.end(), counters.begin(), 0);
  for (std::size_t i = 0; i < array.size(); ++i) {
    int& position = counters[static_cast<std::size_t>(bucket_of_value[i])];
    res[static_cast<std::size_t>(position)] = array[i];
    ++position;
  }
}

void distribution_against_known_buckets(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const auto bucket_count = static_cast<int>(state.range(1)) - 1;
  const std::vector<int> array = generated(size);
  const auto [min, max] = std::minmax_element(array.begin(), array.end());
  const sorting::bucket_division division = sorting::divide_range(*min, *max, bucket_count);
  std::vector<int> bucket_of_value(array.size());
  std::transform(array.begin(), array.end(), bucket_of_value.begin(),
                 [&](int value) { return division.bucket_of(value); });
  std::vector<int> counters(static_cast<std::size_t>(division.bucket_count));
  std::vector<int> res(array.size());
  std::vector<int> floor_res(array.size());
  side_by_side times;
  for (auto _ : state) {
    const double phase_start = thread_cpu_ns();
    const std::optional<sorting::bucket_layout> buckets =
        sorting::distribute_into_buckets(array, bucket_count, res);
    benchmark::DoNotOptimize(res.data());
    const double floor_start = thread_cpu_ns();
    place_by_known_buckets(array, bucket_of_value, counters, floor_res);
    benchmark::DoNotOptimize(floor_res.data());
    const double floor_end = thread_cpu_ns();
    if (!buckets || res != floor_res) {
      state.SkipWithError("the distribution and its floor disagree");
      return;
    }
    times.phase_ns += floor_start - phase_start;
    times.floor_ns += floor_end - floor_start;
    constexpr double ns_per_second = 1e9;
    state.SetIterationTime((floor_start - phase_start) / ns_per_second);
  }
  times.report(state, "value", static_cast<double>(size));
}

BENCHMARK(distribution_against_known_buckets)
    ->ArgNames({"values", "threads"})
    ->Args({100'000, 4})
    ->Args({1'000'000, 65})
    ->Args({1'000'000, 1001})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The distribution of 2^27 generated values on the workers of the processors given, its passes
// planned for a core's second-level cache of the KiB given: where the plan for one cache takes one
// pass and the other's two, the two plans' times tell which suits this machine.
void distribution_by_cache(benchmark::State& state) {
  constexpr int size = 1 << 27;
  const auto bucket_count = static_cast<int>(state.range(0));
  const std::size_t cache_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  const std::vector<int> array = generated(size);
  std::vector<int> res(array.size());
  std::vector<int> scratch(array.size());
  const int workers = sorting::workers_for(bucket_count + 1, array.size());
  for (auto _ : state) {
    const std::optional<sorting::bucket_layout> buckets = sorting::distribute_into_buckets(
        array, bucket_count, res, workers, scratch, sorting::buckets_in_one_pass(cache_bytes));
    if (!buckets) {
      state.SkipWithError("cannot allocate the bucket counters");
      return;
    }
    benchmark::DoNotOptimize(res.data());
  }
  state.counters["one_pass"] =
      static_cast<double>(bucket_count <= sorting::buckets_in_one_pass(cache_bytes));
  state.SetItemsProcessed(state.iterations() * size);
}

BENCHMARK(distribution_by_cache)
    ->ArgNames({"buckets", "cache_KiB"})
    ->ArgsProduct({{16'384, 24'576, 32'768, 49'152}, {512, 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Processor time of the whole process, all threads, in nanoseconds.
double process_cpu_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  constexpr double ns_per_second = 1e9;
  return static_cast<double>(now.tv_sec) * ns_per_second + static_cast<double>(now.tv_nsec);
}

// The processor time that start_and_join takes in a fresh child process: the OpenMP runtime
// keeps its threads between regions, so only a process's first region starts them.
double in_fresh_process(void (*start_and_join)(int), int thread_count) {
  std::array<int, 2> pipe_ends{};
  if (pipe(pipe_ends.data()) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const double start = process_cpu_ns();
    start_and_join(thread_count);
    const double spent = process_cpu_ns() - start;
    const bool sent = write(pipe_ends[1], &spent, sizeof spent) == sizeof spent;
    _exit(sent ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  close(pipe_ends[1]);
  double spent = -1;
  if (child < 0 || read(pipe_ends[0], &spent, sizeof spent) != sizeof spent) {
    spent = -1;
  }
  close(pipe_ends[0]);
  if (child > 0) {
    waitpid(child, nullptr, 0);
  }
  return spent;
}

// The team region over thread_count - 1 empty buckets.
void start_team(int thread_count) {
  std::vector<int> bucket_start(static_cast<std::size_t>(thread_count), 0);
  (void)sorting::sort_buckets_in_team({}, bucket_start, sorting::team_size_for(thread_count));
}

// Creating and joining the threads of such a team beyond the calling one, with POSIX threads.
void start_plain_threads(int thread_count) {
  std::vector<pthread_t> threads(static_cast<std::size_t>(std::max(thread_count - 1, 0)));
  for (pthread_t& thread : threads) {
    pthread_create(
        &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  }
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
}

void team_against_plain_threads(benchmark::State& state) {
  const auto thread_count = static_cast<int>(state.range(0));
  side_by_side times;
  for (auto _ : state) {
    const double team = in_fresh_process(start_team, thread_count);
    const double plain = in_fresh_process(start_plain_threads, thread_count);
    if (team < 0 || plain < 0) {
      state.SkipWithError("cannot run a child process");
      return;
    }
    times.phase_ns += team;
    times.floor_ns += plain;
    constexpr double ns_per_second = 1e9;
    state.SetIterationTime(team / ns_per_second);
  }
  times.report(state, "thread", static_cast<double>(thread_count));
}

BENCHMARK(team_against_plain_threads)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(65)
    ->Arg(1001)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
