#include "exchange.hpp"

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "agreement.hpp"
#include "part.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/buffer.hpp"
#include "sorting/static_cut.hpp"
#include "stream_share.hpp"
#include "values.hpp"
#include "waiting.hpp"

namespace distributed {
namespace {

// Values that one process hands another in one round of the all-to-all: 2^26 values, 256 MiB,
// so that every count and displacement of a round fits in an int whatever the count of values,
// and no message comes near the 2 GiB that transports have trouble with. 100,000,000 values over
// 2 processes or more take one round.
constexpr std::int64_t round_values = std::int64_t{1} << 26;

// The tables of the exchange, one int for each process in each.
enum table : std::size_t {
  lowest,         // the lowest value of each process's buckets; past the range when it has none
  send_count,     // the values for each process
  send_start,     // where they begin in the send list
  receive_count,  // the values from each process
  receive_start,  // where they begin in the received list
  next_send,      // where the next value for each process goes while the send list is filled
  round_send_count,
  round_send_start,
  round_receive_count,
  round_receive_start,
  table_count
};

// The process whose buckets hold value, a value in the range: the last one whose lowest value is
// at or below it. The search halves without a branch to mispredict, the values being random.
int owner_of(std::span<const int> lowest_values, int value) noexcept {
  const int* base = lowest_values.data();
  std::size_t length = lowest_values.size();
  while (length > 1) {
    const std::size_t half = length / 2;
    base += base[half] <= value ? half : 0;
    length -= half;
  }
  return static_cast<int>(base - lowest_values.data());
}

// Round round's part of every run [start, start + count) of a list, into round_count and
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

// The list's room resized for count values, null when that cannot be had (the list is then
// freed). realloc keeps the pages that the list has already touched, and so saves the kernel's
// zeroing of fresh ones, which costs more here than the values' own passes.
sorting::int_buffer reuse(sorting::int_buffer list, std::size_t count) noexcept {
  void* const resized = std::realloc(list.get(), std::max<std::size_t>(count, 1) * sizeof(int));
  if (resized == nullptr) {
    return {};
  }
  (void)list.release();
  return sorting::int_buffer(static_cast<int*>(resized));
}

}  // namespace

part exchange_values(stream_share share, int bucket_count, int processes, int rank, int workers) {
  part own{.workers = workers, .start_time = share.start_time};
  const value_range range = share.range;
  const sorting::bucket_division whole = sorting::divide_range(range.min, range.max, bucket_count);
  const auto process_count = static_cast<std::size_t>(processes);
  const sorting::int_buffer tables = driver::allocate_values(table_count * process_count);
  sorting::int_buffer send_list = allocate_list(share.values.size());
  if (!tables) {
    own.missing = {.what = "the exchange's counters"};
  } else if (!send_list) {
    own.missing = {.what = "values", .count = share.values.size()};
  }
  if (any_failed(!own.missing.what.empty())) {
    own.job_failed = true;
    return own;
  }
  const auto table_of = [&tables, process_count](table which) {
    return std::span<int>(tables.get() + which * process_count, process_count);
  };

  // The owners' bounds, by the cut that every process makes alike.
  for (int q = 0; q < processes; ++q) {
    const sorting::slice buckets = sorting::static_slice(whole.bucket_count, processes, q);
    table_of(lowest)[static_cast<std::size_t>(q)] =
        buckets.count > 0 ? sorting::bounds_of(whole, buckets, range.max).lowest : range.max + 1;
  }
  const std::span<const int> lowest_values = table_of(lowest);
  // The values for each owner, in stream order, one run after another.
  const std::span<int> counts = table_of(send_count);
  std::fill(counts.begin(), counts.end(), 0);
  for (const int value : share.values) {
    ++counts[static_cast<std::size_t>(owner_of(lowest_values, value))];
  }
  std::exclusive_scan(counts.begin(), counts.end(), table_of(send_start).begin(), 0);
  const std::span<int> next = table_of(next_send);
  std::copy_n(table_of(send_start).begin(), process_count, next.begin());
  for (const int value : share.values) {
    send_list[static_cast<std::size_t>(
        next[static_cast<std::size_t>(owner_of(lowest_values, value))]++)] = value;
  }

  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ialltoall(table_of(send_count).data(), 1, MPI_INT, table_of(receive_count).data(), 1, MPI_INT,
                MPI_COMM_WORLD, &request);
  wait_for(request);
  // What this process receives is its buckets' share of the count, which fits in an int.
  const std::span<int> received_counts = table_of(receive_count);
  std::exclusive_scan(received_counts.begin(), received_counts.end(),
                      table_of(receive_start).begin(), 0);
  const auto received_count = static_cast<std::size_t>(
      std::accumulate(received_counts.begin(), received_counts.end(), std::int64_t{0}));
  // The share's values are all in the send list now: their room takes the received ones.
  const sorting::int_buffer received = reuse(std::move(share.buffer), received_count);
  if (!received) {
    own.missing = {.what = "values", .count = received_count};
  }
  if (any_failed(!received)) {
    own.job_failed = true;
    return own;
  }

  // Every process takes the same rounds: no share, and so no run of one, exceeds the largest.
  const std::int64_t rounds =
      std::max<std::int64_t>(1, (share.largest_share + round_values - 1) / round_values);
  for (std::int64_t round = 0; round < rounds; ++round) {
    cut_round(table_of(send_count), table_of(send_start), round, table_of(round_send_count),
              table_of(round_send_start));
    cut_round(table_of(receive_count), table_of(receive_start), round,
              table_of(round_receive_count), table_of(round_receive_start));
    MPI_Ialltoallv(send_list.get(), table_of(round_send_count).data(),
                   table_of(round_send_start).data(), MPI_INT, received.get(),
                   table_of(round_receive_count).data(), table_of(round_receive_start).data(),
                   MPI_INT, MPI_COMM_WORLD, &request);
    wait_for(request);
  }

  // The received values lie in this process's buckets, from process 0's share to the last one's;
  // the send list's room takes them, laid out by bucket.
  const sorting::slice buckets = sorting::static_slice(whole.bucket_count, processes, rank);
  own.res_buffer = reuse(std::move(send_list), received_count);
  if (!own.res_buffer) {
    own.missing = {.what = "values", .count = received_count};
    return own;
  }
  own.res = std::span<int>(own.res_buffer.get(), received_count);
  // The received values, all read once they are placed, are the distribution's room.
  const std::span<int> received_values(received.get(), received_count);
  std::optional<sorting::bucket_layout> layout =
      buckets.count > 0
          ? sorting::distribute_by_division(received_values, sorting::buckets_of(whole, buckets),
                                            own.res, workers, received_values)
          : sorting::distribute_by_division({}, {}, {});
  if (!layout) {
    own.missing = {.what = "the bucket counters"};
    return own;
  }
  own.layout = std::move(*layout);
  return own;
}

}  // namespace distributed
