// The insertion sort against the plain neighbour-swap loop that it replaces, in time per element
// move: each move is one inversion of the input, which both loops remove one at a time.
//
// And each kernel against its floor: a replay of exactly the block moves that the sort makes on
// the same data, with each value's stop recorded beforehand, so the replay moves the same values
// the same distances with no search at all, by the widest aligned stores that the processor has.
// Sort and replay alternate within each iteration, so both see the same machine.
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

// Moves [from, to) one place right with stores of Lanes values on register boundaries: the
// places up to the first boundary and past the last one value by value.
template <std::ptrdiff_t Lanes>
[[gnu::always_inline]] inline void shift_one_place(const int* from, int* to) {
  using vector __attribute__((vector_size(Lanes * sizeof(int)))) = int;
  constexpr std::uintptr_t register_bytes = sizeof(vector);
  // The stores land on [from + 1, to + 1); the aligned ones below the last register boundary.
  const auto past_boundary = static_cast<std::ptrdiff_t>(
      (reinterpret_cast<std::uintptr_t>(to + 1) % register_bytes) / sizeof(int));
  int* const high = to + 1 - past_boundary;
  int* place = to;
  for (; place >= high && place > from; --place) {
    *place = place[-1];
  }
  for (; place - Lanes >= from; place -= Lanes) {
    vector moved;
    std::memcpy(&moved, place - Lanes, sizeof moved);
    std::memcpy(static_cast<int*>(__builtin_assume_aligned(place - Lanes + 1, register_bytes)),
                &moved, sizeof moved);
  }
  for (; place > from; --place) {
    *place = place[-1];
  }
}

// The block moves of the sort with the stops given: for each q that moves, one shift of the
// greater values and the store of the value.
template <std::ptrdiff_t Lanes>
[[gnu::always_inline]] inline void replay_moves(std::span<int> values, std::span<const int> stops,
                                                std::size_t bucket_size) {
  for (std::size_t first = 0; first < values.size(); first += bucket_size) {
    int* const begin = values.data() + first;
    const int* const bucket_stops = stops.data() + first;
    for (std::size_t q = 1; q < bucket_size; ++q) {
      const auto stop = static_cast<std::size_t>(bucket_stops[q]);
      if (stop != q) {
        const int value = begin[q];
        shift_one_place<Lanes>(begin + stop, begin + q);
        begin[stop] = value;
      }
    }
  }
}

// The rate of the stores alone: moves values shifted one place in long runs over block, which
// stays in the first-level cache, with no insertion's own cost at all.
template <std::ptrdiff_t Lanes>
[[gnu::always_inline]] inline void stream_moves(std::span<int> block, std::int64_t moves) {
  const auto run = static_cast<std::int64_t>(block.size()) - 1;
  for (std::int64_t moved = 0; moved < moves; moved += run) {
    shift_one_place<Lanes>(block.data(), block.data() + run);
    benchmark::ClobberMemory();
  }
}

using replay = void (*)(std::span<int>, std::span<const int>, std::size_t);
using stream = void (*)(std::span<int>, std::int64_t);

// A replay and a stream of the same register width.
struct floors {
  replay replay_moves;
  stream stream_moves;
};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void replay_avx512(std::span<int> values,
                                                      std::span<const int> stops,
                                                      std::size_t bucket_size) {
  replay_moves<16>(values, stops, bucket_size);
}

__attribute__((target("avx512f"))) void stream_avx512(std::span<int> block, std::int64_t moves) {
  stream_moves<16>(block, moves);
}

__attribute__((target("avx2"))) void replay_avx2(std::span<int> values, std::span<const int> stops,
                                                 std::size_t bucket_size) {
  replay_moves<8>(values, stops, bucket_size);
}

__attribute__((target("avx2"))) void stream_avx2(std::span<int> block, std::int64_t moves) {
  stream_moves<8>(block, moves);
}
#endif

void replay_portable(std::span<int> values, std::span<const int> stops, std::size_t bucket_size) {
  replay_moves<4>(values, stops, bucket_size);
}

void stream_portable(std::span<int> block, std::int64_t moves) { stream_moves<4>(block, moves); }

// The floors with the widest registers this processor has.
floors widest_floors() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx512f")) {
    return {replay_avx512, stream_avx512};
  }
  if (__builtin_cpu_supports("avx2")) {
    return {replay_avx2, stream_avx2};
  }
#endif
  return {replay_portable, stream_portable};
}

// The stream's block: 16 KiB, a third of this machine's first-level data cache.
constexpr std::size_t stream_block_values = 4096;

// The sort of every bucket by kernel against the replay of its moves, in time per element move
// and as a ratio; and the same count of moves at the stores' own rate, store_ns_per_move.
void sort_against_replay(benchmark::State& state, sorting::detail::kernel kernel) {
  const auto bucket_size = static_cast<std::size_t>(state.range(0));
  const std::vector<int> input = bucket_input(static_cast<int>(bucket_size));
  const std::vector<int> stops = record_stops(input, bucket_size);
  const floors floor = widest_floors();
  std::vector<int> expected = input;
  floor.replay_moves(expected, stops, bucket_size);
  std::int64_t moves = 0;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    moves += static_cast<std::int64_t>(i % bucket_size) - stops[i];
  }
  std::vector<int> values(input.size());
  std::vector<int> block(stream_block_values);
  side_by_side times;
  double stream_ns = 0;
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), values.begin());
    const double sort_start = thread_cpu_ns();
    for (std::size_t first = 0; first < values.size(); first += bucket_size) {
      sorting::detail::insertion_sort_with(kernel,
                                           std::span<int>(values).subspan(first, bucket_size));
    }
    benchmark::ClobberMemory();
    const double sort_end = thread_cpu_ns();
    if (values != expected) {
      state.SkipWithError("the sort and the replay disagree");
      return;
    }
    std::copy(input.begin(), input.end(), values.begin());
    const double replay_start = thread_cpu_ns();
    floor.replay_moves(values, stops, bucket_size);
    benchmark::ClobberMemory();
    const double replay_end = thread_cpu_ns();
    floor.stream_moves(block, moves);
    stream_ns += thread_cpu_ns() - replay_end;
    times.phase_ns += sort_end - sort_start;
    times.floor_ns += replay_end - replay_start;
    constexpr double ns_per_second = 1e9;
    state.SetIterationTime((sort_end - sort_start) / ns_per_second);
  }
  times.report(state, "move", static_cast<double>(moves));
  state.counters["store_ns_per_move"] =
      stream_ns / (static_cast<double>(state.iterations()) * static_cast<double>(moves));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Buckets of 256 to 100,000 values, 100,000 values in all (one bucket at the largest size),
  // by every kernel this processor runs.
  using sorting::detail::kernel;
  constexpr std::array<std::pair<kernel, const char*>, 5> kernels = {
      {{kernel::portable, "portable"},
       {kernel::avx2, "avx2"},
       {kernel::avx512, "avx512"},
       {kernel::neon, "neon"},
       {kernel::vsx, "vsx"}}};
  for (const auto& [kernel, name] : kernels) {
    if (!sorting::detail::kernel_supported(kernel)) {
      continue;
    }
    for (const int bucket_size : {256, 1000, 2048, 8192, 30'000, 100'000}) {
      benchmark::RegisterBenchmark((std::string("sort_against_replay/") + name).c_str(),
                                   sort_against_replay, kernel)
          ->ArgName("bucket")
          ->Arg(bucket_size)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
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
