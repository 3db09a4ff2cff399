// The threads of the linear phases of a run: the generation, the distribution and the report,
// whose cost grows with the count of values, each cut into parts that run side by side.
//
// Two ways to run the parts, for the two sides of the sort's team:
//   run_parts    on threads of its own, started for the parts and joined before it returns, so
//                that a team started later finds no threads ready and starts its own, all of
//                it counted in the processor time that the run measures;
//   run_in_team  on a team of the OpenMP runtime, which after the sort reuses the team's threads,
//                so that the run never has more threads than the sort's team.
#pragma once

#include <cstddef>

namespace sorting {

// At most this many workers in a linear phase: a few dozen saturate the memory bus that every
// linear phase streams through.
inline constexpr int max_workers = 64;

// A worker's share of a linear phase is at least this many items: starting a thread costs some
// tens of microseconds of processor time, and an item 1 to 5 ns of work, so a smaller share would
// spend more on the thread than it saves.
inline constexpr std::size_t items_per_worker = std::size_t{1} << 15;

// The processors the process may run on (its affinity mask), at least 1.
[[nodiscard]] int processors_available() noexcept;

// The workers for a linear phase of items items in a run of thread_count threads: 1 when
// thread_count is below 2, so that such a run stays on its initial thread; otherwise at most
// thread_count, the processors available, max_workers, and one for each items_per_worker items.
[[nodiscard]] int workers_for(int thread_count, std::size_t items) noexcept;

// One part of a phase: work(context, part, parts) does part part of parts.
using part_work = void (*)(void* context, int part, int parts);

// Runs work(context, p, parts) for every p in [0, parts), parts in [1, max_workers]: part 0 on
// the calling thread, the others on threads started for them and joined before it returns. A
// part whose thread cannot be started runs on the calling thread, after its own part, so the
// work is done whatever the system grants.
void run_parts(int parts, part_work work, void* context) noexcept;

// As run_parts, with work a callable of (int part, int parts).
template <class Work>
void run_parts(int parts, Work& work) noexcept {
  run_parts(
      parts,
      [](void* context, int part, int count) { (*static_cast<Work*>(context))(part, count); },
      &work);
}

// A region after the sort wakes every thread of the sort's team, about 40 us of processor time
// each on this project's machine, against about 4 ns for an item of the report: worth it only
// with this many items or more for each thread it wakes.
inline constexpr std::size_t items_per_woken_thread = std::size_t{1} << 14;

// The members for run_in_team over items items: workers, or 1 where the region would cost more
// than it saves (see items_per_woken_thread).
[[nodiscard]] int team_members_for(int workers, std::size_t items) noexcept;

// Runs work(context, t, granted) on each thread t of a team of the OpenMP runtime of at most
// members threads, the calling thread as thread 0; granted is the team's size, which the runtime
// may make smaller than members. Use it after the sort's team has run, whose threads it reuses:
// the region is as large as that team, and its threads beyond the members return at once.
void run_in_team(int members, part_work work, void* context);

// The calling thread's number in its team; 0 on the initial thread outside any parallel region.
// The report's lines name the thread that writes them.
[[nodiscard]] int calling_thread_number() noexcept;

}  // namespace sorting
