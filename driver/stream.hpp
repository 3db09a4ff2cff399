// The values the program generates, from any index of the stream on.
#pragma once

#include <cstdint>
#include <span>

namespace driver {

// Fills [values.begin(), values.end()) with the values at the indices [first, first +
// values.size()) of the stream that generate_values gives for a count of size: rand() % size,
// drawn after srand(1), which the C standard defines to give the sequence of a generator that
// was never seeded. Requires first >= 0 and first + values.size() <= size. Draws from the C
// library's generator, whose state it leaves changed.
void generate_values_from(std::span<int> values, std::int64_t first, int size) noexcept;

}  // namespace driver
