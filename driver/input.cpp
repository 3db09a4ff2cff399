#include "driver/input.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace driver {
namespace {

constexpr int decimal_base = 10;

}  // namespace

int parse_thread_count(const char* text) noexcept {
  // Narrowing to int keeps the low 32 bits, so 2^32 + 2 gives 2 and 2^63 - 1 gives -1. A long
  // long has 64 bits on every processor, where a long has 32 on some, which would clamp 2^32 + 2.
  return static_cast<int>(std::strtoll(text, nullptr, decimal_base));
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
  bool has_digits = false;
  // Held at INT_MAX + 1 once past it, which tells every count too large for an int.
  std::int64_t magnitude = 0;
  for (; next != EOF && std::isdigit(next) != 0; next = std::getc(input)) {
    has_digits = true;
    magnitude =
        std::min<std::int64_t>(magnitude * decimal_base + (next - '0'), std::int64_t{INT_MAX} + 1);
  }
  // getc gives EOF both at the end and on a failed read, which leaves the stream's error set
  // and errno as the read left it.
  if (next == EOF && std::ferror(input) != 0) {
    const int read_errno = errno;
    return {.error = count_error::read_failed, .read_errno = read_errno != 0 ? read_errno : EIO};
  }
  if (!has_digits) {
    return {.error = count_error::no_integer};
  }
  if (negative && magnitude != 0) {
    return {.error = count_error::negative};
  }
  if (magnitude > INT_MAX) {
    return {.error = count_error::too_large};
  }
  return {.count = static_cast<int>(magnitude)};
}

}  // namespace driver
