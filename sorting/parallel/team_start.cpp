#include "sorting/parallel/backend.hpp"

#include <alloca.h>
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

// The runtime's frames on the way into the region and through starting a thread (about 2 KiB),
// and through the text it writes as it gives up: unbuffered standard error formats through an 8 KiB
// buffer on the stack, at a moment when the threads' stacks may have taken all address space.
constexpr std::size_t start_frame_bytes = std::size_t{16} << 10;

// When the soft stack limit must be raised it is raised to at least this, the usual default,
// so that a start that needs a little more than the records above still fits.
constexpr std::size_t raised_stack_bytes = std::size_t{8} << 20;

constexpr std::size_t page_bytes = 4096;

// The stack the calling thread uses now: from the top of the initial thread's stack, where the
// kernel put the program's file name last, down to this frame. 0 when the name is not known.
std::size_t stack_in_use() noexcept {
  // The auxiliary vector holds the name's address as a number.
  const auto* const file_name =
      reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (file_name == nullptr) {
    return 0;
  }
  const char here = 0;
  const auto top =
      reinterpret_cast<std::uintptr_t>(file_name + std::strlen(file_name)) + page_bytes;
  const auto frame = reinterpret_cast<std::uintptr_t>(&here);
  return top > frame ? top - frame : 0;
}

// Maps bytes of the calling thread's stack below this frame by writing a byte of each page, from
// the top down. A stack keeps the pages it has grown to, so what runs on it later needs no more
// address space; the runtime writes most of those pages anyway, with its start records.
[[gnu::noinline]] void grow_stack(std::size_t bytes) noexcept {
  auto* const pages = static_cast<volatile unsigned char*>(alloca(bytes));
  for (std::size_t above = bytes; above > 0; above -= std::min(above, page_bytes)) {
    pages[above - 1] = 0;
  }
}

}  // namespace

team_start_check make_room_for_team(int team_size) noexcept {
  const auto threads = static_cast<std::size_t>(std::max(team_size, 1));
  const std::size_t stack_growth = threads * start_record_bytes + start_frame_bytes;
  team_start_check check;
  check.stack_needed = stack_in_use() + stack_growth;

  rlimit stack{};
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur < check.stack_needed) {
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < check.stack_needed) {
      check.problem = team_start_problem::stack_limit;
      check.stack_limit = stack.rlim_max;
      return check;
    }
    stack.rlim_cur = std::max(check.stack_needed, raised_stack_bytes);
    if (stack.rlim_max != RLIM_INFINITY) {
      stack.rlim_cur = std::min(stack.rlim_cur, stack.rlim_max);
    }
    // Raising a soft limit within the hard one cannot fail.
    (void)setrlimit(RLIMIT_STACK, &stack);
  }

  // A stack that cannot grow for want of address space ends the process, so the room for the
  // growth and for the team's record is first mapped as a trial, which fails instead.
  const std::size_t trial_bytes = stack_growth + threads * team_record_bytes;
  void* const trial =
      mmap(nullptr, trial_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (trial == MAP_FAILED) {  // NOLINT(performance-no-int-to-ptr)
    check.problem = team_start_problem::address_space;
    check.error = errno;
    return check;
  }
  (void)munmap(trial, trial_bytes);
  grow_stack(stack_growth);
  return check;
}

}  // namespace sorting
