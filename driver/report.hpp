// The run report's lines: the separator, a "Sorted" line for each value and the closing lines,
// formatted into the block of a report_output (driver/output.hpp) and written a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {

// Room for any one report line: its text and two ints of at most 11 characters each.
inline constexpr std::size_t longest_report_line = 64;

// The longest "Sorted" line: "Sorted ", a thread number and a value of 11 characters each with
// their sign, " : " between them and the line end.
inline constexpr std::size_t longest_sorted_line = 7 + 11 + 3 + 11 + 1;

// The empty line and the line of 46 '=' that open the report.
inline constexpr std::string_view report_separator =
    "\n==============================================\n";

// Room for the three closing lines, whatever the time: write_closing_lines cuts each line to
// longest_report_line.
inline constexpr std::size_t longest_closing_lines = 3 * longest_report_line;

// The empty line and the line of 46 '=' that open the report.
void write_separator(report_output& out);

// One "Sorted <thread_number> : <value>" line for each of [res.begin(), res.end()).
void write_sorted_lines(report_output& out, int thread_number, std::span<const int> res);

// The count of chars that write_sorted_lines writes for [res.begin(), res.end()), in whatever
// order the values stand: every line's length follows from its value's digits, so the count is
// known before the lines are formatted, and before the values are sorted. workers threads
// (sorting::workers_for) count a part of the values each. In 64 bits: the lines are never held
// whole, and those of a 32-bit address space's values exceed 4 GiB.
[[nodiscard]] std::uint64_t sorted_lines_length(int thread_number, std::span<const int> res,
                                                int workers = 1) noexcept;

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
  // Where each chunk of lines records when it was formatted, on which thread, and its count of
  // values, chunk c at c: most_report_chunks places, or none to record nothing. Lines formatted
  // on one thread are one chunk.
  std::span<sorting::work_span> chunk_spans{};
};

// The most chunks that write_sorted_lines_in_parallel cuts the lines of values values into.
[[nodiscard]] std::size_t most_report_chunks(std::size_t values) noexcept;

// As write_sorted_lines, with the lines formatted ahead of their writing on formatting.workers
// threads of the sort's team (report_in_parallel.cpp says how they hand the lines over). Whatever
// the block held goes out with the first lines. After a failed write, error holds its errno and
// the rest is dropped, as with flush.
void write_sorted_lines_in_parallel(report_output& out, int thread_number, std::span<const int> res,
                                    const line_formatting& formatting);

// The "Time", "Numbers" and "Processes" lines that close the report.
void write_closing_lines(report_output& out, double seconds, int size, int thread_count);

}  // namespace driver
