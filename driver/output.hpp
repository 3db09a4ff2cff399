// The report's ways into its descriptor beside the plain writes, for the two outputs where the
// kernel's own copy costs more than the report's formatting.
//
// A regular file is written past the kernel's page cache (O_DIRECT): its pages are then neither
// zeroed nor copied into, which took most of the writer's processor time, and more wall time
// than the device, on the machines measured. The text is staged in a block on an alignment
// boundary and written a whole block at a time; what is not a whole block at an aligned offset
// (the part before the file's first boundary, the last block) is written plainly.
//
// A pipe is widened, so that the writer hands the reader more at a time and each waits on the
// other less often.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "report.hpp"

namespace driver {

// The boundary of a direct write's buffer, offset and length: the largest logical block of
// common devices, and the page size, so that no direct write shares a page with a plain one.
inline constexpr std::size_t direct_alignment = 4096;

// Chars staged for each direct write: large writes keep the device busy, and 1 MiB measured as
// fast as larger ones.
inline constexpr std::size_t direct_block_size = std::size_t{1} << 20;

// A regular file written through a staging block. fd keeps its status flags but while a
// direct write is under way; they are given back by finish_direct_writes, or else when the
// direct_file ends, whatever path the program takes.
struct direct_file {
  direct_file() = default;
  direct_file(const direct_file&) = delete;
  direct_file& operator=(const direct_file&) = delete;
  ~direct_file();

  int fd = -1;
  std::span<char> staging;     // direct_block_size chars on a direct_alignment boundary
  std::optional<off_t> place;  // where the next write goes; the descriptor's offset when empty
  std::size_t first = 0;       // where the staged text starts: the file offset's place in a block
  std::size_t used = 0;        // where it ends
  int flags = 0;               // fd's status flags before
  bool may_go_direct = false;
  bool direct = false;  // O_DIRECT is set on fd now
};

// Makes file write to fd through staging when fd is a regular file open for writing without
// O_APPEND (whose writes land wherever the file ends, on no boundary known beforehand) or
// O_DIRECT, and staging is a block as above. The writes go where fd stands, or from place on
// (pwrite) when it is given, as when several processes write parts of one file. False, and fd
// untouched, otherwise: the caller writes plainly. A file system that refuses O_DIRECT is met at
// the first whole block; that and every later block is then written plainly.
[[nodiscard]] bool start_direct_writes(direct_file& file, int fd, std::span<char> staging,
                                       std::optional<off_t> place = std::nullopt) noexcept;

// A writer of the report into file, for report_output::writer.
[[nodiscard]] block_writer direct_writer(direct_file& file) noexcept;

// Writes what file still stages, plainly, and gives fd its flags back. Returns 0 or the errno of
// the write that failed.
[[nodiscard]] int finish_direct_writes(direct_file& file) noexcept;

// The room that widen_pipe asks for: the most that an ordinary user may give a pipe by default
// (/proc/sys/fs/pipe-max-size), and 16 times the usual room.
inline constexpr int widened_pipe_bytes = 1 << 20;

// Gives fd, when it is a pipe with less room, widened_pipe_bytes of room. A pipe that cannot be
// widened (past the user's limits on pipes) keeps its room; its writes are the same either way.
void widen_pipe(int fd) noexcept;

}  // namespace driver
