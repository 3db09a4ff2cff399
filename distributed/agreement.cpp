/*
 * Reduces one value per process to a job-wide answer, through nonblocking collectives waited for
 * at once. Failure flags travel as 0 or 1 under a maximum, so a single 1 makes every process see
 * true. Every process must join each collective, in the same order, or the others keep waiting.
 */
#include "distributed/agreement.hpp"

#include <mpi.h>

#include <ctime>

#include "distributed/job.hpp"
#include "distributed/waiting.hpp"
#include "driver/messages.hpp"

namespace distributed {

bool any_failed(const job& job, bool failed) { return largest_of(job, failed ? 1 : 0) != 0; }

// The reduction comes first, as an argument, so processes with enough memory join it too.
bool any_short(const job& job, const shortage& here) {
  return say_if_short(job, here, any_failed(job, here.any()));
}

bool say_if_short(const job& job, const shortage& here, bool failed) {
  if (here.what == "values") {
    (void)driver::fail(program, driver::exit_failure,
                       {process_name(job), "cannot allocate memory for ",
                        driver::decimal(static_cast<long long>(here.count)), " values"});
  } else if (here.any()) {
    (void)driver::fail(program, driver::exit_failure,
                       {process_name(job), "cannot allocate memory for ", here.what});
  }
  // No MPI call is made here, and failed passes through unchanged.
  return failed;
}

int largest_of(const job& job, int value) {
  int largest = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(&value, &largest, 1, MPI_INT, MPI_MAX, job.communicator, &request);
  wait_for(request);
  return largest;
}

double total_seconds(const job& job, std::clock_t start_time, std::clock_t end_time) {
  // The cast precedes the division, which would otherwise drop fractions of a second.
  double local = static_cast<double>(end_time - start_time) / CLOCKS_PER_SEC;
  double total = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ireduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, root, job.communicator, &request);
  wait_for(request);
  return total;
}

}  // namespace distributed
