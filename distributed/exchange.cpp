#include "distributed/exchange.hpp"

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "distributed/agreement.hpp"
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "distributed/stream_share.hpp"
#include "distributed/waiting.hpp"
#include "driver/phase_times.hpp"
#include "driver/values.hpp"
#include "sorting/balanced_cut.hpp"
#include "sorting/bucket_division.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"
#include "sorting/buffered_pass.hpp"
#include "sorting/static_cut.hpp"

namespace distributed {
namespace {

// Values that one process hands another in one round of the all-to-all: 2^26 values, 256 MiB,
// so that every count and displacement of a round fits in an int whatever the count of values,
// and no message comes near the 2 GiB that transports have trouble with. 100,000,000 values over
// 2 processes or more take one round.
constexpr std::int64_t round_values = std::int64_t{1} << 26;

// The tables of the exchange, one int for each process in each.
enum table : std::size_t {
  send_count,     // the values for each process
  send_start,     // where they begin in the send list
  receive_count,  // the values from each process
  receive_start,  // where they begin in the received list
  round_send_count,
  round_send_start,
  round_receive_count,
  round_receive_start,
  table_count
};

// Every table of the exchange, in one allocation.
struct exchange_tables {
  sorting::int_buffer ints;
  std::size_t processes = 0;

  [[nodiscard]] std::span<int> operator[](table which) const noexcept {
    return {ints.get() + which * processes, processes};
  }
};

// A process receives at most this many times the values of the largest share, whatever the cut
// by moves asks: so its memory stays within twice what an even spread of the values gives it. The
// generated values are never spread so unevenly that a cut by moves comes near it.
constexpr std::int64_t most_shares_received = 2;

// The groups of consecutive buckets by which every process lays its share out, and by which the
// job cuts its buckets among the processes: at least this many, and this many for each process,
// so that a process's moves lie within a small part of its share's, as far as the buckets allow.
// They follow from the bucket count and the count of processes alone, the same at every process
// whatever its machine; 1,024 groups take one pass of the distribution on any machine, and more
// groups took longer here at the same balance.
constexpr int fewest_groups = 1024;
constexpr int groups_per_process = 64;

// The buckets of each group but the last.
int buckets_per_group(const sorting::bucket_division& whole, int processes) {
  const auto groups = static_cast<int>(std::min<std::int64_t>(
      std::max<std::int64_t>(fewest_groups, std::int64_t{groups_per_process} * processes),
      whole.bucket_count));
  // In 64 bits: a bucket count near INT_MAX and a group's buckets exceed it together.
  return static_cast<int>((std::int64_t{whole.bucket_count} + groups - 1) / groups);
}

// The values of each group of the whole job, counted by every process for its share and summed
// over the job, and the cut that they give: the processes take consecutive groups of about equal
// moves (sorting::cut_by_moves).
struct cut_of_groups {
  sorting::int_buffer counts;       // the group's values, over the job
  sorting::int_buffer first_group;  // the first group of each process, and then the count
  int per_group = 1;                // buckets in every group but the last
  int groups = 0;                   // of the job
};

// Lays the share's values out by group into send_list (share.values.size() ints), and so by
// owner, each group's in stream order, and counts them into cut.counts. workers threads count and
// place; the share's memory, whose values are all read once they are placed, is their scratch.
// Nothing when the group counters cannot be had.
std::optional<sorting::bucket_layout> lay_out_by_group(stream_share& share,
                                                       const sorting::bucket_division& groups,
                                                       int workers, std::size_t cache_bytes,
                                                       std::span<int> send_list,
                                                       const cut_of_groups& cut) {
  const std::span<int> scratch(share.buffer.get(), share.values.size());
  std::optional<sorting::bucket_layout> layout = sorting::distribute_by_division(
      share.values, groups, send_list, workers, scratch, sorting::buckets_in_one_pass(cache_bytes));
  if (layout) {
    const std::span<int> counts(cut.counts.get(), static_cast<std::size_t>(groups.bucket_count));
    // A share without values has a layout without groups.
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t group = 0; group < static_cast<std::size_t>(layout->bucket_count); ++group) {
      counts[group] = layout->bucket_start[group + 1] - layout->bucket_start[group];
    }
  }
  return layout;
}

// Learns the job's count of each group, in one all-reduce, and cuts the groups among the
// processes; then fills the send counts and starts from the share's layout by group.
void cut_among_processes(const job& job, const sorting::bucket_division& whole,
                         const sorting::bucket_layout& by_group, std::int64_t most_values,
                         const cut_of_groups& cut, const exchange_tables& tables) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(MPI_IN_PLACE, cut.counts.get(), cut.groups, MPI_INT, MPI_SUM, job.communicator,
                 &request);
  wait_for(request);
  const std::span<int> first_group(cut.first_group.get(), tables.processes + 1);
  sorting::cut_by_moves(
      std::span<const int>(cut.counts.get(), static_cast<std::size_t>(cut.groups)), cut.per_group,
      whole.bucket_count, most_values, first_group);
  for (std::size_t q = 0; q < tables.processes; ++q) {
    // A share without values has a layout without groups, and sends nothing.
    const auto from = static_cast<std::size_t>(first_group[q]);
    const auto to = static_cast<std::size_t>(first_group[q + 1]);
    tables[send_start][q] = by_group.bucket_count > 0 ? by_group.bucket_start[from] : 0;
    tables[send_count][q] =
        by_group.bucket_count > 0 ? by_group.bucket_start[to] - by_group.bucket_start[from] : 0;
  }
}

