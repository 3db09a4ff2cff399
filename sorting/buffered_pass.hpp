// One stable pass of values into the parts of a division through a cache line of buffer for each
// part: the values gather in a worker's own lines, which stay in its caches, and go to their
// parts' places in whole lines, so each line of the target is written once and, where the target
// is beyond the caches, past them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorting/bucket_division.hpp"

namespace sorting {

// A distribution into at most this many buckets takes one pass: its lines (1 MiB, a core's
// second-level cache here) still beat a second pass over every value.
inline constexpr int most_parts_in_one_pass = 16384;

// More buckets take passes of at most this many parts each, whose lines (64 KiB) stay well
// within the second-level cache and their addresses within the address translations' reach.
inline constexpr int most_parts_per_pass = 1024;

// Values in one line of the target: 64 bytes, the cache's line.
inline constexpr std::size_t line_values = 16;

// A worker's lines and what it knows of each part's place in the target. Implicit-lifetime, so
// that it may live in memory from the C allocator; aligned to a line.
struct alignas(line_values * sizeof(int)) part_lines {
  std::array<std::array<int, line_values>, most_parts_in_one_pass> line;
  // The target index of slot 0; in a pass that places straight, the part's next place.
  std::array<std::ptrdiff_t, most_parts_in_one_pass> line_start;
  std::array<std::uint32_t, most_parts_in_one_pass> fill;   // the next slot to fill
  std::array<std::uint32_t, most_parts_in_one_pass> first;  // the part's first slot
};

// Targets of this many bytes or more are written past the caches (streaming stores of whole
// lines): they would evict everything else, and the processor then reads no line before it
// overwrites it.
inline constexpr std::size_t streaming_bytes = std::size_t{8} << 20;

// Up to this many parts a pass stores each value straight to its place: so few places at once
// stay in the caches, and a line's buffer would only add its copy.
inline constexpr std::size_t parts_placed_straight = 32;

// Places every value of [values.begin(), values.end()), in order, at target[start[p]],
// target[start[p] + 1], ... for its part p of division, which has at most
// most_parts_in_one_pass parts; start has an entry for each. streaming: the target is beyond the
// caches, and with more than parts_placed_straight parts whole lines go past them, the pass closing
// with a fence so that the threads after it see them; otherwise each value is stored straight to
// its place. Writes no place of target but its parts'.
void place_into_parts(std::span<const int> values, const bucket_division& division,
                      std::span<const int> start, std::span<int> target, part_lines& lines,
                      bool streaming) noexcept;

}  // namespace sorting
