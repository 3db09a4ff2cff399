#include "sorting/insertion_sort.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BUCKET_SORT_HAS_AVX2_KERNEL 1
#endif

namespace sorting {
namespace detail {

#ifdef BUCKET_SORT_HAS_AVX2_KERNEL

namespace {

// Values in one AVX2 register.
constexpr std::ptrdiff_t lanes = 8;

// Values shifted per test of the shifting loop: four registers, so that the loop's one
// comparison and branch are paid per 128 bytes and the loads and stores run at the cache's pace.
constexpr std::ptrdiff_t stride = 4 * lanes;

__attribute__((target("avx2"))) inline __m256i load(const int* from) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

__attribute__((target("avx2"))) inline void store(int* to, __m256i values) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), values);
}

// Moves [hole - count, hole) one place right, onto [hole - count + 1, hole + 1). count is a
// multiple of lanes.
__attribute__((target("avx2"))) inline void shift_right(int* hole, std::ptrdiff_t count) noexcept {
  for (std::ptrdiff_t i = lanes; i <= count; i += lanes) {
    store(hole - i + 1, load(hole - i));
  }
}

// The same with hole + 1 on a register boundary, so that no store splits a cache line.
__attribute__((target("avx2"))) inline void shift_right_aligned(int* hole,
                                                                std::ptrdiff_t count) noexcept {
  for (std::ptrdiff_t i = lanes; i <= count; i += lanes) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(hole - i + 1), load(hole - i));
  }
}

// Lane i of the register loaded from head_masks + d is set when i >= lanes - d.
alignas(2 * lanes * sizeof(int)) constexpr std::array<int, 2 * lanes> head_masks = {
    0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};

// Finishes the insertion of value whose stop lies in [hole - lanes + 1, hole]: every value of
// [hole - lanes, hole) that is greater moves one place right, the value takes the place of the
// lowest of them (or hole), and the others are rewritten unchanged. *hole holds value itself or
// a value greater than it, and hole - lanes is inside the range.
__attribute__((target("avx2"))) inline void insert_in_window(int* hole, __m256i key) noexcept {
  const __m256i left = load(hole - lanes);         // the value left of each place
  const __m256i current = load(hole - lanes + 1);  // the value at each place
  const __m256i moved_in = _mm256_cmpgt_epi32(left, key);
  const __m256i moved_out = _mm256_cmpgt_epi32(current, key);
  // A place whose left neighbour is greater takes it; else a place whose own value is greater is
  // the stop; else the place keeps its value.
  const __m256i stop_or_own = _mm256_blendv_epi8(current, key, moved_out);
  store(hole - lanes + 1, _mm256_blendv_epi8(stop_or_own, left, moved_in));
}

// Moves value, taken from hole, left past every greater value of the sorted [begin, hole): the
// place it leaves, the hole, moves a stride of greater values at a time while the stride's lowest
// value is still greater, which one comparison tells because the range is sorted; then, within the
// last stride, the stop is found and filled by vector comparisons with no branch. Near begin
// single registers and then single values take over. Requires value < hole[-1].
__attribute__((target("avx2"))) inline void insert_by_shifting(const int* const begin, int* hole,
                                                               const int value) noexcept {
  const __m256i key = _mm256_set1_epi32(value);
  // With a stride or more to move, the places from hole down to the last before a register
  // boundary move first, so that the long moves store whole aligned registers; with none, the
  // blend rewrites the register unchanged, which costs less than a branch that guesses wrong.
  if (hole - begin >= stride && value < hole[-stride]) {
    const auto head = static_cast<std::ptrdiff_t>(
        (reinterpret_cast<std::uintptr_t>(hole + 1) / sizeof(int)) % lanes);
    const __m256i moves = load(head_masks.data() + head);
    store(hole - lanes + 1, _mm256_blendv_epi8(load(hole - lanes + 1), load(hole - lanes), moves));
    hole -= head;
    while (hole - begin >= stride && value < hole[-stride]) {
      shift_right_aligned(hole, stride);
      hole -= stride;
    }
  }
  if (hole - begin >= stride) {
    for (std::ptrdiff_t window = 0; window < stride; window += lanes) {
      insert_in_window(hole - window, key);
    }
    return;
  }
  while (hole - begin >= lanes && value < hole[-lanes]) {
    shift_right(hole, lanes);
    hole -= lanes;
  }
  if (hole - begin >= lanes) {
    insert_in_window(hole, key);
    return;
  }
  while (hole != begin && value < hole[-1]) {
    *hole = hole[-1];
    --hole;
  }
  *hole = value;
}

}  // namespace

__attribute__((target("avx2"))) void insertion_sort_by_shifting(std::span<int> values) noexcept {
  int* const begin = values.data();
  const std::size_t shifted = std::min(values.size(), shifting_prefix_limit);
  for (std::size_t q = 1; q < shifted; ++q) {
    if (begin[q] < begin[q - 1]) {
      insert_by_shifting(begin, begin + q, begin[q]);
    }
  }
  for (std::size_t q = shifted; q < values.size(); ++q) {
    if (begin[q] < begin[q - 1]) {
      insert_by_search(begin, q);
    }
  }
}

bool avx2_supported() noexcept { return static_cast<bool>(__builtin_cpu_supports("avx2")); }

#else

void insertion_sort_by_shifting(std::span<int> values) noexcept {
  insertion_sort_by_search(values);
}

bool avx2_supported() noexcept { return false; }

#endif

}  // namespace detail

void insertion_sort(std::span<int> values) noexcept {
  if (detail::avx2_supported()) {
    detail::insertion_sort_by_shifting(values);
  } else {
    detail::insertion_sort_by_search(values);
  }
}

}  // namespace sorting
