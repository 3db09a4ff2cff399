/*
 * Polls an MPI request, sleeping between polls for a time that doubles up to a limit.
 */
#include "distributed/waiting.hpp"

#include <mpi.h>

#include <algorithm>
#include <ctime>

namespace distributed {
namespace {

constexpr long first_pause_ns = 1'000;
constexpr long longest_pause_ns = 1'000'000;

}  // namespace

void wait_for(MPI_Request& request, MPI_Status* status) {
  int done = 0;
  MPI_Test(&request, &done, status);
  // Pauses run 1, 2, 4 up to 512 microseconds, then stay at 1000, as 1024 exceeds the limit.
  for (long pause_ns = first_pause_ns; done == 0;
       pause_ns = std::min(2 * pause_ns, longest_pause_ns)) {
    const timespec pause{.tv_sec = 0, .tv_nsec = pause_ns};
    nanosleep(&pause, nullptr);
    MPI_Test(&request, &done, status);
  }
}

}  // namespace distributed
