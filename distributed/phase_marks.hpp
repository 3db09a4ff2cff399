// Wall-clock marks at the job's phase boundaries, for the phase table in docs/performance.md. A
// build configured with BUCKET_SORT_PHASE_MARKS=ON records them and has each process print its
// marks on standard error as it ends (bench/distributed_phases reads them); in any other build
// every mark compiles to nothing.
#pragma once

#ifndef BUCKET_SORT_PHASE_MARKS
#define BUCKET_SORT_PHASE_MARKS 0
#endif

namespace distributed {

inline constexpr bool phase_marks_recorded = BUCKET_SORT_PHASE_MARKS != 0;

// Records the real time at which phase ended on this process; phase is a string literal.
void record_phase_mark(const char* phase) noexcept;

// One line on standard error: "phase marks of process RANK:" and each phase's end in seconds
// since the epoch, in the order recorded.
void print_phase_marks(int rank) noexcept;

inline void mark_phase_end(const char* phase) noexcept {
  if constexpr (phase_marks_recorded) {
    record_phase_mark(phase);
  }
}

inline void print_phase_marks_if_recorded(int rank) noexcept {
  if constexpr (phase_marks_recorded) {
    print_phase_marks(rank);
  }
}

}  // namespace distributed
