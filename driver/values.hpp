// The values the program sorts.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>

#include "sorting/buffer.hpp"

namespace driver {

// The next value of the stream for a count of size values: rand() % size.
inline int next_value(int size) noexcept { return std::rand() % size; }

// Starts the stream over: the C standard defines srand(1) to give the sequence of a generator
// that was never seeded, so a second pass sees the same values in the same order.
inline void restart_values() noexcept { std::srand(1); }

// The pages that a list of values lies on.
enum class pages {
  // Huge pages where the list takes a huge page or more and the kernel allows it: the
  // distribution writes all over the result list, and with 4 KiB pages nearly every one of those
  // writes would miss the processor's cache of address translations.
  huge_where_allowed,
  // Plain pages, for lists that are written in order, or in one stretch per process or per bucket,
  // where huge pages save little, and a fresh huge page costs several times as much to fault in
  // as its plain pages.
  plain,
};

// Memory for count values, uninitialised, on the pages asked for; null when it cannot be had.
// Large lists come as untouched pages, which cost resident memory only where they are written.
[[nodiscard]] sorting::int_buffer allocate_values(std::size_t count,
                                                  pages kind = pages::huge_where_allowed) noexcept;

// Fills [array.begin(), array.end()) in index order with rand() % array.size(). The generator is
// never seeded, so every run with the same count sorts the same values.
void generate_values(std::span<int> array) noexcept;

}  // namespace driver
