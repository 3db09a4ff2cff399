#include "driver/timeline.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "driver/output.hpp"
#include "driver/phase_times.hpp"
#include "driver/report.hpp"
#include "driver/timing.hpp"
#include "sorting/buffer.hpp"
#include "sorting/parallel/backend.hpp"

namespace driver {
namespace {

span_buffer allocate_spans(std::size_t count) noexcept {
  return span_buffer(static_cast<sorting::work_span*>(
      sorting::checked_size(count, sizeof(sorting::work_span))
          ? std::calloc(std::max<std::size_t>(count, 1), sizeof(sorting::work_span))
          : nullptr));
}

// The monotonic clock's reading now, as the backend's spans read it.
std::int64_t now() noexcept {
  sorting::work_span reading = sorting::start_span(0);
  return reading.start;
}

// Ends the phase that the run is in, if any, at the reading at.
void end_current(run_timeline& timeline, std::int64_t at) noexcept {
  if (timeline.current) {
    timeline_phase& phase = timeline.phases[static_cast<std::size_t>(*timeline.current)];
    phase.end = at;
    phase.end_call = timeline.work.calls;
  }
}

// The lines go out a block at a time.
constexpr std::size_t block_bytes = std::size_t{1} << 16;
// Room for any one line: a name and at most seven numbers of 20 characters or fewer.
constexpr std::size_t longest_line = 256;

// The lines of a timeline, gathered into a block and written a block at a time; the first write
// that fails keeps its errno and drops the rest.
struct timeline_text {
  int fd = -1;
  std::array<char, block_bytes> block{};
  std::size_t used = 0;
  int error = 0;

  void flush() noexcept {
    if (error == 0 && used > 0) {
      error = write_all(fd, std::string_view(block.data(), used));
    }
    used = 0;
  }

  template <class... Numbers>
  void line(const char* format, Numbers... numbers) noexcept {
    if (block.size() - used < longest_line) {
      flush();
    }
    const int written = std::snprintf(block.data() + used, longest_line, format, numbers...);
    used += static_cast<std::size_t>(std::clamp(written, 0, static_cast<int>(longest_line) - 1));
  }
};

// Seconds since origin, for the lines.
double seconds_since(std::int64_t origin, std::int64_t at) noexcept {
  return static_cast<double>(at - origin) / static_cast<double>(nanoseconds_per_second);
}

// The line of span, item number of the kind name, with its count of values where it has one.
void span_line(timeline_text& text, const char* name, std::size_t number,
               const sorting::work_span& span, std::int64_t origin,
               std::optional<int> values) noexcept {
  if (values) {
    text.line("%s %zu thread %d cpu %d values %d start %.9f end %.9f\n", name, number, span.thread,
              span.processor, *values, seconds_since(origin, span.start),
              seconds_since(origin, span.end));
  } else {
    text.line("%s %zu thread %d cpu %d start %.9f end %.9f\n", name, number, span.thread,
              span.processor, seconds_since(origin, span.start), seconds_since(origin, span.end));
  }
}

// A span that the work reached: the others stand as allocated, all zero.
bool recorded(const sorting::work_span& span) noexcept { return span.end != 0; }

}  // namespace

int open_timeline(run_timeline& timeline) noexcept {
  // One run's timeline: made anew.
  const record_file file = open_record_file(timeline_variable, O_TRUNC);
  timeline.path = file.path;
  timeline.fd = file.fd;
  return file.error;
}

bool allocate_timeline(run_timeline& timeline, std::size_t buckets, std::size_t count) noexcept {
  if (timeline.path == nullptr) {
    return true;
  }
  const std::size_t part_places = most_recorded_calls * sorting::max_workers;
  timeline.chunk_count = most_report_chunks(count);
  timeline.parts = allocate_spans(part_places);
  timeline.items = allocate_spans(buckets);
  timeline.chunks = allocate_spans(timeline.chunk_count);
  if (!timeline.parts || !timeline.items || !timeline.chunks) {
    return false;
  }
  timeline.work = {.parts = {timeline.parts.get(), part_places},
                   .calls = 0,
                   .items = {timeline.items.get(), buckets}};
  return true;
}

void enter_timeline_phase(run_timeline& timeline, timed_phase phase) noexcept {
  if (timeline.path == nullptr) {
    return;
  }
  const std::int64_t at = now();
  if (!timeline.current) {
    sorting::record_work_into(&timeline.work);
  }
  end_current(timeline, at);
  timeline.current = phase;
  timeline.phases[static_cast<std::size_t>(phase)] = {
      .start = at, .end = at, .first_call = timeline.work.calls, .end_call = timeline.work.calls};
}

void leave_timeline(run_timeline& timeline) noexcept {
  if (timeline.path == nullptr) {
    return;
  }
  end_current(timeline, now());
  timeline.current.reset();
  sorting::record_work_into(nullptr);
}

std::span<sorting::work_span> report_chunk_spans(const run_timeline& timeline) noexcept {
  return timeline.path == nullptr ? std::span<sorting::work_span>()
                                  : std::span(timeline.chunks.get(), timeline.chunk_count);
}

int write_timeline(const run_timeline& timeline, const timeline_heading& heading,
                   std::span<const int> bucket_start) noexcept {
  if (timeline.path == nullptr) {
    return 0;
  }
  timeline_text text{.fd = timeline.fd};
  text.line("timeline of bucket_sort: values %d threads %d team %d workers %d processors %d\n",
            heading.size, heading.thread_count, timeline.work.team_threads, heading.workers,
            sorting::processors_available());
  const std::int64_t origin =
      timeline.phases[static_cast<std::size_t>(bucket_sort_phases[0])].start;
  for (const timed_phase phase : bucket_sort_phases) {
    const timeline_phase& marks = timeline.phases[static_cast<std::size_t>(phase)];
    text.line("phase %s %.9f %.9f\n", phase_names[static_cast<std::size_t>(phase)],
              seconds_since(origin, marks.start), seconds_since(origin, marks.end));
  }
  // The parts of each call of run_parts, under the name of the phase that made it.
  for (const timed_phase phase : {timed_phase::generation, timed_phase::distribution}) {
    const timeline_phase& marks = timeline.phases[static_cast<std::size_t>(phase)];
    for (std::size_t call = marks.first_call; call < marks.end_call; ++call) {
      const auto parts =
          timeline.work.parts.subspan(call * sorting::max_workers, sorting::max_workers);
      for (std::size_t part = 0; part < parts.size(); ++part) {
        if (recorded(parts[part])) {
          span_line(text, phase_names[static_cast<std::size_t>(phase)], part, parts[part], origin,
                    std::nullopt);
        }
      }
    }
  }
  const std::size_t buckets =
      std::min(bucket_start.empty() ? 0 : bucket_start.size() - 1, timeline.work.items.size());
  for (std::size_t b = 0; b < buckets; ++b) {
    if (recorded(timeline.work.items[b])) {
      span_line(text, "bucket", b, timeline.work.items[b], origin,
                bucket_start[b + 1] - bucket_start[b]);
    }
  }
  const std::span<const sorting::work_span> chunks = report_chunk_spans(timeline);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (recorded(chunks[c])) {
      span_line(text, "report", c, chunks[c], origin, chunks[c].size);
    }
  }
  text.flush();
  return text.error;
}

}  // namespace driver
