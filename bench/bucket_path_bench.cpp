// The bucket path end to end (distribution and team sorting) over a grid of counts and thread
// counts, in wall-clock time and in processor time summed over the process's threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "sorting/bucket_sort.hpp"
#include "values.hpp"

namespace {

void bucket_path(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const auto thread_count = static_cast<int>(state.range(1));
  std::vector<int> array(static_cast<std::size_t>(size));
  std::srand(1);  // the generator's initial state, as the program has it
  driver::generate_values(array);
  std::vector<int> res(array.size());
  for (auto _ : state) {
    const std::optional<sorting::bucket_layout> buckets =
        sorting::distribute_into_buckets(array, thread_count - 1, res);
    if (!buckets) {
      state.SkipWithError("cannot allocate the bucket counters");
      return;
    }
    sorting::sort_buckets_in_team(res, buckets->starts(), thread_count);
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

}  // namespace

BENCHMARK_MAIN();
