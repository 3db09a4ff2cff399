// The size of the sort's thread team, and room for starting it, made before the region that
// starts it.
//
// GNU's OpenMP runtime keeps one start record per thread of a new team on the starting thread's
// stack, and one per thread in the team's record on the heap. A stack limit too small for those
// records crashes the start, and so does a stack that cannot grow for want of address space,
// also later, when the threads' stacks have taken what there was and the runtime formats its
// message on the stack. A runtime that cannot get the team's record or start a thread ends the
// process itself, which the caller can put in its own words. The crashes are made impossible
// here: the soft stack limit is raised within the hard one, the address space is checked for
// room, and the stack is grown in advance.
#pragma once

#include <algorithm>
#include <cstddef>

namespace sorting {

// The largest team the sorting asks the OpenMP runtime for. A process can start only about
// 32,000 threads under the kernel's default map count, and the runtime ends the process when a
// thread cannot be started; a larger thread count keeps its buckets, which the static schedule
// spreads over the team that exists.
inline constexpr int max_team_size = 4096;

// The number of threads sort_buckets_in_team asks the runtime for.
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

// Makes sure the calling thread, the initial one, can start a team of team_size threads: raises
// the soft stack limit (within the hard one) when it is below what the start needs, checks that
// the address space has room for the start's records, and grows the stack to hold them. Call it
// right before the region: what runs between must take no more than a few pages of memory, as
// the word of a job's processes on whether any team cannot start does.
[[nodiscard]] team_start_check make_room_for_team(int team_size) noexcept;

}  // namespace sorting
