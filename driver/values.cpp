/*
 * Allocates the lists of ints and fills them from the shared rand stream, whose position carries
 * over from one call to the next.
 */
#include "driver/values.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <span>

namespace driver {
namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

}  // namespace

sorting::int_buffer allocate_values(std::size_t count, pages kind) noexcept {
  // A count of 0 still asks for one int, since malloc(0) may return null, which would read as
  // failure.
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(int);
  if (kind == pages::plain || bytes < huge_page_bytes) {
    return sorting::int_buffer(static_cast<int*>(std::malloc(bytes)));
  }
  // Whole huge pages, as aligned_alloc wants a multiple of the alignment: 600000 ints, 2400000
  // bytes, become 4194304.
  const std::size_t rounded_bytes =
      (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  void* const values = std::aligned_alloc(huge_page_bytes, rounded_bytes);
  if (values != nullptr) {
    // Only a hint: where the kernel grants no huge pages the run is the same, only slower.
    (void)madvise(values, rounded_bytes, MADV_HUGEPAGE);
  }
  return sorting::int_buffer(static_cast<int*>(values));
}

void generate_values(std::span<int> array) noexcept {
  // An empty array gives size 0, but the loop then never divides by it.
  const auto size = static_cast<int>(array.size());
  for (int& value : array) {
    value = next_value(size);
  }
}

}  // namespace driver