// The buckets of process rank's groups.
sorting::slice buckets_of_process(const sorting::bucket_division& whole, const cut_of_groups& cut,
                                  int rank) {
  // The first bucket of process q's groups, at most the bucket count, as the last group has
  // fewer buckets: in 64 bits, since the groups' buckets together may exceed INT_MAX.
  const auto first_bucket_of = [&whole, &cut](std::size_t q) {
    return static_cast<int>(std::min<std::int64_t>(std::int64_t{cut.first_group[q]} * cut.per_group,
                                                   whole.bucket_count));
  };
  const auto at = static_cast<std::size_t>(rank);
  const int first = first_bucket_of(at);
  return {.first = first, .count = first_bucket_of(at + 1) - first};
}

// Swaps the send counts for the receive counts, which every process learns from the others, and
// fills the receive starts. Returns the count of values that this process receives, those of its
// buckets, which fits in an int.
std::size_t swap_counts(const job& job, const exchange_tables& tables) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ialltoall(tables[send_count].data(), 1, MPI_INT, tables[receive_count].data(), 1, MPI_INT,
                job.communicator, &request);
  wait_for(request);
  const std::span<const int> counts = tables[receive_count];
  std::exclusive_scan(counts.begin(), counts.end(), tables[receive_start].begin(), 0);
  return static_cast<std::size_t>(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}));
}

// What round round moves of every slice [start, start + count) of a list, into round_count and
// round_start: at most round_values from start + round * round_values on.
void cut_round(std::span<const int> count, std::span<const int> start, std::int64_t round,
               std::span<int> round_count, std::span<int> round_start) noexcept {
  const std::int64_t done = round * round_values;
  for (std::size_t q = 0; q < count.size(); ++q) {
    const std::int64_t sent = std::min<std::int64_t>(done, count[q]);
    round_count[q] = static_cast<int>(std::min(count[q] - sent, round_values));
    round_start[q] = static_cast<int>(start[q] + sent);
  }
}

// Hands every owner's slice of the send list to it, which receives the slices in rank order, in
// the rounds that the largest share needs: every process takes the same rounds, since no share,
// and so no slice of one, exceeds the largest.
void move_values(const job& job, const int* send_list, int* received, const exchange_tables& tables,
                 int largest_share) {
  const std::int64_t rounds =
      std::max<std::int64_t>(1, (largest_share + round_values - 1) / round_values);
  for (std::int64_t round = 0; round < rounds; ++round) {
    cut_round(tables[send_count], tables[send_start], round, tables[round_send_count],
              tables[round_send_start]);
    cut_round(tables[receive_count], tables[receive_start], round, tables[round_receive_count],
              tables[round_receive_start]);
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ialltoallv(send_list, tables[round_send_count].data(), tables[round_send_start].data(),
                   MPI_INT, received, tables[round_receive_count].data(),
                   tables[round_receive_start].data(), MPI_INT, job.communicator, &request);
    wait_for(request);
  }
}

// The received values, which lie in buckets of whole, laid out into res by bucket, with counters
// for those buckets alone; workers threads count and place, with the received list, all read
// once it is placed, as their scratch. From each process they come laid out by group, in stretches
// of a group's few buckets, whose lines stay in the caches however many buckets the process has: so
// they take one pass as far as one pass reaches, on any machine. Nothing when the counters cannot
// be had.
std::optional<sorting::bucket_layout> lay_out_own_buckets(std::span<int> received,
                                                          sorting::slice buckets,
                                                          const sorting::bucket_division& whole,
                                                          std::span<int> res, int workers) {
  if (buckets.count == 0) {
    return sorting::distribute_by_division({}, {}, {});
  }
  return sorting::distribute_by_division(received, sorting::buckets_of(whole, buckets), res,
                                         workers, received, sorting::most_buckets_in_one_pass);
}

