// The values the program sorts.
#pragma once

#include <span>

namespace driver {

// Fills [array.begin(), array.end()) in index order with rand() % array.size(). The generator is
// never seeded, so every run with the same count sorts the same values.
void generate_values(std::span<int> array) noexcept;

}  // namespace driver
