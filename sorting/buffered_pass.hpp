// One stable pass of values into the groups of a division (its buckets, in the last pass) through
// cache lines of buffer for each group: the values gather in a worker's own cache lines, which stay
// in its caches, and go to their groups' places in whole cache lines, so each cache line of the
// target is written once and, where the target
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

// Values in one cache line of the target: 64 bytes.
inline constexpr std::size_t cache_line_values = 16;
inline constexpr std::size_t cache_line_bytes = cache_line_values * sizeof(int);

// A core's second-level cache on this project's machine, for a machine that does not say.
inline constexpr std::size_t fallback_cache_bytes = std::size_t{512} << 10;

// A distribution into many buckets takes passes of at most this many groups each, whose cache lines
// (64 KiB) stay well within any second-level cache and their addresses within the address
// translations' reach.
inline constexpr int most_groups_per_pass = 1024;

// The most buckets that one pass places into on any machine: their cache lines take 3 MiB a
// worker.
inline constexpr int most_buckets_in_one_pass = 49152;

// The buckets that a distribution places in one pass on a machine whose cores each have
// cache_bytes of second-level cache: as many as have cache lines in three times that cache.
// Measured here, a pass whose cache lines overflow the second-level cache still beats a second
// pass over every value up to cache lines of three times its size, which stay within the core's
// share of the third level, and is even with it at four times (docs/performance.md has the
// figures). Never fewer than a pass of most_groups_per_pass takes.
inline constexpr std::size_t one_pass_lines_per_cache = 3;

[[nodiscard]] constexpr int buckets_in_one_pass(std::size_t cache_bytes) noexcept {
  const std::size_t lines = one_pass_lines_per_cache * cache_bytes / cache_line_bytes;
  return static_cast<int>(std::clamp(lines, static_cast<std::size_t>(most_groups_per_pass),
                                     static_cast<std::size_t>(most_buckets_in_one_pass)));
}

// One cache line of a group: the values that gather before they go to the target together.
struct alignas(cache_line_bytes) group_cache_line {
  std::array<int, cache_line_values> values;
};

// A worker's cache lines and what it knows of each group's place in the target, one entry of each
// for every group, in memory of the caller's (see lay_out_cache_lines). Each group has
// cache_lines_per_group cache lines,
// which go to the target together once full: the fewer the places that a pass writes at once,
// and the longer each write, the faster the memory takes them.
struct group_cache_lines {
  std::size_t cache_lines_per_group = 1;
  std::span<group_cache_line>
      line_buffers;  // cache_lines_per_group for each group, one after another
  // The target index of position 0 of the group's cache lines; in a pass that places straight,
  // the group's next place.
  std::span<std::ptrdiff_t> cache_line_start;
  std::span<std::uint32_t> fill;   // the next position to fill
  std::span<std::uint32_t> first;  // the group's first position
};

// The most cache lines of a group: 512 bytes of the target written at once.
inline constexpr std::size_t most_cache_lines_per_group = 8;

// The cache lines of each group of a pass of groups groups, where one pass takes up to
// one_pass_buckets: the most, a power of two, that keeps the cache lines of all groups within a
// quarter of those of the
// largest pass, and so within half a core's second-level cache.
[[nodiscard]] constexpr std::size_t cache_lines_per_group_for(int groups,
                                                              int one_pass_buckets) noexcept {
  constexpr std::size_t quarter = 4;
  return std::bit_floor(std::clamp(static_cast<std::size_t>(one_pass_buckets) /
                                       (quarter * static_cast<std::size_t>(std::max(groups, 1))),
                                   std::size_t{1}, most_cache_lines_per_group));
}

// bytes rounded up to whole cache lines.
[[nodiscard]] constexpr std::size_t whole_cache_lines(std::size_t bytes) noexcept {
  return (bytes + cache_line_bytes - 1) / cache_line_bytes * cache_line_bytes;
}

// The bytes that cache_lines_per_group cache lines for each of groups groups take: a whole count
// of cache lines.
[[nodiscard]] constexpr std::size_t group_cache_lines_bytes(
    std::size_t groups, std::size_t cache_lines_per_group) noexcept {
  return whole_cache_lines(groups * (cache_lines_per_group * sizeof(group_cache_line) +
                                     sizeof(std::ptrdiff_t) + 2 * sizeof(std::uint32_t)));
}

// cache_lines_per_group cache lines for each of groups groups in memory, which must be aligned to
// cache_line_bytes and hold group_cache_lines_bytes(groups, cache_lines_per_group) bytes; memory
// from the C allocator holds these objects as it is.
[[nodiscard]] group_cache_lines lay_out_cache_lines(void* memory, std::size_t groups,
                                                    std::size_t cache_lines_per_group) noexcept;

// Targets of this many bytes or more are written past the caches (streaming stores of whole cache
// lines): they would evict everything else, and the processor then reads no cache line before it
// overwrites it.
inline constexpr std::size_t streaming_bytes = std::size_t{8} << 20;

// Up to this many groups a pass stores each value straight to its place: so few places at once
// stay in the caches, and a cache line's buffer would only add its copy.
inline constexpr std::size_t groups_placed_straight = 32;

// Places every value of [values.begin(), values.end()), in order, at target[start[p]],
// target[start[p] + 1], ... for its group p of division, which has no more groups than
// cache_lines has; start has an entry for each. streaming: the target is beyond the caches, and
// with more than groups_placed_straight groups whole cache lines go past them, the pass closing
// with a fence so that the threads after it see them; otherwise each value is stored straight to
// its place. Writes no place of target but its groups'.
void place_into_groups(std::span<const int> values, const bucket_division& division,
                       std::span<const int> start, std::span<int> target,
                       group_cache_lines& cache_lines, bool streaming) noexcept;

}  // namespace sorting
