// The parallel backend: every way the program runs work on several threads. The sorting steps and
// the drivers call these functions; nothing else knows how threads are made, and only this library
// uses the OpenMP runtime.
//
// Three ways to run work, for the phases before, in and after the sort:
//   run_parts         the linear phases before the sort (the generation and the distribution), on
//                     POSIX threads started for them and joined before it returns, so that the
//                     sort's team, started later, finds no threads ready and starts its own, all
//                     of it counted in the processor time that the run measures;
//   for_each_in_team  the sort: a team of the OpenMP runtime, the items spread over it by the
//                     static schedule;
//   run_in_team       the phases after the sort (the report), on the threads that the runtime
//                     keeps from the sort's team, so that the run never has more threads than that
//                     team.
// Unless the user set how the OpenMP runtime waits, its idle threads sleep: the backend asks for
// passive waiting as the program starts, before the runtime reads its settings.
//
// On request, the first two record when each of their pieces of work ran, on which thread and
// processor, into a timeline that the caller owns (see record_work_into).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorting {

// At most this many workers in a linear phase: a few dozen saturate the memory bus that every
// linear phase streams through.
inline constexpr int max_workers = 64;

// A worker's part of a linear phase is at least this many items: starting a thread costs far more
// processor time than an item's work, so a smaller part would spend more on the thread than it
// saves (docs/performance.md has the figures).
inline constexpr std::size_t items_per_worker = std::size_t{1} << 15;

// The processors the process may run on (its affinity mask as it started, before an OpenMP
// runtime bound its initial thread), at least 1.
[[nodiscard]] int processors_available() noexcept;

// The workers for a linear phase of items items in a run of thread_count threads:
// - 1 when thread_count is below 2, so that such a run stays on its initial thread;
// - otherwise the least of thread_count, the processors available, max_workers and one for each
//   items_per_worker items (at least 1).
[[nodiscard]] int workers_for(int thread_count, std::size_t items) noexcept;

// A caller's callable of (int part, int parts), reached through a pointer: the form in which the
// backend, compiled apart from its callers, takes their work. The templates below make it.
struct part_work {
  void (*call)(void* callable, int part, int parts) = nullptr;
  void* callable = nullptr;

  template <class Work>
  [[nodiscard]] static part_work of(Work& work) noexcept {
    return {.call = [](void* callable, int part,
                       int parts) { (*static_cast<Work*>(callable))(part, parts); },
            .callable = &work};
  }

  void operator()(int part, int parts) const { call(callable, part, parts); }
};

// Runs work(p, parts) for every p in [0, parts), parts clamped to [1, max_workers]:
// - part 0 on the calling thread;
// - the others on threads started for them and joined before it returns;
// - a part whose thread cannot be started on the calling thread, after its own part, so that the
//   work is done whatever the system grants.
void run_parts(int parts, part_work work) noexcept;

template <class Work>
void run_parts(int parts, Work& work) noexcept {
  run_parts(parts, part_work::of(work));
}

// The largest team the sorting asks the OpenMP runtime for. A process can start only about
// 32,000 threads under the kernel's default map count, and the runtime ends the process when a
// thread cannot be started; a larger thread count keeps its buckets, which the static schedule
// spreads over the team that exists. The build gives the number, which the manual pages and the
// tests take from the same place.
inline constexpr int max_team_size = BUCKET_SORT_LARGEST_TEAM;

// The team of a run of thread_count threads: the size that for_each_in_team asks the runtime
// for. The one place where the bound applies.
[[nodiscard]] constexpr int team_size_for(int thread_count) noexcept {
  return std::clamp(thread_count, 1, max_team_size);
}

enum class team_start_problem {
  none,
  stack_limit,    // the hard stack limit is below what starting the team needs
  address_space,  // no room to map what starting the team needs
};

struct team_start_check {
  team_start_problem problem = team_start_problem::none;
  std::size_t stack_needed = 0;  // bytes of stack the start needs, in all, on the calling thread
  std::size_t stack_limit = 0;   // the hard stack limit in bytes, for stack_limit
  int error = 0;                 // the errno of the failed mapping, for address_space
};

