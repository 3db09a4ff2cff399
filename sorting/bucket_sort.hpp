// Bucket sort of int values: the value range is cut into equal-width buckets, every value is
// placed in its bucket in order, and a thread team insertion-sorts the buckets concurrently.
//
// The buckets are laid out where the sorted values end up: the values of each bucket are counted
// first, so every bucket gets exactly the room it needs in the result list, in bucket order, and
// the sorted buckets already stand concatenated. The steps are
//   distribute_into_buckets -> sort_buckets_in_team
// and the pieces of the distribution are public so that a caller that holds only some of the
// values (a process of a job) can run them itself. Nothing here writes output or ends the process;
// allocation failures come back as empty results.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sorting/bucket_division.hpp"
#include "sorting/buffer.hpp"
#include "sorting/buffered_pass.hpp"
#include "sorting/parallel/backend.hpp"
#include "sorting/static_cut.hpp"

namespace sorting {

// The smallest and the largest of some values; min > max when there are none.
struct value_range {
  int min = INT_MAX;
  int max = INT_MIN;

  [[nodiscard]] bool any() const noexcept { return min <= max; }
};

// The range of [values.begin(), values.end()).
[[nodiscard]] value_range range_of(std::span<const int> values) noexcept;

// The buckets that a distribution laid out in a list: bucket b holds
// [bucket_start[b], bucket_start[b + 1]) of values.
struct bucket_layout {
  int_buffer bucket_start;  // bucket_count + 1 entries, the last one the count of values
  int bucket_count = 0;
  std::span<int> values;  // the list the buckets stand in: the result list or the scratch

  [[nodiscard]] std::span<const int> starts() const noexcept {
    return {bucket_start.get(), static_cast<std::size_t>(bucket_count) + 1};
  }
};

// Cuts the range of [array.begin(), array.end()) into bucket_count buckets of equal width and
// places every value, in order, into its bucket's slice of res, which must have array.size()
// entries, or of scratch (the layout's values say which). Requires bucket_count >= 1. Returns
// nothing when the counters cannot be allocated.
// - Counters exist only for the buckets that can hold a value, at most
//   min(bucket_count, max - min + 1) of them, so a bucket_count far above the count of values
//   costs nothing when the range is no wider than the count; without values there are none.
// - workers threads (see workers_for) scan, count and place the values, each a part of them.
// - scratch, empty or array.size() ints, is what the distribution may overwrite once it has read
//   every value of array (it may be array itself). With it the distribution keeps its counters
//   within one table of the buckets and a bounded table per worker, whatever the bucket count,
//   by placing the values first by groups of buckets into res and then, group by group, by
//   bucket, back and forth between scratch and res: after an even count of passes the buckets
//   stand in scratch.
// - Up to one_pass_buckets buckets take one pass, and more take several: buckets_in_one_pass of
//   the machine's second-level cache, or more for values that come in long stretches of a few
//   buckets each, whose cache lines stay in the caches whatever the count of buckets.
// - Each bucket holds its values in the order of array, whichever way it runs.
[[nodiscard]] std::optional<bucket_layout> distribute_into_buckets(
    std::span<const int> array, int bucket_count, std::span<int> res, int workers = 1,
    std::span<int> scratch = {}, int one_pass_buckets = buckets_in_one_pass(fallback_cache_bytes));

// Places every value of [values.begin(), values.end()), in order, into its bucket's slice of res,
// which must have values.size() entries, or of scratch (the layout's values say which), with one
// counter for each of division's buckets. Every
// value must lie in division's buckets. workers, scratch and one_pass_buckets as for
// distribute_into_buckets. Returns nothing when the counters cannot be allocated.
[[nodiscard]] std::optional<bucket_layout> distribute_by_division(
    std::span<const int> values, const bucket_division& division, std::span<int> res,
    int workers = 1, std::span<int> scratch = {},
    int one_pass_buckets = buckets_in_one_pass(fallback_cache_bytes));

// Insertion-sorts each bucket [bucket_start[b], bucket_start[b + 1]) of values with a team of
// team_size threads, in [1, max_team_size] (team_size_for), the buckets spread over the team by
// the static schedule, and calls team_started (unless it is null) once the team runs. Returns when
// every bucket is sorted, with the team whose threads the runtime keeps for the phases after it.
[[nodiscard]] kept_team sort_buckets_in_team(std::span<int> values,
                                             std::span<const int> bucket_start, int team_size,
                                             team_started_notice team_started = nullptr);

}  // namespace sorting
