// Owned memory from the C allocator, which both programs' lists and buffers come from.
#pragma once

#include <cstdlib>
#include <memory>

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

}  // namespace sorting