// Makes sure the calling thread, the initial one, can start a team of team_size threads:
// - raises the soft stack limit, within the hard one, when it is below what the start needs;
// - checks that the address space has room for the start's records;
// - grows the stack to hold them.
// GNU's OpenMP runtime keeps one start record per thread of a new team on the starting thread's
// stack, and a stack too small for them, or one that cannot grow for want of address space,
// crashes the start; this makes those crashes impossible. Call it right before for_each_in_team:
// what runs between must take no more than a few pages of memory, as the agreement of a job's
// processes on whether any team cannot start does.
[[nodiscard]] team_start_check make_room_for_team(int team_size) noexcept;

// The threads that the OpenMP runtime keeps from the last team, ready for the next region. A
// region of fewer threads would make the runtime end the rest, one by one, each handing its stack
// back to the system while the run is measured; a region as large keeps them, and those without
// work return at once. A run without a team keeps its initial thread alone.
struct kept_team {
  int size = 1;
};

// Called on the calling thread once every thread of its team has started, before any item is
// worked on: what fails after that is no failure to start the team.
using team_started_notice = void (*)() noexcept;

// Runs work(i, items) for every i in [0, items) on a team of team_size threads of the OpenMP
// runtime, team_size in [1, max_team_size] (team_size_for gives it), the items spread over the
// team by the static schedule, each on exactly one thread; calls team_started, unless it is null,
// once the team runs. Returns when every item is done, with the team that the runtime keeps.
[[nodiscard]] kept_team for_each_in_team(int team_size, int items, part_work work,
                                         team_started_notice team_started) noexcept;

template <class Work>
[[nodiscard]] kept_team for_each_in_team(int team_size, int items, Work& work,
                                         team_started_notice team_started) noexcept {
  return for_each_in_team(team_size, items, part_work::of(work), team_started);
}

// A region after the sort wakes every kept thread of the sort's team, which costs far more
// processor time than an item of the report (docs/performance.md has the figures): worth it only
// with this many items or more for each thread it wakes.
inline constexpr std::size_t items_per_woken_thread = std::size_t{1} << 14;

// The members for run_in_team over items items beside team: workers, or 1 where the region would
// cost more than it saves (see items_per_woken_thread).
[[nodiscard]] int team_members_for(kept_team team, int workers, std::size_t items) noexcept;

// Runs work(t, granted) on each thread t of a region of the OpenMP runtime of at most members
// threads (clamped to [1, max_workers]), the calling thread as thread 0; granted is how many
// threads work, which the runtime may make fewer than members. The region is as large as team, so
// that the runtime keeps its threads; those beyond the members return at once.
void run_in_team(kept_team team, int members, part_work work) noexcept;

template <class Work>
void run_in_team(kept_team team, int members, Work& work) noexcept {
  run_in_team(team, members, part_work::of(work));
}

// The calling thread's number in its team; 0 on the initial thread outside any region. The
// report's lines name the thread that writes them.
[[nodiscard]] int calling_thread_number() noexcept;

// One piece of work as it ran: a part of a linear phase, an item of the sort, or whatever a
// caller times with start_span and end_span.
struct work_span {
  std::int64_t start = 0;  // nanoseconds of the monotonic clock; 0 where nothing was recorded
  std::int64_t end = 0;
  int thread = 0;      // the part's number, or the thread's number in its team
  int processor = -1;  // the processor that the work ended on; -1 where the system cannot tell
  int size = 0;        // the values it worked on, where the one who records it knows them
};

// Where the spans of a run's work go, in memory that the caller owns. Each span has a place of
// its own, which only the thread that did the work writes, so that no thread waits for another to
// record, and no two write one cache line but where their places meet.
struct work_timeline {
  std::span<work_span> parts;  // each call of run_parts in turn, max_workers places for each
  std::size_t calls = 0;       // the calls of run_parts so far, counted by the calling thread
  std::span<work_span> items;  // item i of for_each_in_team at i
  int team_threads = 0;        // the threads that the runtime granted for_each_in_team's team
};

// Records the spans of every later call of run_parts and for_each_in_team into timeline, until
// it is called with null; the work beyond its places goes unrecorded. Call it on the thread that
// calls those, outside them. Without it nothing is recorded, at the cost of one test of a pointer
// a call, and one an item.
void record_work_into(work_timeline* timeline) noexcept;

// A span that starts now, of the calling thread, which is thread in its team (or a part).
[[nodiscard]] work_span start_span(int thread) noexcept;

// Ends span now, on the processor that the calling thread runs on.
void end_span(work_span& span) noexcept;

}  // namespace sorting
