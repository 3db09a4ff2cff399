// The exchange: every process hands each value of its share to the process whose buckets hold
// it, in one all-to-all of counts and one all-to-all of values.
#pragma once

#include <cstddef>
#include <optional>

#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "distributed/stream_share.hpp"

namespace distributed {

// The values of this process's buckets, from the shares of every process, laid out by bucket in
// res. Every process calls it together, with a share of a job in which every process got its
// memory and the stream has values.
// - The buckets are those of bucket_count buckets over the stream's range that the range
//   reaches, cut into consecutive ranges of about equal moves, one per process (a process may
//   have none), from the job's counts of groups of buckets (sorting::cut_by_moves); no process
//   receives more than twice the largest share, unless one group holds more.
// - Every bucket holds its values in stream order, as bucket_sort's does: each process receives
//   from the others in rank order, and the shares follow the stream.
// - A list's memory goes to the next list once its values are elsewhere (the share's to the
//   received values, the send list's to res), so that at most two lists stand at once.
// - workers threads (sorting::workers_for) lay the share out by group, and so by owner, before
//   the values cross, its passes planned for a second-level cache of cache_bytes, and the
//   received values by bucket after; the values keep the count for the later phases.
// - The swap of the counts and the move of the values are this process's exchange phase; the
//   layouts before and after them are its distribution.
// - Nothing comes back when any process lacks memory, after the line of each that does; every
//   process learns it.
[[nodiscard]] std::optional<process_values> exchange_values(const job& job, stream_share share,
                                                            int bucket_count, int workers,
                                                            std::size_t cache_bytes);

}  // namespace distributed
