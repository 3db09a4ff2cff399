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

// Writes a whole line at to, which starts a line of the target, past the caches where the
// processor can.
void write_line(int* to, const int* from) noexcept {
#ifdef BUCKET_SORT_HAS_STREAMING_STORES
  // Four 16-byte streaming stores; the processor joins them into one write of the line.
  constexpr std::size_t quarter = line_values / 4;
  for (std::size_t i = 0; i < line_values; i += quarter) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
#else
  std::memcpy(to, from, line_values * sizeof(int));
#endif
}

// Makes the streaming stores before it visible before any store after it.
void fence_streaming_stores() noexcept {
#ifdef BUCKET_SORT_HAS_STREAMING_STORES
  _mm_sfence();
#endif
}

// The placing through LinesPerPart lines a part, a count that the compiler then knows: part p's
// lines stand one after another, slot s of them the place line_start[p] + s of the target.
template <std::size_t LinesPerPart>
void place_through_lines(std::span<const int> values, const bucket_division& division, int* base,
                         part_lines& lines) noexcept {
  constexpr auto part_values = static_cast<std::uint32_t>(LinesPerPart * line_values);
  int* const all_lines = lines.line.front().values.data();
  for (const int value : values) {
    const auto p = static_cast<std::size_t>(division.bucket_of(value));
    int* const own = all_lines + p * part_values;
    std::uint32_t fill = lines.fill[p];
    own[fill] = value;
    ++fill;
    if (fill == part_values) {
      int* const to = base + lines.line_start[p];
      std::size_t line = 0;
      if (const std::uint32_t first = lines.first[p]; first != 0) {
        // The first line goes out plainly: its slots before first are another part's.
        std::memcpy(to + first, own + first, (line_values - first) * sizeof(int));
        lines.first[p] = 0;
        line = 1;
      }
      for (; line < LinesPerPart; ++line) {
        write_line(to + line * line_values, own + line * line_values);
      }
      lines.line_start[p] += part_values;
      fill = 0;
    }
    lines.fill[p] = fill;
  }
  // What each part's lines hold at the end goes out plainly: the rest of its last line is
  // another part's.
  for (std::size_t p = 0; p < static_cast<std::size_t>(division.bucket_count); ++p) {
    const std::uint32_t first = lines.first[p];
    const std::uint32_t fill = lines.fill[p];
    if (fill > first) {
      std::memcpy(base + (lines.line_start[p] + first), all_lines + p * part_values + first,
                  (fill - first) * sizeof(int));
    }
  }
}

}  // namespace

part_lines lay_out_lines(void* memory, std::size_t parts, std::size_t lines_per_part) noexcept {
  auto* const lines = static_cast<part_line*>(memory);
  auto* const line_start = reinterpret_cast<std::ptrdiff_t*>(lines + parts * lines_per_part);
  auto* const fill = reinterpret_cast<std::uint32_t*>(line_start + parts);
  auto* const first = fill + parts;
  return {.lines_per_part = lines_per_part,
          .line = {lines, parts * lines_per_part},
          .line_start = {line_start, parts},
          .fill = {fill, parts},
          .first = {first, parts}};
}

void place_into_parts(std::span<const int> values, const bucket_division& division,
                      std::span<const int> start, std::span<int> target, part_lines& lines,
                      bool streaming) noexcept {
  const bucket_division copy = division;  // in registers; see count_into_buckets in bucket_sort.cpp
  const auto parts = static_cast<std::size_t>(copy.bucket_count);
  int* const base = target.data();
  if (!streaming || parts <= parts_placed_straight) {
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(parts),
              lines.line_start.begin());
    for (const int value : values) {
      base[lines.line_start[static_cast<std::size_t>(copy.bucket_of(value))]++] = value;
    }
    return;
  }
  // Slot s of a part's line is the place line_start + s of the target: a part's first line starts
  // where its place falls within a line of memory, and the slots before that are another part's.
  for (std::size_t p = 0; p < parts; ++p) {
    const int* const place = base + start[p];
    const auto slot = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(place) /
                                                 sizeof(int) % line_values);
    lines.line_start[p] = start[p] - static_cast<std::ptrdiff_t>(slot);
    lines.fill[p] = slot;
    lines.first[p] = slot;
  }
  switch (lines.lines_per_part) {
    case 1:
      place_through_lines<1>(values, copy, base, lines);
      break;
    case 2:
      place_through_lines<2>(values, copy, base, lines);
      break;
    case 4:
      place_through_lines<4>(values, copy, base, lines);
      break;
    default:
      place_through_lines<most_lines_per_part>(values, copy, base, lines);
      break;
  }
  fence_streaming_stores();
}

}  // namespace sorting
