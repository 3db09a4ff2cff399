// The insertion sort against the plain neighbour-swap loop that it replaces, in time per element
// move: each move is one inversion of the input, which both loops remove one at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "neighbour_swap_sort.hpp"
#include "sorting/insertion_sort.hpp"

namespace {

enum class input_kind { random_values, ascending, descending, few_distinct };

struct named_kind {
  input_kind kind;
  const char* name;
};

constexpr std::array<named_kind, 4> input_kinds = {{{input_kind::random_values, "random"},
                                                    {input_kind::ascending, "ascending"},
                                                    {input_kind::descending, "descending"},
                                                    {input_kind::few_distinct, "few_distinct"}}};

constexpr int distinct_values = 8;  // for few_distinct

std::vector<int> make_input(input_kind kind, int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  std::mt19937 generator(12345);
  switch (kind) {
    case input_kind::random_values:
      std::generate(values.begin(), values.end(), [&] { return static_cast<int>(generator()); });
      break;
    case input_kind::ascending:
      std::iota(values.begin(), values.end(), 0);
      break;
    case input_kind::descending:
      std::iota(values.rbegin(), values.rend(), 0);
      break;
    case input_kind::few_distinct:
      std::generate(values.begin(), values.end(),
                    [&] { return static_cast<int>(generator() % distinct_values); });
      break;
  }
  return values;
}

// The inversions of values, counted by merge sort: the element moves an insertion sort makes.
std::int64_t inversions(std::vector<int> values) {
  std::vector<int> merged(values.size());
  std::int64_t count = 0;
  for (std::size_t width = 1; width < values.size(); width *= 2) {
    for (std::size_t low = 0; low < values.size(); low += 2 * width) {
      const std::size_t middle = std::min(low + width, values.size());
      const std::size_t high = std::min(low + 2 * width, values.size());
      std::size_t left = low;
      std::size_t right = middle;
      std::size_t out = low;
      while (left < middle && right < high) {
        if (values[right] < values[left]) {
          count += static_cast<std::int64_t>(middle - left);
          merged[out++] = values[right++];
        } else {
          merged[out++] = values[left++];
        }
      }
      std::copy(values.begin() + static_cast<std::ptrdiff_t>(left),
                values.begin() + static_cast<std::ptrdiff_t>(middle),
                merged.begin() + static_cast<std::ptrdiff_t>(out));
      std::copy(values.begin() + static_cast<std::ptrdiff_t>(right),
                values.begin() + static_cast<std::ptrdiff_t>(high),
                merged.begin() + static_cast<std::ptrdiff_t>(out + middle - left));
    }
    std::swap(values, merged);
  }
  return count;
}

// Times sort over a fresh copy of the input on each iteration; the copy costs a fraction of a
// nanosecond per value, which only shows on ascending input, where nothing moves.
void run(benchmark::State& state, void (*sort)(std::span<int>), input_kind kind, int count) {
  const std::vector<int> input = make_input(kind, count);
  const std::int64_t moves = inversions(input);
  std::vector<int> values(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), values.begin());
    sort(values);
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  using counter = benchmark::Counter;
  if (moves > 0) {
    state.counters["per_move"] =
        counter(static_cast<double>(moves), counter::kIsIterationInvariantRate | counter::kInvert);
  }
  state.counters["per_value"] = counter(static_cast<double>(input.size()),
                                        counter::kIsIterationInvariantRate | counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The neighbour-swap loop costs the same per move at every size and would take minutes at the
  // largest, so it stops at 10,000 values.
  for (const named_kind& input : input_kinds) {
    for (const int count : {1000, 10'000, 100'000}) {
      const std::string suffix = std::string("/") + input.name + "/" + std::to_string(count);
      benchmark::RegisterBenchmark(("insertion_sort" + suffix).c_str(), run,
                                   sorting::insertion_sort, input.kind, count)
          ->Unit(benchmark::kMicrosecond);
      if (count <= 10'000) {
        benchmark::RegisterBenchmark(("neighbour_swaps" + suffix).c_str(), run, neighbour_swap_sort,
                                     input.kind, count)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
