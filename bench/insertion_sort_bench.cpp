// The insertion sort against the plain neighbour-swap loop that it replaces, in time per element
// move: each move is one inversion of the input, which both loops remove one at a time.
//
// And against its floor: a replay of exactly the block moves that the sort makes on the same
// data, with each value's stop recorded beforehand, so the replay moves the same values the same
// distances with no search at all. Sort and replay alternate within each iteration, so both see
// the same machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "neighbour_swap_sort.hpp"
#include "side_by_side.hpp"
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

// Values in buckets of bucket_size, each bucket holding values uniform in [0, bucket_size) with
// repeats, as a bucket of the program's holds: as many whole buckets as fit in
// floor_total_values, and at least one.
constexpr int floor_total_values = 100'000;

std::vector<int> bucket_input(int bucket_size) {
  const int total = std::max(floor_total_values / bucket_size, 1) * bucket_size;
  std::vector<int> values(static_cast<std::size_t>(total));
  std::mt19937 generator(2024);
  std::uniform_int_distribution<int> distribution(0, bucket_size - 1);
  std::generate(values.begin(), values.end(), [&] { return distribution(generator); });
  return values;
}

// For each position q of each bucket, where the sort puts values[q]: past the last value of the
// sorted prefix that is not greater. Found with a binary search over a sorted copy.
std::vector<int> record_stops(std::vector<int> values, std::size_t bucket_size) {
  std::vector<int> stops(values.size());
  for (std::size_t first = 0; first < values.size(); first += bucket_size) {
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(first);
    for (std::size_t q = 0; q < bucket_size; ++q) {
      const auto end = begin + static_cast<std::ptrdiff_t>(q);
      const int value = *end;
      const auto stop = std::upper_bound(begin, end, value);
      std::move_backward(stop, end, end + 1);
      *stop = value;
      stops[first + q] = static_cast<int>(stop - begin);
    }
  }
  return stops;
}

// The block moves of the sort with the stops given: for each q that moves, one memmove of the
// greater values and the store of the value.
void replay_moves(std::span<int> values, std::span<const int> stops, std::size_t bucket_size) {
  for (std::size_t first = 0; first < values.size(); first += bucket_size) {
    int* const begin = values.data() + first;
    const int* const bucket_stops = stops.data() + first;
    for (std::size_t q = 1; q < bucket_size; ++q) {
      const auto stop = static_cast<std::size_t>(bucket_stops[q]);
      if (stop != q) {
        const int value = begin[q];
        std::memmove(begin + stop + 1, begin + stop, (q - stop) * sizeof(int));
        begin[stop] = value;
      }
    }
  }
}

// The sort of every bucket against the replay of its moves, in time per value and as a ratio.
void sort_against_replay(benchmark::State& state) {
  const auto bucket_size = static_cast<std::size_t>(state.range(0));
  const std::vector<int> input = bucket_input(static_cast<int>(bucket_size));
  const std::vector<int> stops = record_stops(input, bucket_size);
  std::vector<int> expected = input;
  replay_moves(expected, stops, bucket_size);
  std::vector<int> values(input.size());
  side_by_side times;
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), values.begin());
    const double sort_start = thread_cpu_ns();
    for (std::size_t first = 0; first < values.size(); first += bucket_size) {
      sorting::insertion_sort(std::span<int>(values).subspan(first, bucket_size));
    }
    benchmark::ClobberMemory();
    const double sort_end = thread_cpu_ns();
    if (values != expected) {
      state.SkipWithError("the sort and the replay disagree");
      return;
    }
    std::copy(input.begin(), input.end(), values.begin());
    const double replay_start = thread_cpu_ns();
    replay_moves(values, stops, bucket_size);
    benchmark::ClobberMemory();
    const double replay_end = thread_cpu_ns();
    times.phase_ns += sort_end - sort_start;
    times.floor_ns += replay_end - replay_start;
    constexpr double ns_per_second = 1e9;
    state.SetIterationTime((sort_end - sort_start) / ns_per_second);
  }
  times.report(state, "value", static_cast<double>(input.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Buckets of 100 to 100,000 values, 100,000 values in all (one bucket at the largest size).
  for (const int bucket_size : {100, 300, 1000, 3000, 10'000, 30'000, 100'000}) {
    benchmark::RegisterBenchmark("sort_against_replay", sort_against_replay)
        ->ArgName("bucket")
        ->Arg(bucket_size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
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
