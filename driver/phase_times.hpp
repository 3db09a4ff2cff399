// The wall-clock and processor time of each phase of a run, for the scaling study and the
// benchmarks: when the environment's BUCKET_SORT_PHASE_TIMES names a file, the run appends one
// line to it after the report (in a job, each process its own line). Without the variable (or
// with it empty) nothing is read, opened or written, and the report is the same bytes either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

namespace driver {

inline constexpr const char* phase_times_variable = "BUCKET_SORT_PHASE_TIMES";

// Every phase of either program, in the order that the lines name them.
enum class timed_phase : std::size_t {
  generation,
  distribution,
  exchange,
  sort,
  report,
};

inline constexpr std::array<const char*, 5> phase_names = {"generation", "distribution", "exchange",
                                                           "sort", "report"};

// The phases of bucket_sort's line, which has no exchange; the Time line spans the last three.
inline constexpr std::array<timed_phase, 4> bucket_sort_phases = {
    timed_phase::generation, timed_phase::distribution, timed_phase::sort, timed_phase::report};

// The phases of the line of each process of bucket_sort_mpi; the Time line's span of the process
// is that of the last four.
inline constexpr std::array<timed_phase, 5> bucket_sort_mpi_phases = {
    timed_phase::generation, timed_phase::distribution, timed_phase::exchange, timed_phase::sort,
    timed_phase::report};

// A reading of both clocks.
struct clock_reading {
  timespec wall{};
  std::clock_t processor = 0;
};

// The time that a run has spent in one phase so far, over every span of it.
struct phase_total {
  std::int64_t wall_nanoseconds = 0;
  std::clock_t processor = 0;
};

// The file that the times go to, the phase that the run is in and since when, and each phase's
// time so far.
struct phase_times {
  const char* path = nullptr;  // null when the variable is not set
  int fd = -1;
  std::optional<timed_phase> current;  // none before the first phase and after the last
  clock_reading entered{};             // when the run entered current
  std::array<phase_total, phase_names.size()> totals{};
};

// A file that the environment's variable names for a record of the run: its path (null without
// the variable, or with it empty), its descriptor, and the errno of an open that failed (or 0).
struct record_file {
  const char* path = nullptr;
  int fd = -1;
  int error = 0;
};

// Opens the file that variable names for writing, with flags beside O_WRONLY (O_APPEND or
// O_TRUNC), created where it is missing with an ordinary file's mode less the umask.
[[nodiscard]] record_file open_record_file(const char* variable, int flags) noexcept;

// Opens the file that the variable names, for appending (created with the umask's permissions
// where it is missing). Gives 0, also without the variable, or the errno of the open that failed.
[[nodiscard]] int open_phase_times(phase_times& times) noexcept;

// Ends the span of the phase that the run is in, if any, and starts one of phase, both at one
// reading: the wall clock now, with processor as its processor time. A phase may be entered
// more than once; its times are the sum of its spans. Does nothing when the times are not asked
// for.
void enter_phase(phase_times& times, timed_phase phase, std::clock_t processor) noexcept;

// As enter_phase, reading the processor clock too.
void enter_phase(phase_times& times, timed_phase phase) noexcept;

// Ends the span of the phase that the run is in, at the wall clock now with processor as its
// processor time; the run is then in no phase. Does nothing when the times are not asked for.
void leave_phase(phase_times& times, std::clock_t processor) noexcept;

// Appends, in one write, "values SIZE threads THREAD_COUNT", then " process RANK" where process
// is given, then each of phases' name, wall-clock seconds (nine decimals) and processor seconds
// (six), zeros for a phase that the run never entered, when the times are asked for. The run has
// left its last phase. Gives 0 or the errno of the write that failed.
[[nodiscard]] int write_phase_times(const phase_times& times, std::span<const timed_phase> phases,
                                    int size, int thread_count,
                                    std::optional<int> process = std::nullopt) noexcept;

}  // namespace driver
