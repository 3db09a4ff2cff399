// The run report, collected in a block and written a block at a time: to a file descriptor, or
// through a writer that the caller gives (such as one for a place in a file shared by processes).
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string_view>

#include "sorting/parallel/backend.hpp"

namespace driver {

// Room for any one report line: its text and two ints of at most 11 characters each.
inline constexpr std::size_t longest_report_line = 64;

// The block is filled up to its end and written whole. 16 KiB takes about 600 lines a write,
// which makes the writes' cost vanish, and keeps the block too small to show in resident memory.
inline constexpr std::size_t report_block_size = std::size_t{16} << 10;

// The empty line and the line of 46 '=' that open the report.
inline constexpr std::string_view report_separator =
    "\n==============================================\n";

// Room for the three closing lines, whatever the time: write_closing_lines cuts each line to
// longest_report_line.
inline constexpr std::size_t longest_closing_lines = 3 * longest_report_line;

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
  std::span<char> block;  // at least longest_report_line chars
  std::size_t used = 0;
  int error = 0;
};

// The empty line and the line of 46 '=' that open the report.
void write_separator(report_output& out);

// One "Sorted <thread_number> : <value>" line for each of [res.begin(), res.end()).
void write_sorted_lines(report_output& out, int thread_number, std::span<const int> res);

// The count of chars that write_sorted_lines writes for [res.begin(), res.end()), in whatever
// order the values stand: every line's length follows from its value's digits, so the count is
// known before the lines are formatted, and before the values are sorted.
[[nodiscard]] std::size_t sorted_lines_length(int thread_number, std::span<const int> res) noexcept;

// The memory of the lines that write_sorted_lines_in_parallel formats ahead of their writing, in
// all, whatever the count of workers: a ring of two slots for each of at most sorting::max_workers
// threads, each of 128 KiB or more, so that a write takes thousands of lines whatever the output;
// small still against the values of any run that formats on several threads.
inline constexpr std::size_t parallel_report_capacity = std::size_t{16} << 20;

// How write_sorted_lines_in_parallel formats the lines.
struct line_formatting {
  int workers = 1;          // the threads that format them (sorting::workers_for)
  std::span<char> buffer;   // parallel_report_capacity chars where workers is above 1
  sorting::kept_team team;  // the sort's team, whose threads format them
};

// As write_sorted_lines, with the lines formatted ahead of their writing on formatting.workers
// threads of the sort's team (see write_one_after_another in report.cpp for how they hand the
// lines over). Whatever the block held goes out with the first lines. After a failed write,
// error holds its errno and the rest is dropped, as with flush.
void write_sorted_lines_in_parallel(report_output& out, int thread_number, std::span<const int> res,
                                    const line_formatting& formatting);

// The "Time", "Numbers" and "Processes" lines that close the report.
void write_closing_lines(report_output& out, double seconds, int size, int thread_count);

// Writes out whatever the block holds; false when this or an earlier write failed.
[[nodiscard]] bool flush(report_output& out);

// Writes out whatever the block holds, then reads the processor clock: the printing is part of
// the measured work, so the lines are written out before the clock is read. A failed write
// leaves its errno in error, as with flush.
[[nodiscard]] std::clock_t flush_then_read_clock(report_output& out);

// Makes a write past the file size limit (ulimit -f) fail with EFBIG, which the report's write
// error then names, instead of raising SIGXFSZ, which would end the program without a message.
void report_file_size_limit_as_write_error() noexcept;

// The capacity that widen_pipe asks for: the most that an ordinary user may give a pipe by
// default (/proc/sys/fs/pipe-max-size), and 16 times the usual capacity.
inline constexpr int widened_pipe_bytes = 1 << 20;

// Gives fd, when it is a pipe with the kernel's default capacity (16 pages), widened_pipe_bytes,
// so that the writer hands the reader more at a time and each waits on the other less often. A
// pipe sized otherwise keeps its capacity, as whoever sized it chose, and so does one that
// cannot be widened (past the user's limits on pipes); the writes are the same either way.
void widen_pipe(int fd) noexcept;

// Writes all of text to fd, resuming after interruptions and partial writes, and waiting while a
// non-blocking fd can take nothing more. Returns 0 or the errno of the call that failed. Safe in
// a signal handler.
[[nodiscard]] int write_all(int fd, std::string_view text) noexcept;

}  // namespace driver
