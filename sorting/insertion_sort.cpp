#include "sorting/insertion_sort.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace sorting {
namespace detail {
namespace {

// The shifting kernel, written once over plain vectors of Lanes values (the compiler's vector
// extension): compiled inside a function for a wider instruction set, each vector is one register
// of it, its comparisons and blends that set's, and so one text serves AVX2 and AVX-512 alike.
// Vectors cross no call by value, whose passing would differ between the sets; every function
// here is inlined into the one for the set.
template <int Lanes>
struct lanes_of {
  using vector __attribute__((vector_size(Lanes * sizeof(int)))) = int;
};

template <int Lanes, int Registers>
struct shifting {
  using vector = typename lanes_of<Lanes>::vector;

  // Values shifted per test of the shifting loop: Registers registers, so that the loop's one
  // comparison and branch are paid per several stores and the stores run at the cache's pace,
  // and the last stride's blends stay few.
  static constexpr auto stride = static_cast<std::ptrdiff_t>(Registers) * Lanes;

  [[gnu::always_inline]] static void load(vector& to, const int* from) noexcept {
    std::memcpy(&to, from, sizeof to);
  }

  [[gnu::always_inline]] static void store(int* to, const vector& values) noexcept {
    std::memcpy(to, &values, sizeof values);
  }

  // Moves [hole - count, hole) one place right, onto [hole - count + 1, hole + 1). count is a
  // multiple of Lanes.
  [[gnu::always_inline]] static void shift_right(int* hole, std::ptrdiff_t count) noexcept {
    for (std::ptrdiff_t i = Lanes; i <= count; i += Lanes) {
      vector moved;
      load(moved, hole - i);
      store(hole - i + 1, moved);
    }
  }

  // Moves the places of [hole - Lanes + 1, hole + 1) whose lane is at least Lanes - moved one
  // place right, the others keeping their values: the places from hole down to a register
  // boundary, with hole + 1 - moved on one.
  [[gnu::always_inline]] static void shift_head(int* hole, std::ptrdiff_t moved) noexcept {
    vector lane;
    load(lane, lane_numbers.data());
    vector left;
    vector current;
    load(left, hole - Lanes);
    load(current, hole - Lanes + 1);
    const vector from_left = lane >= static_cast<int>(Lanes - moved);
    store(hole - Lanes + 1, from_left ? left : current);
  }

  static constexpr std::array<int, Lanes> lane_numbers = [] {
    std::array<int, Lanes> numbers{};
    for (int i = 0; i < Lanes; ++i) {
      numbers[static_cast<std::size_t>(i)] = i;
    }
    return numbers;
  }();

  // Finishes the insertion of value whose stop lies in [hole - Lanes + 1, hole]: every value of
  // [hole - Lanes, hole) that is greater moves one place right, the value takes the place of the
  // lowest of them (or hole), and the others are rewritten unchanged. *hole holds value itself
  // or a value greater than it, and hole - Lanes is inside the range.
  [[gnu::always_inline]] static void insert_in_window(int* hole, int value) noexcept {
    vector left;     // the value left of each place
    vector current;  // the value at each place
    load(left, hole - Lanes);
    load(current, hole - Lanes + 1);
    // A place whose left neighbour is greater takes it; else a place whose own value is greater
    // is the stop; else the place keeps its value.
    const vector stop_or_own = current > value ? vector{} + value : current;
    store(hole - Lanes + 1, left > value ? left : stop_or_own);
  }

  // Moves value, taken from hole, left past every greater value of the sorted [begin, hole): the
  // place it leaves, the hole, moves a stride of greater values at a time while the stride's
  // lowest value is still greater, which one comparison tells because the range is sorted; then,
  // within the last stride, the stop is found and filled by vector comparisons with no branch.
  // Near begin single registers and then single values take over. Requires value < hole[-1].
  [[gnu::always_inline]] static void insert(const int* const begin, int* hole,
                                            const int value) noexcept {
    // With a stride or more to move, the places from hole down to the last before a register
    // boundary move first, so that the long moves store whole aligned registers; with none, the
    // blend rewrites the register unchanged, which costs less than a branch that guesses wrong.
    if (hole - begin >= stride && value < hole[-stride]) {
      const auto head = static_cast<std::ptrdiff_t>(
          (reinterpret_cast<std::uintptr_t>(hole + 1) / sizeof(int)) % Lanes);
      shift_head(hole, head);
      hole -= head;
      while (hole - begin >= stride && value < hole[-stride]) {
        shift_right(static_cast<int*>(__builtin_assume_aligned(hole + 1, sizeof(vector))) - 1,
                    stride);
        hole -= stride;
      }
    }
    if (hole - begin >= stride) {
      for (std::ptrdiff_t window = 0; window < stride; window += Lanes) {
        insert_in_window(hole - window, value);
      }
      return;
    }
    while (hole - begin >= Lanes && value < hole[-Lanes]) {
      shift_right(hole, Lanes);
      hole -= Lanes;
    }
    if (hole - begin >= Lanes) {
      insert_in_window(hole, value);
      return;
    }
    while (hole != begin && value < hole[-1]) {
      *hole = hole[-1];
      --hole;
    }
    *hole = value;
  }

