// A report's memory, allocated before any work, so that a failure to get it stops the job at once.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>

#include "distributed/agreement.hpp"
#include "driver/report.hpp"
#include "sorting/buffer.hpp"

namespace distributed {

// The block that a report fills and writes whole, and the memory of the lines that the team
// formats ahead of their writing.
struct report_buffers {
  sorting::char_buffer block{};
  std::size_t block_size = 0;
  sorting::char_buffer lines{};

  [[nodiscard]] std::span<char> block_span() const noexcept { return {block.get(), block_size}; }
  [[nodiscard]] std::span<char> lines_span() const noexcept {
    return {lines.get(), lines ? driver::parallel_report_capacity : 0};
  }
  // What could not be had, for the job's agreement.
  [[nodiscard]] shortage missing() const noexcept {
    return block && lines ? shortage{} : shortage{.what = "the report"};
  }
};

// The buffers of a report whose block has block_size chars.
[[nodiscard]] inline report_buffers allocate_report_buffers(std::size_t block_size) noexcept {
  return {.block = sorting::char_buffer(static_cast<char*>(std::malloc(block_size))),
          .block_size = block_size,
          .lines = sorting::char_buffer(
              static_cast<char*>(std::malloc(driver::parallel_report_capacity)))};
}

}  // namespace distributed
