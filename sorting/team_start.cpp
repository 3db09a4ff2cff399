#include "team_start.hpp"

#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorting {
namespace {

// Bytes per thread of the start records on the starting thread's stack, as measured for GCC 12's
// runtime: each further thread needs 128 more bytes of stack limit. The bound is kept tight so
// that no team that fits is refused.
constexpr std::size_t start_record_bytes = 128;

// Bytes per thread of the team's record on the heap: about 224 in GCC 12's runtime.
constexpr std::size_t team_record_bytes = 256;

// The runtime's frames on the way into the region and through starting a thread: about 2 KiB.
constexpr std::size_t start_frame_bytes = std::size_t{8} << 10;

// When the soft stack limit must be raised it is raised to at least this, the usual default,
// so that a start that needs a little more than the records above still fits.
constexpr std::size_t raised_stack_bytes = std::size_t{8} << 20;

constexpr std::size_t page_bytes = 4096;

// The stack the calling thread uses now: from the top of the initial thread's stack, where the
// kernel put the program's file name last, down to this frame. 0 when the name is not known.
std::size_t stack_in_use() noexcept {
  const auto* const file_name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (file_name == nullptr) {
    return 0;
  }
  const char here = 0;
  const auto top = reinterpret_cast<std::uintptr_t>(file_name + std::strlen(file_name)) + page_bytes;
  const auto frame = reinterpret_cast<std::uintptr_t>(&here);
  return top > frame ? top - frame : 0;
}

}  // namespace

team_start_room make_room_for_team(int team_size) noexcept {
  const auto threads = static_cast<std::size_t>(std::max(team_size, 1));
  team_start_room room;
  room.stack_needed = stack_in_use() + threads * start_record_bytes + start_frame_bytes;

  rlimit stack{};
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur < room.stack_needed) {
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < room.stack_needed) {
      room.problem = team_start_problem::stack_limit;
      room.stack_limit = stack.rlim_max;
      return room;
    }
    stack.rlim_cur = std::max(room.stack_needed, raised_stack_bytes);
    if (stack.rlim_max != RLIM_INFINITY) {
      stack.rlim_cur = std::min(stack.rlim_cur, stack.rlim_max);
    }
    // Raising a soft limit within the hard one cannot fail.
    (void)setrlimit(RLIMIT_STACK, &stack);
  }

  // The stack grows into the address space as the records are written, after the team's record
  // has been allocated; a mapping of both sizes shows that the limit on the address space leaves
  // room for them.
  const std::size_t records = threads * (start_record_bytes + team_record_bytes) + start_frame_bytes;
  void* const trial = mmap(nullptr, records, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (trial == MAP_FAILED) {  // NOLINT(performance-no-int-to-ptr)
    room.problem = team_start_problem::address_space;
    room.error = errno;
    return room;
  }
  (void)munmap(trial, records);
  return room;
}

}  // namespace sorting