// The list's memory resized for count values, null when that cannot be had (the list is then
// freed). realloc keeps the pages that the list has already touched, and so saves the kernel's
// zeroing of fresh ones, which costs more here than the values' own passes.
sorting::int_buffer reuse(sorting::int_buffer list, std::size_t count) noexcept {
  const std::optional<std::size_t> bytes =
      sorting::checked_size(std::max<std::size_t>(count, 1), sizeof(int));
  void* const resized = bytes ? std::realloc(list.get(), *bytes) : nullptr;
  if (resized == nullptr) {
    return {};
  }
  (void)list.release();
  return sorting::int_buffer(static_cast<int*>(resized));
}

}  // namespace

std::optional<process_values> exchange_values(const job& job, stream_share share, int bucket_count,
                                              int workers, std::size_t cache_bytes) {
  process_values values{.workers = workers, .start_time = share.start_time};
  const sorting::bucket_division whole =
      sorting::divide_range(share.range.min, share.range.max, bucket_count);
  const int per_group = buckets_per_group(whole, job.processes);
  const sorting::bucket_division groups = sorting::groups_of(whole, per_group);
  const auto process_count = static_cast<std::size_t>(job.processes);
  const std::optional<std::size_t> table_ints = sorting::checked_size(table_count, process_count);
  const exchange_tables tables{
      .ints = table_ints ? driver::allocate_values(*table_ints) : sorting::int_buffer(),
      .processes = process_count};
  const cut_of_groups cut{
      .counts = driver::allocate_values(static_cast<std::size_t>(groups.bucket_count)),
      .first_group = driver::allocate_values(process_count + 1),
      .per_group = per_group,
      .groups = groups.bucket_count};
  // On plain pages, which its reuse for res keeps: realloc moves a list on huge pages.
  sorting::int_buffer send_list =
      driver::allocate_values(share.values.size(), driver::pages::plain);
  shortage missing;
  std::optional<sorting::bucket_layout> by_group;
  if (!tables.ints || !cut.counts || !cut.first_group) {
    missing = {.what = "the exchange's counters"};
  } else if (!send_list) {
    missing = {.what = "values", .count = share.values.size()};
  } else {
    by_group = lay_out_by_group(share, groups, workers, cache_bytes,
                                std::span<int>(send_list.get(), share.values.size()), cut);
    if (!by_group) {
      missing = {.what = "the bucket counters"};
    } else if (by_group->values.data() == share.buffer.get()) {
      // An even count of passes ended in the share's memory, which the send list's then takes.
      std::swap(send_list, share.buffer);
    }
  }
  if (any_short(job, missing)) {
    return std::nullopt;
  }
  cut_among_processes(job, whole, *by_group, most_shares_received * share.largest_share, cut,
                      tables);

  driver::enter_phase(*job.phases, driver::timed_phase::exchange);
  const std::size_t received_count = swap_counts(job, tables);
  // The share's values are all in the send list now: their memory takes the received ones.
  sorting::int_buffer received = reuse(std::move(share.buffer), received_count);
  if (any_short(job, received ? shortage{} : shortage{.what = "values", .count = received_count})) {
    return std::nullopt;
  }
  move_values(job, send_list.get(), received.get(), tables, share.largest_share);
  driver::enter_phase(*job.phases, driver::timed_phase::distribution);

  // The received values lie in this process's buckets, from process 0's share to the last one's;
  // the send list's memory takes them, laid out by bucket.
  values.res_buffer = reuse(std::move(send_list), received_count);
  if (values.res_buffer) {
    values.res = std::span<int>(values.res_buffer.get(), received_count);
    std::optional<sorting::bucket_layout> layout =
        lay_out_own_buckets(std::span<int>(received.get(), received_count),
                            buckets_of_process(whole, cut, job.rank), whole, values.res, workers);
    if (layout) {
      values.layout = std::move(*layout);
      // Where an even count of passes ended in the received list, that list is res.
      if (values.layout.values.data() == received.get()) {
        std::swap(values.res_buffer, received);
        values.res = values.layout.values;
      }
    } else {
      missing = {.what = "the bucket counters"};
    }
  } else {
    missing = {.what = "values", .count = received_count};
  }
  if (any_short(job, missing)) {
    return std::nullopt;
  }
  return values;
}

}  // namespace distributed
