// In-place ascending insertion sort of a range of int values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace sorting {
namespace detail {

// Values that the search for a stop compares at once at its end: a fixed-length count that the
// compiler turns into a few vector comparisons, cheaper than the four halving steps it replaces.
inline constexpr std::size_t search_window = 16;

// The count of [first, first + search_window) that are not greater than value.
inline std::size_t count_not_greater(const int* first, int value) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < search_window; ++i) {
    count += static_cast<std::size_t>(first[i] <= value);
  }
  return count;
}

// Where value stops when it moves left through the sorted [begin, begin + q): past the last
// value that is not greater, or at begin. Requires q >= search_window and value < begin[q - 1].
//
// Leaps left over greater values in steps that double from search_window: the branch is taken
// until the last leap, so the processor runs ahead, and a value that stops near its start costs
// few steps. The bracket that is left is halved without branches (each outcome is a coin toss on
// random input) down to one window, whose not-greater values are counted.
inline int* find_stop(int* begin, std::size_t q, int value) noexcept {
  std::size_t greater = q - 1;  // [begin + greater, begin + q) are all greater than value
  std::size_t step = search_window;
  while (step <= greater && value < begin[greater - step]) {
    greater -= step;
    step *= 2;
  }
  // The stop lies in [first, first + count]: every value before first is not greater.
  int* first = begin + (step <= greater ? greater - step + 1 : 0);
  auto count = static_cast<std::size_t>(begin + greater - first);
  while (count > search_window) {
    const std::size_t half = count / 2;
    int* const middle = first + half;
    first = middle[-1] <= value ? middle : first;
    count -= half;
  }
  // A whole window inside the range that starts at or before first and so covers the stop.
  int* const window = std::min(first, begin + q - search_window);
  return window + count_not_greater(window, value);
}

// Moves begin[q] left past every greater value of the sorted [begin, begin + q): the stop is
// searched for, and the greater values are shifted right by one memmove, which runs at the
// cache's copy bandwidth. Short prefixes are scanned one value at a time. Requires
// begin[q] < begin[q - 1].
inline void insert_by_search(int* begin, std::size_t q) noexcept {
  const int value = begin[q];
  int* stop = begin + q - 1;
  if (q < search_window) {
    while (stop != begin && value < stop[-1]) {
      --stop;
    }
  } else {
    stop = find_stop(begin, q, value);
  }
  std::move_backward(stop, begin + q, begin + q + 1);
  *stop = value;
}

// The portable kernel of insertion_sort.
inline void insertion_sort_by_search(std::span<int> values) noexcept {
  int* const begin = values.data();
  for (std::size_t q = 1; q < values.size(); ++q) {
    if (begin[q] < begin[q - 1]) {
      insert_by_search(begin, q);
    }
  }
}

// Past a sorted prefix of this many values (32 KiB, a common first-level data cache), the
// memmove of insert_by_search outruns a shifting sweep: the sweep's loads and its test per vector
// of values then wait on the second-level cache.
inline constexpr std::size_t shifting_prefix_limit = 8192;

// The kernels of insertion_sort. The shifting ones, for processors with vector registers, make one
// sweep from the right that both finds the stop and shifts the greater values, so nothing is read
// twice and no search steps are spent; past shifting_prefix_limit they take insert_by_search.
enum class kernel {
  portable,  // insertion_sort_by_search, on every processor
  avx2,      // shifting, one AVX2 register of 8 values at a time
  avx512,    // shifting, one AVX-512 register of 16 values at a time; measured, never chosen
  neon,  // shifting, one NEON register of 4 values at a time (64-bit Arm); untimed, never chosen
  vsx,   // shifting, one VSX register of 4 values at a time (POWER8 on); untimed, never chosen
};

// Whether this processor runs k.
[[nodiscard]] bool kernel_supported(kernel k) noexcept;

// insertion_sort by k, whichever kernel insertion_sort would choose, so that every kernel can be
// tested and timed on one machine. Requires kernel_supported(k).
void insertion_sort_with(kernel k, std::span<int> values) noexcept;

}  // namespace detail

// Sorts [values.begin(), values.end()) ascending in place. Each new value moves left past every
// greater neighbour and stops at the first one that is not greater, so equal values keep their
// order and an ascending range costs size() - 1 comparisons and no move. Allocates nothing and
// touches nothing outside the range, so disjoint ranges may be sorted concurrently.
//
// The moves are those of neighbour swaps, done in bulk; the kernel is chosen for the processor
// at run time.
void insertion_sort(std::span<int> values) noexcept;

}  // namespace sorting
