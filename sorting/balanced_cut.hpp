// The cut of a row of groups of buckets into consecutive ranges of about equal sorting work, one
// range for each of a count of parts: how the processes of a job share the buckets, so that none
// waits for another whose buckets hold more of the values, whatever the values' spread.
#pragma once

#include <cstdint>
#include <span>

namespace sorting {

// The steps of insertion-sorting `values` values spread evenly over `buckets` buckets of a
// group: a bucket of n values in random order takes about n (n - 1) / 4 moves and n comparisons
// that end an insertion, so the group about values^2 / (4 buckets) moves and `values`
// comparisons. Only their ratios matter to the cut. Requires values < 2^31 and buckets >= 1.
[[nodiscard]] constexpr std::int64_t group_work(std::int64_t values, int buckets) noexcept {
  return values * values / (4 * std::int64_t{buckets}) + values;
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
