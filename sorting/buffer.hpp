// Owned memory from the C allocator, which both programs' lists and buffers come from, and the one
// way their sizes are computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace sorting {

// Releases memory taken with std::malloc or std::calloc.
struct free_deleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// An owned array of ints from the C allocator: large arrays come straight from the kernel as
// untouched pages, so what is never written costs no resident memory.
using int_buffer = std::unique_ptr<int[], free_deleter>;  // NOLINT(modernize-avoid-c-arrays)

// An owned array of chars from the C allocator, for text.
using char_buffer = std::unique_ptr<char[], free_deleter>;  // NOLINT(modernize-avoid-c-arrays)

// The largest object there can be: the difference of two pointers into a larger one overflows,
// and glibc's allocator refuses more.
inline constexpr std::size_t largest_object_bytes = PTRDIFF_MAX;

// count * each + extra, or nothing where that wraps or exceeds bound: every size of a buffer is
// computed so before it is asked for, so that a count too large for the address space is memory
// that cannot be had, never a product that wraps around to a small buffer. A test on a 64-bit
// machine gives a 32-bit machine's bound.
[[nodiscard]] constexpr std::optional<std::size_t> checked_size(
    std::size_t count, std::size_t each, std::size_t extra = 0,
    std::size_t bound = largest_object_bytes) noexcept {
  std::size_t size = 0;
  if (__builtin_mul_overflow(count, each, &size) || __builtin_add_overflow(size, extra, &size) ||
      size > bound) {
    return std::nullopt;
  }
  return size;
}

// count ints from the C allocator, all zero; null when they cannot be had, and when their bytes
// exceed bound. calloc hands out fresh pages already zero, so a large table is touched only where
// it is written.
[[nodiscard]] inline int_buffer allocate_zeroed_ints(
    std::size_t count, std::size_t bound = largest_object_bytes) noexcept {
  return int_buffer(static_cast<int*>(
      checked_size(count, sizeof(int), 0, bound) ? std::calloc(count, sizeof(int)) : nullptr));
}

}  // namespace sorting