  // The kernel: shifting up to shifting_prefix_limit, insert_by_search past it.
  [[gnu::always_inline]] static void sort(std::span<int> values) noexcept {
    int* const begin = values.data();
    const std::size_t shifted = std::min(values.size(), shifting_prefix_limit);
    for (std::size_t q = 1; q < shifted; ++q) {
      if (begin[q] < begin[q - 1]) {
        insert(begin, begin + q, begin[q]);
      }
    }
    for (std::size_t q = shifted; q < values.size(); ++q) {
      if (begin[q] < begin[q - 1]) {
        insert_by_search(begin, q);
      }
    }
  }
};

// 128 bytes a stride, which measured fastest for AVX2 and AVX-512 alike (docs/performance.md).
[[maybe_unused]] constexpr int stride_bytes = 128;

#if defined(__x86_64__) || defined(__i386__)

// One register of each instruction set.
constexpr int avx2_lanes = 8;
constexpr int avx512_lanes = 16;

__attribute__((target("avx2"))) void sort_with_avx2(std::span<int> values) noexcept {
  constexpr int registers = stride_bytes / (avx2_lanes * static_cast<int>(sizeof(int)));
  shifting<avx2_lanes, registers>::sort(values);
}

__attribute__((target("avx512f"))) void sort_with_avx512(std::span<int> values) noexcept {
  constexpr int registers = stride_bytes / (avx512_lanes * static_cast<int>(sizeof(int)));
  shifting<avx512_lanes, registers>::sort(values);
}

#endif

#ifdef __aarch64__
constexpr bool neon_in_baseline = true;
#else
constexpr bool neon_in_baseline = false;
#endif
#if defined(__powerpc64__) && defined(__VSX__)
constexpr bool vsx_in_baseline = true;
#else
constexpr bool vsx_in_baseline = false;
#endif

#if defined(__aarch64__) || (defined(__powerpc64__) && defined(__VSX__))
#define BUCKET_SORT_HAS_128_BIT_VECTORS 1

// NEON and VSX are in the baseline of 64-bit Arm and of little-endian POWER (POWER8): their
// registers hold 4 values, and a stride takes 8 of them.
constexpr int vector_128_lanes = 4;

void sort_with_128_bit_vectors(std::span<int> values) noexcept {
  constexpr int registers = stride_bytes / (vector_128_lanes * static_cast<int>(sizeof(int)));
  shifting<vector_128_lanes, registers>::sort(values);
}

#endif

// The kernel insertion_sort takes: AVX2's wherever it runs. NEON's and VSX's run the same text,
// but emulation cannot time them, and until a measurement on the processor itself shows them
// faster than the portable kernel, the portable one runs there. AVX-512's registers are twice as
// wide, but on the buckets this program makes it was no faster, and slower on small ones: an
// insertion's cost is its own fixed part (the branch that ends the shift, the last stride's
// blends), not the width of its stores (docs/performance.md has the figures).
kernel chosen_kernel() noexcept {
  return kernel_supported(kernel::avx2) ? kernel::avx2 : kernel::portable;
}

}  // namespace

bool kernel_supported(kernel k) noexcept {
  switch (k) {
    case kernel::portable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case kernel::avx2:
      return static_cast<bool>(__builtin_cpu_supports("avx2"));
    case kernel::avx512:
      return static_cast<bool>(__builtin_cpu_supports("avx512f"));
#else
    case kernel::avx2:
    case kernel::avx512:
      return false;
#endif
    case kernel::neon:
      return neon_in_baseline;
    case kernel::vsx:
      return vsx_in_baseline;
  }
  return false;
}

void insertion_sort_with(kernel k, std::span<int> values) noexcept {
  switch (k) {
#if defined(__x86_64__) || defined(__i386__)
    case kernel::avx2:
      sort_with_avx2(values);
      return;
    case kernel::avx512:
      sort_with_avx512(values);
      return;
#else
    case kernel::avx2:
    case kernel::avx512:
#endif
#ifdef BUCKET_SORT_HAS_128_BIT_VECTORS
    case kernel::neon:
    case kernel::vsx:
      sort_with_128_bit_vectors(values);
      return;
#else
    case kernel::neon:
    case kernel::vsx:
#endif
    case kernel::portable:
      insertion_sort_by_search(values);
      return;
  }
}

}  // namespace detail

void insertion_sort(std::span<int> values) noexcept {
  // Chosen afresh on every call, which costs a load and a test of the processor's features: a
  // choice kept in a local static would need the C++ runtime library's guard against two threads
  // making it at once.
  detail::insertion_sort_with(detail::chosen_kernel(), values);
}

}  // namespace sorting
