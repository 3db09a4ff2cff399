// The run report, collected in a block and written to a file descriptor a block at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace driver {

// Room for any one report line: its text and two ints of at most 11 characters each.
inline constexpr std::size_t longest_report_line = 64;

// The block is filled up to its end and written whole. 16 KiB takes about 600 lines a write,
// which makes the writes' cost vanish, and keeps the block too small to show in resident memory.
inline constexpr std::size_t report_block_size = std::size_t{16} << 10;

// Where the report goes. After the first failed write, error holds its errno and everything
// written later is dropped.
struct report_output {
  int fd = -1;
  std::span<char> block;  // at least longest_report_line chars
  std::size_t used = 0;
  int error = 0;
};

// The empty line and the line of 46 '=' that open the report.
void write_separator(report_output& out);

// One "Sorted <thread_number> : <value>" line for each of [res.begin(), res.end()).
void write_sorted_lines(report_output& out, int thread_number, std::span<const int> res);

// The "Time", "Numbers" and "Processes" lines that close the report.
void write_closing_lines(report_output& out, double seconds, int size, int thread_count);

// Writes out whatever the block holds; false when this or an earlier write failed.
[[nodiscard]] bool flush(report_output& out);

// Writes all of text to fd, resuming after interruptions and partial writes, and waiting while a
// non-blocking fd can take nothing more. Returns 0 or the errno of the call that failed. Safe in
// a signal handler.
[[nodiscard]] int write_all(int fd, std::string_view text) noexcept;

}  // namespace driver
