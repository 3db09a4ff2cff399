// One stable pass of values into the parts of a division through a cache line of buffer for each
// part: the values gather in a worker's own lines, which stay in its caches, and go to their
// parts' places in whole lines, so each line of the target is written once and, where the target
// is beyond the caches, past them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorting/bucket_division.hpp"

namespace sorting {

// Values in one line of the target: 64 bytes, the cache's line.
inline constexpr std::size_t line_values = 16;
inline constexpr std::size_t line_bytes = line_values * sizeof(int);

// A core's second-level cache on this project's machine, for a machine that does not say.
inline constexpr std::size_t fallback_cache_bytes = std::size_t{512} << 10;

// A distribution into many buckets takes passes of at most this many parts each, whose lines
// (64 KiB) stay well within any second-level cache and their addresses within the address
// translations' reach.
inline constexpr int most_parts_per_pass = 1024;

// The most parts that one pass places into on any machine: its lines take 3 MiB a worker.
inline constexpr int most_parts_in_one_pass = 49152;

// The buckets that a distribution places in one pass on a machine whose cores each have
// cache_bytes of second-level cache: as many as have lines in three times that cache. Measured
// here, a pass whose lines overflow the second-level cache still beats a second pass over every
// value up to lines of three times its size, which stay within the core's share of the third
// level, and is even with it at four times (docs/performance.md has the figures). Never fewer
// than a pass of most_parts_per_pass takes.
inline constexpr std::size_t one_pass_lines_per_cache = 3;

[[nodiscard]] constexpr int parts_in_one_pass(std::size_t cache_bytes) noexcept {
  const std::size_t lines = one_pass_lines_per_cache * cache_bytes / line_bytes;
  return static_cast<int>(std::clamp(lines, static_cast<std::size_t>(most_parts_per_pass),
                                     static_cast<std::size_t>(most_parts_in_one_pass)));
}

// One line of a part: the values that gather before they go to the target together.
struct alignas(line_bytes) part_line {
  std::array<int, line_values> values;
};

// A worker's lines and what it knows of each part's place in the target, one entry of each for
// every part, in memory of the caller's (see lay_out_lines). Each part has lines_per_part lines,
// which go to the target together once full: the fewer the places that a pass writes at once,
// and the longer each write, the faster the memory takes them.
struct part_lines {
  std::size_t lines_per_part = 1;
  std::span<part_line> line;  // lines_per_part for each part, one after another
  // The target index of slot 0; in a pass that places straight, the part's next place.
  std::span<std::ptrdiff_t> line_start;
  std::span<std::uint32_t> fill;   // the next slot to fill
  std::span<std::uint32_t> first;  // the part's first slot
};

// The most lines of a part: 512 bytes of the target written at once.
inline constexpr std::size_t most_lines_per_part = 8;

// The lines of each part of a pass of parts parts, where one pass takes up to one_pass_parts:
// the most, a power of two, that keeps the lines of all parts within a quarter of those of the
// largest pass, and so within half a core's second-level cache.
[[nodiscard]] constexpr std::size_t lines_per_part_for(int parts, int one_pass_parts) noexcept {
  constexpr std::size_t quarter = 4;
  return std::bit_floor(std::clamp(static_cast<std::size_t>(one_pass_parts) /
                                       (quarter * static_cast<std::size_t>(std::max(parts, 1))),
                                   std::size_t{1}, most_lines_per_part));
}

// bytes rounded up to whole lines.
[[nodiscard]] constexpr std::size_t whole_lines(std::size_t bytes) noexcept {
  return (bytes + line_bytes - 1) / line_bytes * line_bytes;
}

// The bytes that lines_per_part lines for each of parts parts take: a whole count of lines.
[[nodiscard]] constexpr std::size_t part_lines_bytes(std::size_t parts,
                                                     std::size_t lines_per_part) noexcept {
  return whole_lines(parts * (lines_per_part * sizeof(part_line) + sizeof(std::ptrdiff_t) +
                              2 * sizeof(std::uint32_t)));
}

// lines_per_part lines for each of parts parts in memory, which must be aligned to line_bytes
// and hold part_lines_bytes(parts, lines_per_part) bytes; memory from the C allocator holds these
// objects as it is.
[[nodiscard]] part_lines lay_out_lines(void* memory, std::size_t parts,
                                       std::size_t lines_per_part) noexcept;

// Targets of this many bytes or more are written past the caches (streaming stores of whole
// lines): they would evict everything else, and the processor then reads no line before it
// overwrites it.
inline constexpr std::size_t streaming_bytes = std::size_t{8} << 20;

// Up to this many parts a pass stores each value straight to its place: so few places at once
// stay in the caches, and a line's buffer would only add its copy.
inline constexpr std::size_t parts_placed_straight = 32;

// Places every value of [values.begin(), values.end()), in order, at target[start[p]],
// target[start[p] + 1], ... for its part p of division, which has no more parts than lines has;
// start has an entry for each. streaming: the target is beyond the
// caches, and with more than parts_placed_straight parts whole lines go past them, the pass closing
// with a fence so that the threads after it see them; otherwise each value is stored straight to
// its place. Writes no place of target but its parts'.
void place_into_parts(std::span<const int> values, const bucket_division& division,
                      std::span<const int> start, std::span<int> target, part_lines& lines,
                      bool streaming) noexcept;

}  // namespace sorting
