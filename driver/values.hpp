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

// Room for count values, uninitialised; null when it cannot be had. Large room comes as untouched
// pages, which cost resident memory only where they are written.
// Lists of a huge page or more lie on huge pages where the kernel allows it.
[[nodiscard]] sorting::int_buffer allocate_values(std::size_t count) noexcept;

// Fills [array.begin(), array.end()) in index order with rand() % array.size(). The generator is
// never seeded, so every run with the same count sorts the same values.
void generate_values(std::span<int> array) noexcept;

}  // namespace driver
