/*
 * Combines local results over the job with nonblocking MPI collectives, each completed by wait_for
 * before its stack buffers are read or go out of scope. A local shortage becomes an error code
 * whose maximum tells every process whether to stop. Every process must make these collective
 * calls in the same order, even with nothing to report.
 */
#include "distributed/agreement.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "distributed/job.hpp"
#include "distributed/waiting.hpp"
#include "driver/timing.hpp"
#include "driver/user_lines.hpp"

namespace distributed {

int largest_of(const job& job, int value, std::span<int> also_largest) {
  // Slot 0 holds value and the riders follow: value 0 with riders {5, 7} sends {0, 5, 7}.
  std::array<int, 1 + most_riders> local{value};
  // Riders past most_riders are neither sent nor overwritten. The number must match at every
  // process, since it sets the reduction's count.
  const std::size_t riders = std::min(also_largest.size(), most_riders);
  std::copy_n(also_largest.begin(), riders, local.begin() + 1);
  std::array<int, 1 + most_riders> largest{};
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(local.data(), largest.data(), static_cast<int>(1 + riders), MPI_INT, MPI_MAX,
                 job.communicator, &request);
  wait_for(request);
  std::copy_n(largest.begin() + 1, riders, also_largest.begin());
  return largest[0];
}

bool any_short(const job& job, const shortage& here, std::span<int> also_largest) {
  const auto say = [&job, &here](int /*error*/) {
    if (here.what == "values") {
      (void)driver::fail(program, driver::exit_failure,
                         {process_name(job), "cannot allocate memory for ",
                          driver::decimal(static_cast<long long>(here.count)), " values"});
    } else {
      (void)driver::fail(program, driver::exit_failure,
                         {process_name(job), "cannot allocate memory for ", here.what});
    }
  };
  // ENOMEM serves only as a nonzero mark, which say ignores.
  return agree_on_failure(job, here.any() ? ENOMEM : 0, said_by::each_that_failed, say,
                          also_largest) != 0;
}

int fail_output(std::string_view path, int error, std::string_view follows) {
  return driver::fail(program, driver::exit_failure,
                      {"cannot write ", path, ": ", std::strerror(error), follows});
}

double total_seconds(const job& job, std::clock_t start_time, std::clock_t end_time) {
  double local = driver::seconds_between(start_time, end_time);
  double total = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  // The sum arrives only at root; elsewhere total stays 0.
  MPI_Ireduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, root, job.communicator, &request);
  wait_for(request);
  return total;
}

}  // namespace distributed
