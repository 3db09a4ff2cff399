// The exchange: every process hands each value of its share to the process whose buckets hold
// it, in one all-to-all of counts and one all-to-all of values.
#pragma once

#include "distributed/part.hpp"
#include "distributed/stream_share.hpp"

namespace distributed {

// The values of this process's buckets, from the shares of every process, laid out by bucket in
// the part's res. The buckets are those of bucket_count buckets over the stream's range that the
// range reaches, cut into processes static slices, one per process (a process may have none);
// every bucket then holds its values in stream order, as bucket_sort's does, since each process
// receives from the others in rank order and the shares follow the stream. A list's room passes to
// the next list once its values are elsewhere (the share's to the received values, the send
// list's to the part's res), so that at most two lists stand at once. Every process calls it
// together, with a share of a job in which every process got its room and the stream has values.
//
// workers threads (sorting::workers_for) lay the share out by bucket, and so by owner, before
// the values cross, and the received values after; the part keeps the count for the later
// phases.
//
// A shortage of memory is the part's missing on the processes that had it; when it comes before
// the values cross, every process returns with job_failed, and otherwise the caller must let the
// job learn of it.
[[nodiscard]] part exchange_values(stream_share share, int bucket_count, int processes, int rank,
                                   int workers);

}  // namespace distributed
