// The cut of a row of groups of buckets into consecutive ranges of about equal sorting work, one
// range for each of a count of parts: how the processes of a job share the buckets, so that none
// waits for another whose buckets hold more of the values, whatever the values' spread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "sorting/insertion_sort.hpp"

namespace sorting {

// What insertion-sorting a bucket costs beyond its moves, in moves, as measured on one core of
// this project's machine (docs/measurements.md has the figures): each insertion has a fixed part
// that costs as much as this many moves (a bucket of 2,048 values costs 1.4 times a move of one
// of 8,192 a move) ...
inline constexpr std::int64_t moves_per_insertion = 256;
// ... and a move past a sorted prefix of the kernel's shifting_prefix_limit values costs one
// past_prefix_share-th of a move more, the memmove's of a prefix beyond the first-level cache: on
// one core a bucket of 15,000 values costs 1.17 times a move of one of 10,000 a move, and with a
// third more the processes of a job of such buckets end their sorts within 3 % of each other.
inline constexpr std::int64_t past_prefix_share = 3;

// The work of insertion-sorting `values` values spread evenly over `buckets` buckets of a group,
// in moves: a bucket of n values in random order takes about n^2 / 4 moves, n insertions and, past
// the prefix, (n^2 - prefix^2) / 4 moves that cost more. Only the ratios of the groups' work
// matter to the cut. Requires values < 2^31 and buckets >= 1.
[[nodiscard]] constexpr std::int64_t group_work(std::int64_t values, int buckets) noexcept {
  const std::int64_t squares = values * values / buckets;  // n^2 summed over the buckets
  constexpr auto prefix = static_cast<std::int64_t>(detail::shifting_prefix_limit);
  const std::int64_t past_prefix = std::max<std::int64_t>(squares - buckets * prefix * prefix, 0);
  return squares / 4 + moves_per_insertion * values + past_prefix / (4 * past_prefix_share);
}

// Fills first_group, parts + 1 entries, with the groups that each part begins with: part p takes
// groups [first_group[p], first_group[p + 1]), from first_group[0] = 0 to first_group[parts] =
// the count of groups, group_counts.size(). group_counts[g] is the count of values of group g,
// whose buckets are buckets_per_group but for the last group, which has the rest of
// bucket_count.
// - Each part's range ends where the sum of the groups' work (group_work) comes nearest to its
//   share of the whole, so that the parts' work differs by about a group's work at most.
// - No part takes more than most_values values, unless one group alone holds more, while the
//   parts after it can still take the rest; so a part's memory stays bounded however the values
//   spread.
// Requires parts >= 1, buckets_per_group >= 1, a count of groups that covers bucket_count, and
// most_values at least the count of all values over parts.
void cut_by_moves(std::span<const int> group_counts, int buckets_per_group, int bucket_count,
                  std::int64_t most_values, std::span<int> first_group) noexcept;

}  // namespace sorting
