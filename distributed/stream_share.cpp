#include "distributed/stream_share.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <ctime>
#include <span>

#include "distributed/arguments.hpp"
#include "distributed/part.hpp"
#include "distributed/waiting.hpp"
#include "driver/stream.hpp"
#include "driver/values.hpp"
#include "sorting/static_cut.hpp"

namespace distributed {

stream_share generate_share(int size, int processes, int rank, int workers) {
  stream_share share{.largest_share = sorting::static_slice(size, processes, 0).count};
  const sorting::slice own = sorting::static_slice(size, processes, rank);
  const auto count = static_cast<std::size_t>(own.count);
  share.buffer = allocate_list(count);
  if (share.buffer) {
    const std::span<int> values(share.buffer.get(), count);
    driver::generate_values_in_parallel(values, own.first, size, workers);
    share.values = values;
  } else {
    share.missing = {.what = "values", .count = count};
  }
  share.start_time = std::clock();
  // The range is the largest of -min and of max, and failure the largest flag: one all-reduce.
  // Every value lies in [0, size), so a share without values takes -size and -1. A plain pass of
  // min and max, unlike minmax_element, runs on vector registers.
  int min = size;
  int max = -1;
  for (const int value : share.values) {
    min = std::min(min, value);
    max = std::max(max, value);
  }
  std::array<int, 3> local{share.missing.what.empty() ? 0 : 1, -min, max};
  std::array<int, 3> global{};
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(local.data(), global.data(), static_cast<int>(local.size()), MPI_INT, MPI_MAX,
                 MPI_COMM_WORLD, &request);
  wait_for(request);
  share.any_failed = global[0] != 0;
  share.range = {.min = -global[1], .max = global[2]};
  return share;
}

part take_whole_stream(int size, int rank) {
  part whole;
  if (rank == root) {
    const auto count = static_cast<std::size_t>(size);
    whole.array_buffer = driver::allocate_values(count);
    whole.res_buffer = driver::allocate_values(count);
    if (!whole.array_buffer || !whole.res_buffer) {
      whole.missing = {.what = "values", .count = count};
      return whole;
    }
    whole.res = std::span<int>(whole.res_buffer.get(), count);
    driver::generate_values_from(std::span<int>(whole.array_buffer.get(), count), 0, size);
  }
  whole.start_time = std::clock();
  return whole;
}

}  // namespace distributed
