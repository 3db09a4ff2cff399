#include <sched.h>

#include <cstdint>
#include <ctime>

#include "sorting/parallel/backend.hpp"
#include "sorting/parallel/recording.hpp"

namespace sorting {
namespace {

// Set and read on the thread that starts the work, between the calls that run it; the threads
// that run the work see it through the start of their call.
work_timeline* timeline_in_use =
    nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::int64_t monotonic_nanoseconds() noexcept {
  constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

}  // namespace

void record_work_into(work_timeline* timeline) noexcept { timeline_in_use = timeline; }

work_timeline* recorded_timeline() noexcept { return timeline_in_use; }

work_span start_span(int thread) noexcept {
  return {.start = monotonic_nanoseconds(), .end = 0, .thread = thread};
}

void end_span(work_span& span) noexcept {
  span.end = monotonic_nanoseconds();
  span.processor = sched_getcpu();
}

}  // namespace sorting
