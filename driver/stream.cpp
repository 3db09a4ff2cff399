/*
 * Fills a slice of the generated stream by replaying it from its start.
 */
#include "stream.hpp"

#include <cstdint>
#include <span>

#include "values.hpp"

namespace driver {

void generate_values_from(std::span<int> values, std::int64_t first, int size) noexcept {
  restart_values();
  // With first = 3, indices 0 to 2 are drawn and dropped.
  for (std::int64_t skipped = 0; skipped < first; ++skipped) {
    (void)next_value(size);
  }
  for (int& value : values) {
    value = next_value(size);
  }
}

}  // namespace driver
