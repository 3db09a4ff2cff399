#include "sorting/parallel/backend.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "sorting/parallel/recording.hpp"

namespace sorting {
namespace {

// The processors that the process was given as it started, and whether they could be read. An
// OpenMP runtime told to bind its threads (OMP_PROC_BIND) binds the initial thread to one place
// in its own start-up, and a thread that the initial thread starts inherits that one place: the
// linear phases run on what the process was given instead, as without the binding, which is for
// the team.
cpu_set_t given_processors;           // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
bool given_processors_known = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Runs among the program's start-up, before the runtime's own (see team.cpp), on the initial
// thread alone.
[[gnu::constructor(101)]] void remember_given_processors() noexcept {
  CPU_ZERO(&given_processors);
  given_processors_known = sched_getaffinity(0, sizeof given_processors, &given_processors) == 0;
}

// A part's thread needs little stack: the deepest phase, the generation, keeps a batch of 8 KiB
// of words there. A small stack takes little address space, which a run may be short of.
constexpr std::size_t part_stack_bytes = std::size_t{1} << 20;

// What a started thread runs: part part of parts, recorded into span unless it is null.
struct part_call {
  part_work work{};
  int part = 0;
  int parts = 0;
  work_span* span = nullptr;
};

void run_recorded(const part_call& call) noexcept {
  if (call.span == nullptr) {
    call.work(call.part, call.parts);
    return;
  }
  work_span span = start_span(call.part);
  call.work(call.part, call.parts);
  end_span(span);
  *call.span = span;
}

void* run_part(void* call) noexcept {
  run_recorded(*static_cast<const part_call*>(call));
  return nullptr;
}

// While a linear phase runs, the calling thread may run on every processor that the process was
// given, so that the threads it starts are placed on all of them as they start (a thread allowed
// them only after its start would wait for a turn on its starter's processor); its own processors
// come back at the end.
struct on_given_processors {
  cpu_set_t own{};
  bool widened = false;

  on_given_processors() noexcept {
    widened = given_processors_known && sched_getaffinity(0, sizeof own, &own) == 0 &&
              !CPU_EQUAL(&own, &given_processors) &&
              sched_setaffinity(0, sizeof given_processors, &given_processors) == 0;
  }
  on_given_processors(const on_given_processors&) = delete;
  on_given_processors& operator=(const on_given_processors&) = delete;
  ~on_given_processors() {
    if (widened) {
      (void)sched_setaffinity(0, sizeof own, &own);
    }
  }
};

// The places of this call's parts in the timeline being recorded, if any, with room for them.
std::span<work_span> places_of_call(int parts) noexcept {
  work_timeline* const timeline = recorded_timeline();
  if (timeline == nullptr || timeline->parts.size() / max_workers <= timeline->calls) {
    return {};
  }
  const std::size_t first = timeline->calls++ * max_workers;
  return timeline->parts.subspan(first, static_cast<std::size_t>(parts));
}

}  // namespace

int processors_available() noexcept {
  if (given_processors_known) {
    return std::max(CPU_COUNT(&given_processors), 1);
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
    return 1;
  }
  return std::max(CPU_COUNT(&mask), 1);
}

int workers_for(int thread_count, std::size_t items) noexcept {
  if (thread_count < 2) {
    return 1;
  }
  const std::size_t by_items = std::max<std::size_t>(items / items_per_worker, 1);
  const int bound = std::min({thread_count, processors_available(), max_workers});
  return static_cast<int>(std::min<std::size_t>(by_items, static_cast<std::size_t>(bound)));
}

void run_parts(int parts, part_work work) noexcept {
  parts = std::clamp(parts, 1, max_workers);
  const on_given_processors widened;
  const std::span<work_span> places = places_of_call(parts);
  std::array<part_call, max_workers> calls{};
  for (int p = 0; p < parts; ++p) {
    const auto at = static_cast<std::size_t>(p);
    calls[at] = {
        .work = work, .part = p, .parts = parts, .span = places.empty() ? nullptr : &places[at]};
  }
  std::array<pthread_t, max_workers> threads{};
  std::array<bool, max_workers> started{};
  pthread_attr_t attributes;
  const bool attributes_made = pthread_attr_init(&attributes) == 0;
  if (attributes_made) {
    (void)pthread_attr_setstacksize(&attributes, part_stack_bytes);
  }
  for (int p = 1; p < parts; ++p) {
    const auto at = static_cast<std::size_t>(p);
    started[at] = pthread_create(&threads[at], attributes_made ? &attributes : nullptr, run_part,
                                 &calls[at]) == 0;
  }
  if (attributes_made) {
    (void)pthread_attr_destroy(&attributes);
  }
  run_recorded(calls[0]);
  for (int p = 1; p < parts; ++p) {
    const auto at = static_cast<std::size_t>(p);
    if (started[at]) {
      (void)pthread_join(threads[at], nullptr);
    } else {
      run_recorded(calls[at]);
    }
  }
}

}  // namespace sorting
