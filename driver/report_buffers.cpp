/*
 * Gets the report's memory from malloc, uninitialised, and leaves the check for failure to the
 * caller.
 */
#include "driver/report_buffers.hpp"

#include <cstddef>
#include <cstdlib>

#include "driver/report.hpp"
#include "sorting/buffer.hpp"

namespace driver {

report_buffers allocate_report_buffers(std::size_t block_size, bool with_parallel_lines) noexcept {
  // Size 0 lets complete() accept null lines that nobody asked for; after a failed malloc the size
  // stays nonzero, so complete() is false.
  const std::size_t lines_size = with_parallel_lines ? parallel_report_capacity : 0;
  return {.block = sorting::char_buffer(static_cast<char*>(std::malloc(block_size))),
          .block_size = block_size,
          .lines = sorting::char_buffer(
              static_cast<char*>(lines_size > 0 ? std::malloc(lines_size) : nullptr)),
          .lines_size = lines_size};
}

}  // namespace driver
