#include "distributed/report_file.hpp"

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "distributed/agreement.hpp"
#include "distributed/arguments.hpp"
#include "distributed/job.hpp"
#include "distributed/process_values.hpp"
#include "distributed/waiting.hpp"
#include "driver/output.hpp"
#include "driver/phase_times.hpp"
#include "driver/report.hpp"
#include "driver/report_buffers.hpp"
#include "driver/timing.hpp"
#include "driver/user_lines.hpp"
#include "sorting/parallel/backend.hpp"

namespace distributed {
namespace {

// A process's block of lines. 1 MiB a write keeps the cost of each call, and of each request to
// a shared file system, small against its bytes, and the block small against the values.
constexpr std::size_t file_block_size = std::size_t{1} << 20;

// The system's reason for an MPI-IO call that failed with MPI error code error, or that wrote
// less than it was given when error is MPI_SUCCESS. errno_after is errno after the call: MPI
// gives no errno, but Open MPI's writes leave the failed write's there, which says more than a
// class as broad as MPI_ERR_IO.
int reason_of(int error, int errno_after) {
  int error_class = MPI_SUCCESS;
  MPI_Error_class(error, &error_class);
  switch (error_class) {
    case MPI_ERR_NO_SPACE:
      return ENOSPC;
    case MPI_ERR_QUOTA:
      return EDQUOT;
    case MPI_ERR_ACCESS:
      return EACCES;
    case MPI_ERR_NO_SUCH_FILE:
      return ENOENT;
    case MPI_ERR_READ_ONLY:
      return EROFS;
    case MPI_ERR_FILE_EXISTS:
      return EEXIST;
    case MPI_ERR_FILE_IN_USE:
      return EBUSY;
    case MPI_ERR_BAD_FILE:
    case MPI_ERR_AMODE:
      return EINVAL;
    case MPI_SUCCESS:
      // A write that took fewer bytes than it was given ran out of room.
      return errno_after != 0 ? errno_after : ENOSPC;
    default:
      return errno_after != 0 ? errno_after : EIO;
  }
}

// A process's place in the file: where its next block goes.
struct file_place {
  MPI_File file = MPI_FILE_NULL;
  MPI_Offset offset = 0;
};

// Writes text at place's offset and moves the offset past it: a block writer of the report.
int write_at_place(void* target, std::string_view text) {
  auto& place = *static_cast<file_place*>(target);
  MPI_Status status{};
  errno = 0;
  const int error = MPI_File_write_at(place.file, place.offset, text.data(),
                                      static_cast<int>(text.size()), MPI_BYTE, &status);
  const int errno_after = errno;
  int written = 0;
  if (error == MPI_SUCCESS) {
    MPI_Get_count(&status, MPI_BYTE, &written);
  }
  if (error == MPI_SUCCESS && written == static_cast<int>(text.size())) {
    place.offset += written;
    return 0;
  }
  return reason_of(error, errno_after);
}

// Reserves the bytes [first, first + count) of the file open at fd, so that a file system that
// cannot hold them says so before any line is written: 0, or the errno of a file system without
// room. Where the file system cannot reserve room, the writes find out alone.
int reserve_room(int fd, MPI_Offset first, MPI_Offset count) {
  // The size stays as it is: only what is written makes the file longer.
  if (count == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, first, count) == 0) {
    return 0;
  }
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO ? errno : 0;
}

// Closes the file's MPI-IO handle on every process, and gives the errno of the close here, or 0.
// The descriptor stays open.
int close_handle(report_file& opened) {
  const int error = MPI_File_close(&opened.file);
  opened.file = MPI_FILE_NULL;
  return error == MPI_SUCCESS ? 0 : reason_of(error, 0);
}

// At process 0, once every other line is in the file and its MPI-IO handle is closed: writes the
// closing lines at their place through the descriptor, and closes that. Gives 0, or the errno of
// the write or of the close; the report is complete only when nothing failed after them.
int write_closing_lines_last(report_file& opened, driver::report_output& out,
                             const job_arguments& arguments, double seconds) {
  out.writer = {};
  out.fd = opened.fd;
  if (::lseek(opened.fd, opened.closing, SEEK_SET) < 0) {
    return errno;
  }
  driver::write_closing_lines(out, seconds, arguments.size, arguments.thread_count);
  (void)driver::flush(out);
  const int closed = ::close(std::exchange(opened.fd, -1)) == 0 ? 0 : errno;
  return out.error != 0 ? out.error : closed;
}

// Process 0's line about the report's file that cannot be written, for agree_on_failure.
auto cannot_write(const job_arguments& arguments) {
  return [&arguments](int error) { (void)fail_output(arguments.output_path(), error); };
}

}  // namespace

