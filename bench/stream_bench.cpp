// The stream from any index: the cost of the jump by offset, of the check that a process makes
// once, and of a process's share of the values against drawing as many with rand() % size,
// timed alternately in the same iterations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/values.hpp"
#include "side_by_side.hpp"

namespace {

namespace model = driver::generator_model;

void jump(benchmark::State& state) {
  model::lag_state start{};
  if (!model::read_initial_state(start)) {
    state.SkipWithError("the C library's generator is not the model's");
    return;
  }
  const auto steps = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    model::lag_state at = model::state_after(start, steps);
    benchmark::DoNotOptimize(at);
  }
}

BENCHMARK(jump)
    ->ArgName("offset")
    ->Arg(31)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(1 << 30)
    ->Arg((1LL << 31) - 2)
    ->Unit(benchmark::kMicrosecond);

// What the first call in a process adds: reading the start and comparing the model with rand().
void first_use_check(benchmark::State& state) {
  model::lag_state start{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(model::checked_start(std::rand, start));
  }
}

BENCHMARK(first_use_check)->Unit(benchmark::kMicrosecond);

// The last process's share of values values over processes processes (the first rest take one
// more), by the program's path (a jump to its first index, then the model), against drawing as
// many with rand() % size from wherever the generator is.
void share_against_rand(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const auto processes = static_cast<int>(state.range(1));
  const int share = size / processes;
  const std::int64_t first = size - share;
  std::vector<int> values(static_cast<std::size_t>(share));
  std::vector<int> drawn(values.size());
  driver::generate_values_from(values, first, size);  // the process's check, outside the times
  side_by_side times;
  for (auto _ : state) {
    const double phase_start = thread_cpu_ns();
    driver::generate_values_from(values, first, size);
    benchmark::DoNotOptimize(values.data());
    const double floor_start = thread_cpu_ns();
    for (int& value : drawn) {
      value = std::rand() % size;
    }
    benchmark::DoNotOptimize(drawn.data());
    times.phase_ns += floor_start - phase_start;
    times.floor_ns += thread_cpu_ns() - floor_start;
  }
  times.report(state, "value", share);
}

BENCHMARK(share_against_rand)
    ->ArgNames({"values", "processes"})
    ->Args({1'000, 4})
    ->Args({100'000, 4})
    ->Args({10'000'000, 1})
    ->Args({10'000'000, 4})
    ->Args({100'000'000, 16})
    ->Args({2'147'483'647, 128})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
