#include "values.hpp"

#include <cstdlib>
#include <span>

namespace driver {

void generate_values(std::span<int> array) noexcept {
  const auto size = static_cast<int>(array.size());
  for (int& value : array) {
    value = std::rand() % size;
  }
}

}  // namespace driver