report_file::~report_file() {
  if (file != MPI_FILE_NULL) {
    (void)close_handle(*this);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

driver::report_buffers allocate_file_buffers() {
  return driver::allocate_report_buffers(file_block_size, true);
}

bool open_report_file(const job& job, const job_arguments& arguments, report_file& opened) {
  // Every process first opens the file itself, and the job learns whether all could: Open MPI's
  // MPI_File_open takes collective steps of its own after the open, in which the others would wait
  // for ever for a process that could not open the file (on a host that does not see it, say).
  // The descriptor stays open for the reservation of the process's room.
  opened.fd = ::open(arguments.output_path(), O_WRONLY | O_CLOEXEC);
  if (agree_on_failure(job, opened.fd < 0 ? errno : 0, said_by::root, cannot_write(arguments)) !=
      0) {
    return false;
  }
  // Without MPI_MODE_CREATE, so that no process makes a file of its own.
  const int error = MPI_File_open(job.communicator, arguments.output_path(), MPI_MODE_WRONLY,
                                  MPI_INFO_NULL, &opened.file);
  if (error != MPI_SUCCESS) {
    opened.file = MPI_FILE_NULL;
  }
  return agree_on_failure(job, error == MPI_SUCCESS ? 0 : reason_of(error, 0), said_by::root,
                          cannot_write(arguments)) == 0;
}

bool place_lines(const job& job, const job_arguments& arguments, const process_values& values,
                 report_file& opened) {
  // Every process's lines follow the separator and the lines of the processes before it.
  auto length = static_cast<long long>(driver::sorted_lines_length(
      sorting::calling_thread_number(), values.before_sort(), values.workers));
  long long before = 0;
  long long lines = 0;
  std::array<MPI_Request, 2> requests{MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  MPI_Iexscan(&length, &before, 1, MPI_LONG_LONG, MPI_SUM, job.communicator, requests.data());
  MPI_Ireduce(&length, &lines, 1, MPI_LONG_LONG, MPI_SUM, root, job.communicator, &requests[1]);
  for (MPI_Request& request : requests) {
    wait_for(request);
  }
  const auto separator = static_cast<MPI_Offset>(driver::report_separator.size());
  // Process 0's exclusive scan is undefined: it starts the file.
  opened.first = job.is_root() ? 0 : separator + before;
  opened.closing = separator + lines;  // at process 0

  // Every process reserves the room of its own lines, all at once, and process 0 that of the
  // separator and of the closing lines too.
  int reserved = reserve_room(opened.fd, opened.first, (job.is_root() ? separator : 0) + length);
  if (job.is_root() && reserved == 0) {
    reserved = reserve_room(opened.fd, opened.closing,
                            static_cast<MPI_Offset>(driver::longest_closing_lines));
  }
  return agree_on_failure(job, reserved, said_by::root, cannot_write(arguments)) == 0;
}

int report_to_file(const job& job, const job_arguments& arguments, const process_values& values,
                   sorting::kept_team team, report_file& opened,
                   const driver::report_buffers& buffers) {
  file_place place{.file = opened.file, .offset = opened.first};
  driver::report_output out{.writer = {.write = write_at_place, .target = &place},
                            .block = buffers.block_span()};
  if (job.is_root()) {
    driver::write_separator(out);
  }
  driver::write_sorted_lines_in_parallel(
      out, sorting::calling_thread_number(), values.res,
      {.workers = values.workers, .buffer = buffers.lines_span(), .team = team});
  const std::clock_t end_time = driver::flush_then_read_clock(out);
  driver::leave_phase(*job.phases, end_time);
  const double seconds = total_seconds(job, values.start_time, end_time);
  const int closed = close_handle(opened);

  // The closing lines come last, once everything before them is known to be in the file, so that
  // a report whose writing failed never looks whole: process 0 learns that first, and the job's
  // agreement after the closing lines says whether all of it is there.
  int error = largest_of(job, out.error != 0 ? out.error : closed);
  bool may_look_whole = false;
  if (job.is_root() && error == 0) {
    error = write_closing_lines_last(opened, out, arguments, seconds);
    // Whatever of the closing lines reached the file goes again.
    may_look_whole = error != 0 && ::truncate(arguments.output_path(), opened.closing) != 0;
  }
  const auto say = [&arguments, may_look_whole](int job_error) {
    (void)fail_output(
        arguments.output_path(), job_error,
        may_look_whole ? "; the file is incomplete, though it ends in closing lines" : "");
  };
  error = agree_on_failure(job, error, said_by::root, say);
  return error == 0 ? EXIT_SUCCESS : driver::exit_failure;
}

}  // namespace distributed
