// The report's memory, which both programs allocate before any work, so that a run that cannot
// have it stops before anything is timed or written.
#pragma once

#include <cstddef>
#include <span>

#include "sorting/buffer.hpp"

namespace driver {

// The block is filled up to its end and written whole. 16 KiB takes about 600 lines a write,
// which makes the writes' cost vanish, and keeps the block too small to show in resident memory.
inline constexpr std::size_t report_block_size = std::size_t{16} << 10;

// The block that a report fills and writes whole, and the memory of the lines that the team
// formats ahead of their writing (driver::parallel_report_capacity chars), where it is wanted.
struct report_buffers {
  sorting::char_buffer block{};
  std::size_t block_size = 0;
  sorting::char_buffer lines{};
  std::size_t lines_size = 0;

  [[nodiscard]] std::span<char> block_span() const noexcept { return {block.get(), block_size}; }
  [[nodiscard]] std::span<char> lines_span() const noexcept { return {lines.get(), lines_size}; }
  // Whether everything asked for was had.
  [[nodiscard]] bool complete() const noexcept { return block && (lines || lines_size == 0); }
};

// A block of block_size chars, and with_parallel_lines the memory of the lines that a team
// formats. Whatever cannot be had is null; see complete.
[[nodiscard]] report_buffers allocate_report_buffers(std::size_t block_size,
                                                     bool with_parallel_lines) noexcept;

}  // namespace driver
