// Where the report goes: a block of text filled and written whole, to a file descriptor or through
// a writer that the caller gives (such as one for a place in a file shared by processes).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace driver {

// A writer of whole blocks that the caller supplies: write(target, text) writes all of text and
// gives 0 or the errno that says why it could not.
struct block_writer {
  int (*write)(void* target, std::string_view text) = nullptr;
  void* target = nullptr;
};

// Where the report goes: writer when it has a write, else fd. After the first failed write,
// error holds its errno and everything written later is dropped.
struct report_output {
  int fd = -1;
  block_writer writer{};
  std::span<char> block;  // at least longest_report_line chars (driver/report.hpp)
  std::size_t used = 0;
  int error = 0;
};

// Writes text where out goes, past the block, unless an earlier write failed; a failed write
// leaves its errno in out.error.
void write_text(report_output& out, std::string_view text);

// Writes texts one after another, as write_text writes each, in as few system calls as the
// output allows: one writev for a descriptor, where the texts fit in it.
void write_texts(report_output& out, std::span<const std::string_view> texts);

// Writes out whatever the block holds; false when this or an earlier write failed.
[[nodiscard]] bool flush(report_output& out);

// Writes all of text to fd, resuming after interruptions and partial writes, and waiting while a
// non-blocking fd can take nothing more. Returns 0 or the errno of the call that failed. Safe in
// a signal handler.
[[nodiscard]] int write_all(int fd, std::string_view text) noexcept;

// Makes a write past the file size limit (ulimit -f) fail with EFBIG, which the report's write
// error then names, instead of raising SIGXFSZ, which would end the program without a line.
void report_file_size_limit_as_write_error() noexcept;

// The capacity that widen_pipe asks for: the most that an ordinary user may give a pipe by
// default (/proc/sys/fs/pipe-max-size), and 16 times the usual capacity.
inline constexpr int widened_pipe_bytes = 1 << 20;

// Gives fd, when it is a pipe with the kernel's default capacity (16 pages), widened_pipe_bytes,
// so that the writer hands the reader more at a time and each waits on the other less often. A
// pipe sized otherwise keeps its capacity, as whoever sized it chose, and so does one that
// cannot be widened (past the user's limits on pipes); the writes are the same either way.
void widen_pipe(int fd) noexcept;

}  // namespace driver
