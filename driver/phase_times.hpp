// The wall-clock and processor time of each phase of a run, for the scaling study: when the
// environment's BUCKET_SORT_PHASE_TIMES names a file, the run appends one line to it after the
// report. Without the variable (or with it empty) nothing is read, opened or written, and the
// report is the same bytes either way.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>

namespace driver {

inline constexpr const char* phase_times_variable = "BUCKET_SORT_PHASE_TIMES";

// The phases in the order they run, as the line names them; the Time line spans the last three.
inline constexpr std::array<const char*, 4> phase_names = {"generation", "distribution", "sort",
                                                           "report"};

// The boundaries between the phases, in the order they are read.
enum class phase_mark : std::size_t {
  generation_start,
  generation_end,
  distribution_end,
  sort_end,
  report_end,
};

// A reading of both clocks at a boundary between phases.
struct phase_boundary {
  timespec wall{};
  std::clock_t processor = 0;
};

// The file that the times go to, and the boundaries read so far: the generation's start, then
// the end of each phase.
struct phase_times {
  const char* path = nullptr;  // null when the variable is not set
  int fd = -1;
  std::array<phase_boundary, phase_names.size() + 1> boundaries{};
};

// Opens the file that the variable names, for appending (created with the umask's permissions
// where it is missing). Gives 0, also without the variable, or the errno of the open that failed.
[[nodiscard]] int open_phase_times(phase_times& times) noexcept;

// Reads the wall clock at mark, with processor as its processor time, when the times are asked
// for; does nothing otherwise.
void mark_phase_boundary(phase_times& times, phase_mark mark, std::clock_t processor) noexcept;

// As mark_phase_boundary, reading the processor clock too.
void mark_phase_boundary(phase_times& times, phase_mark mark) noexcept;

// Appends, in one write, "values SIZE threads THREAD_COUNT" and each phase's name, wall-clock and
// processor seconds to the file, when the times are asked for. Gives 0 or the errno of the write
// that failed.
[[nodiscard]] int write_phase_times(const phase_times& times, int size, int thread_count) noexcept;

}  // namespace driver
