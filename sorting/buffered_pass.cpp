#include "sorting/buffered_pass.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "sorting/bucket_division.hpp"

// SSE2 is in every x86-64 processor's baseline, but not in that of 32-bit x86.
#ifdef __SSE2__
#include <immintrin.h>
#define BUCKET_SORT_HAS_STREAMING_STORES 1
#endif

namespace sorting {
namespace {

// Writes a whole cache line at to, which starts a cache line of the target, past the caches where
// the processor can.
void write_cache_line(int* to, const int* from) noexcept {
#ifdef BUCKET_SORT_HAS_STREAMING_STORES
  // Four 16-byte streaming stores; the processor joins them into one write of the cache line.
  constexpr std::size_t quarter = cache_line_values / 4;
  for (std::size_t i = 0; i < cache_line_values; i += quarter) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
#else
  std::memcpy(to, from, cache_line_values * sizeof(int));
#endif
}

// Makes the streaming stores before it visible before any store after it.
void fence_streaming_stores() noexcept {
#ifdef BUCKET_SORT_HAS_STREAMING_STORES
  _mm_sfence();
#endif
}

// The placing through LinesPerGroup cache lines a group, a count that the compiler then knows:
// group p's cache lines stand one after another, position s of them the place cache_line_start[p] +
// s of the target.
template <std::size_t LinesPerGroup>
void place_through_cache_lines(std::span<const int> values, const bucket_division& division,
                               int* base, group_cache_lines& cache_lines) noexcept {
  constexpr auto group_values = static_cast<std::uint32_t>(LinesPerGroup * cache_line_values);
  int* const all_cache_lines = cache_lines.line_buffers.front().values.data();
  for (const int value : values) {
    const auto p = static_cast<std::size_t>(division.bucket_of(value));
    int* const own = all_cache_lines + p * group_values;
    std::uint32_t fill = cache_lines.fill[p];
    own[fill] = value;
    ++fill;
    if (fill == group_values) {
      int* const to = base + cache_lines.cache_line_start[p];
      std::size_t cache_line = 0;
      if (const std::uint32_t first = cache_lines.first[p]; first != 0) {
        // The first cache line goes out plainly: its positions before first are another group's.
        std::memcpy(to + first, own + first, (cache_line_values - first) * sizeof(int));
        cache_lines.first[p] = 0;
        cache_line = 1;
      }
      for (; cache_line < LinesPerGroup; ++cache_line) {
        write_cache_line(to + cache_line * cache_line_values, own + cache_line * cache_line_values);
      }
      cache_lines.cache_line_start[p] += group_values;
      fill = 0;
    }
    cache_lines.fill[p] = fill;
  }
  // What each group's cache lines hold at the end goes out plainly: the rest of its last cache
  // line is another group's.
  for (std::size_t p = 0; p < static_cast<std::size_t>(division.bucket_count); ++p) {
    const std::uint32_t first = cache_lines.first[p];
    const std::uint32_t fill = cache_lines.fill[p];
    if (fill > first) {
      std::memcpy(base + (cache_lines.cache_line_start[p] + first),
                  all_cache_lines + p * group_values + first, (fill - first) * sizeof(int));
    }
  }
}

}  // namespace

group_cache_lines lay_out_cache_lines(void* memory, std::size_t groups,
                                      std::size_t cache_lines_per_group) noexcept {
  auto* const buffers = static_cast<group_cache_line*>(memory);
  auto* const cache_line_start =
      reinterpret_cast<std::ptrdiff_t*>(buffers + groups * cache_lines_per_group);
  auto* const fill = reinterpret_cast<std::uint32_t*>(cache_line_start + groups);
  auto* const first = fill + groups;
  return {.cache_lines_per_group = cache_lines_per_group,
          .line_buffers = {buffers, groups * cache_lines_per_group},
          .cache_line_start = {cache_line_start, groups},
          .fill = {fill, groups},
          .first = {first, groups}};
}

void place_into_groups(std::span<const int> values, const bucket_division& division,
                       std::span<const int> start, std::span<int> target,
                       group_cache_lines& cache_lines, bool streaming) noexcept {
  const bucket_division copy = division;  // in registers; see count_into_buckets in bucket_sort.cpp
  const auto groups = static_cast<std::size_t>(copy.bucket_count);
  int* const base = target.data();
  if (!streaming || groups <= groups_placed_straight) {
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(groups),
              cache_lines.cache_line_start.begin());
    for (const int value : values) {
      base[cache_lines.cache_line_start[static_cast<std::size_t>(copy.bucket_of(value))]++] = value;
    }
    return;
  }
  // Position s of a group's cache lines is the place cache_line_start + s of the target: a group's
  // first cache line starts where its place falls within a cache line of memory, and the positions
  // before that are another group's.
  for (std::size_t p = 0; p < groups; ++p) {
    const int* const place = base + start[p];
    const auto position = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(place) /
                                                     sizeof(int) % cache_line_values);
    cache_lines.cache_line_start[p] = start[p] - static_cast<std::ptrdiff_t>(position);
    cache_lines.fill[p] = position;
    cache_lines.first[p] = position;
  }
  switch (cache_lines.cache_lines_per_group) {
    case 1:
      place_through_cache_lines<1>(values, copy, base, cache_lines);
      break;
    case 2:
      place_through_cache_lines<2>(values, copy, base, cache_lines);
      break;
    case 4:
      place_through_cache_lines<4>(values, copy, base, cache_lines);
      break;
    default:
      place_through_cache_lines<most_cache_lines_per_group>(values, copy, base, cache_lines);
      break;
  }
  fence_streaming_stores();
}

}  // namespace sorting
