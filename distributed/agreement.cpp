#include "distributed/agreement.hpp"

#include <mpi.h>

#include <ctime>

#include "distributed/arguments.hpp"
#include "distributed/waiting.hpp"

namespace distributed {

bool any_failed(bool failed) { return largest_of(failed ? 1 : 0) != 0; }

int largest_of(int value) {
  int largest = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(&value, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
  wait_for(request);
  return largest;
}

double total_seconds(std::clock_t start_time, std::clock_t end_time) {
  double local = static_cast<double>(end_time - start_time) / CLOCKS_PER_SEC;
  double total = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ireduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, root, MPI_COMM_WORLD, &request);
  wait_for(request);
  return total;
}

}  // namespace distributed
