/*
 * Gives each process its starting values: a slice of the stream generated in parallel or, on the
 * serial path, the whole stream at process 0. Both functions keep one order: allocate, generate if
 * the memory came, read the processor clock, enter the distribution phase, then agree through
 * any_short. A process short of memory goes on to that agreement too, since the others wait for it
 * there.
 */
#include "distributed/stream_share.hpp"

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <span>

#include "distributed/agreement.hpp"
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "driver/phase_times.hpp"
#include "driver/timing.hpp"
#include "driver/values.hpp"
#include "sorting/bucket_sort.hpp"
#include "sorting/static_cut.hpp"

namespace distributed {

std::optional<stream_share> generate_share(const job& job, int size, int workers) {
  stream_share share{.largest_share = sorting::static_slice(size, job.processes, 0).count};
  // With size 10 and 4 processes the counts are 3, 3, 2 and 2, so process 2 starts at index 6.
  const sorting::slice indices = sorting::static_slice(size, job.processes, job.rank);
  const auto count = static_cast<std::size_t>(indices.count);
  shortage missing;
  share.buffer = driver::allocate_values(count, driver::pages::plain);
  if (share.buffer) {
    const std::span<int> values(share.buffer.get(), count);
    driver::generate_values_in_parallel(values, indices.first, size, workers);
    share.values = values;
  } else {
    missing = {.what = "values", .count = count};
  }
  // Read before the collective, so that waiting for slower processes counts as distribution, not
  // generation.
  share.start_time = driver::read_processor_clock();
  driver::enter_phase(*job.phases, driver::timed_phase::distribution, share.start_time);
  // The range is the largest of -min and of max, learnt in the same collective as the agreement
  // on memory. A share without values has the empty range, whose -min and max no other share's
  // exceed.
  const sorting::value_range range = sorting::range_of(share.values);
  // Negating min lets one maximum serve both ends: ranges 3..9 and 5..20 give {-3, 9} and {-5,
  // 20}, whose maxima {-3, 20} mean 3..20.
  std::array<int, 2> extremes{-range.min, range.max};
  if (any_short(job, missing, extremes)) {
    return std::nullopt;
  }
  share.range = {.min = -extremes[0], .max = extremes[1]};
  return share;
}

std::optional<process_values> take_whole_stream(const job& job, int size) {
  process_values whole;
  shortage missing;
  if (job.is_root()) {
    const auto count = static_cast<std::size_t>(size);
    whole.array_buffer = driver::allocate_values(count);
    whole.res_buffer = driver::allocate_values(count);
    if (whole.array_buffer && whole.res_buffer) {
      // Only the report's copy gets its span here, not yet filled; it stays empty at the other
      // processes.
      whole.res = std::span<int>(whole.res_buffer.get(), count);
      driver::generate_values_from(std::span<int>(whole.array_buffer.get(), count), 0, size);
    } else {
      missing = {.what = "values", .count = count};
    }
  }
  whole.start_time = driver::read_processor_clock();
  driver::enter_phase(*job.phases, driver::timed_phase::distribution, whole.start_time);
  if (any_short(job, missing)) {
    return std::nullopt;
  }
  return whole;
}

}  // namespace distributed
