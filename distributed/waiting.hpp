// Waiting for MPI without spinning.
#pragma once

#include <mpi.h>

namespace distributed {

// Waits until request completes, then sets it to MPI_REQUEST_NULL (which completes at once).
//
// MPI's own waits poll without pause, so a process that waits for another would keep a core busy
// and add the wait to the processor time that the report sums over the job. This polls with
// pauses that grow from a microsecond to a millisecond: a message that is on its way is seen
// within a few polls, and a long wait costs next to nothing.
void wait_for(MPI_Request& request, MPI_Status* status = MPI_STATUS_IGNORE);

}  // namespace distributed
