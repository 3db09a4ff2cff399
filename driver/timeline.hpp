// The timeline of one run of bucket_sort, for the study's chart of it: when the environment's
// BUCKET_SORT_TRACE names a file, the run records when each part of the linear phases, each
// bucket of the sort and each chunk of the report ran, on which thread and processor, and writes
// them to that file after the report. Without the variable (or with it empty) nothing is opened,
// allocated or recorded, and the report is the same bytes either way.
//
// The file, made anew by each run, holds lines of names and numbers, times in seconds since the
// start of the generation:
//   timeline of bucket_sort: values N threads T team S workers W processors P
//   phase NAME START END                                        for each phase, in order
//   generation|distribution PART thread PART cpu C start START end END   for each part of each step
//   bucket B thread T cpu C values V start START end END         for each bucket
//   report CHUNK thread T cpu C values V start START end END     for each chunk of lines
// S is the team's threads as the runtime granted them, 0 for a run without a team, C -1 where the
// system cannot tell the processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "driver/phase_times.hpp"
#include "sorting/buffer.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {

inline constexpr const char* timeline_variable = "BUCKET_SORT_TRACE";

// The places of the spans of work, from the C allocator, all zero: a span never reached costs no
// resident memory.
// NOLINTNEXTLINE(modernize-avoid-c-arrays): an owned array from the C allocator, as int_buffer
using span_buffer = std::unique_ptr<sorting::work_span[], sorting::free_deleter>;

// The linear phases' calls of run_parts that a run makes at most: one for the generation, up to
// four for the distribution and one for the report, with room to spare.
inline constexpr std::size_t most_recorded_calls = 16;

// When a phase ran, and which of run_parts' calls it made: [first_call, end_call).
struct timeline_phase {
  std::int64_t start = 0;  // nanoseconds of the monotonic clock; 0 for a phase never entered
  std::int64_t end = 0;
  std::size_t first_call = 0;
  std::size_t end_call = 0;
};

// The file that the timeline goes to, the places of its spans, and when each phase ran.
struct run_timeline {
  const char* path = nullptr;  // null when the variable is not set
  int fd = -1;
  span_buffer parts;
  span_buffer items;
  span_buffer chunks;
  std::size_t chunk_count = 0;
  sorting::work_timeline work;
  std::array<timeline_phase, phase_names.size()> phases{};
  std::optional<timed_phase> current;  // none before the first phase and after the last
};

// Opens the file that the variable names, made anew (with the umask's permissions). Gives 0,
// also without the variable, or the errno of the open that failed.
[[nodiscard]] int open_timeline(run_timeline& timeline) noexcept;

// The places for the spans of a run of buckets buckets at most and count values; whether they
// could be had. True without the variable.
[[nodiscard]] bool allocate_timeline(run_timeline& timeline, std::size_t buckets,
                                     std::size_t count) noexcept;

// Marks the start of phase, and of recording the backend's work with the first phase. Does
// nothing without the variable.
void enter_timeline_phase(run_timeline& timeline, timed_phase phase) noexcept;

// Marks the end of the last phase, and of recording. Does nothing without the variable.
void leave_timeline(run_timeline& timeline) noexcept;

// The places where the report records its chunks; none without the variable.
[[nodiscard]] std::span<sorting::work_span> report_chunk_spans(
    const run_timeline& timeline) noexcept;

// What the timeline's first line says of the run.
struct timeline_heading {
  int size = 0;
  int thread_count = 0;
  int workers = 0;
};

// Writes the timeline after the run has left its last phase, the buckets' sizes from bucket_start
// (none for a run without buckets). Gives 0, also without the variable, or the errno of the write
// that failed.
[[nodiscard]] int write_timeline(const run_timeline& timeline, const timeline_heading& heading,
                                 std::span<const int> bucket_start) noexcept;

}  // namespace driver
