#include "input.hpp"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace driver {
namespace {

constexpr int decimal_base = 10;

}  // namespace

int parse_thread_count(const char* text) noexcept {
  // Narrowing to int keeps the low 32 bits, so 2^32 + 2 gives 2 and LONG_MAX gives -1.
  return static_cast<int>(std::strtol(text, nullptr, decimal_base));
}

count_reading read_count(std::FILE* input) noexcept {
  int next = std::getc(input);
  while (next != EOF && std::isspace(next) != 0) {
    next = std::getc(input);
  }
  const bool negative = next == '-';
  if (next == '-' || next == '+') {
    next = std::getc(input);
  }
  if (next == EOF || std::isdigit(next) == 0) {
    return {.error = count_error::no_integer};
  }
  std::int64_t magnitude = 0;
  for (; next != EOF && std::isdigit(next) != 0; next = std::getc(input)) {
    magnitude = magnitude * decimal_base + (next - '0');
    if (magnitude > INT_MAX) {
      return {.error = negative ? count_error::negative : count_error::too_large};
    }
  }
  if (negative && magnitude != 0) {
    return {.error = count_error::negative};
  }
  return {.count = static_cast<int>(magnitude)};
}

}  // namespace driver
