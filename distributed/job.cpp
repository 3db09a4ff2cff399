/*
 * Fills in a process's place in the job from MPI, and turns its rank into a message prefix.
 */
#include "distributed/job.hpp"

#include <mpi.h>

#include "driver/phase_times.hpp"
#include "driver/user_lines.hpp"

namespace distributed {

// The job keeps only a pointer, so phases must outlive it and its copies.
job join_world(driver::phase_times& phases) noexcept {
  job world{.communicator = MPI_COMM_WORLD, .phases = &phases};
  MPI_Comm_rank(world.communicator, &world.rank);
  MPI_Comm_size(world.communicator, &world.processes);
  return world;
}

// Rank 3 gives "process 3: ", ready for the message to follow.
driver::short_text process_name(const job& job) noexcept {
  return driver::short_text{"process ", driver::decimal(job.rank), ": "};
}

}  // namespace distributed
