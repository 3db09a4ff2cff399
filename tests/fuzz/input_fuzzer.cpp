// Fuzzes the program's two conversions against a second reading of their rules, written apart
// from the code it checks: the count of values from standard input (read to its end, and read
// from a stream whose last read fails instead) and the thread count from its argument.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/input.hpp"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a number's text: white space, an optional sign, then digits up to the first
// character that is not one.
struct number_text {
  bool negative = false;
  std::string_view digits;  // without leading zeros
  bool has_digits = false;
  bool reaches_end = false;  // no character ends the digits: the text ends among them
};

number_text split_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_blank(text[at])) {
    ++at;
  }
  number_text number;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    number.negative = text[at] == '-';
    ++at;
  }
  const std::size_t first_digit = at;
  while (at < text.size() && is_digit(text[at])) {
    ++at;
  }
  number.has_digits = at > first_digit;
  number.reaches_end = at == text.size();
  number.digits = text.substr(first_digit, at - first_digit);
  while (!number.digits.empty() && number.digits.front() == '0') {
    number.digits.remove_prefix(1);
  }
  return number;
}

// Whether the decimal digits (no leading zeros) stand for more than the decimal limit.
bool exceeds(std::string_view digits, std::string_view limit) {
  return digits.size() != limit.size() ? digits.size() > limit.size() : digits > limit;
}

// The count as its rules give it.
driver::count_reading documented_count(std::string_view text, bool last_read_fails) {
  const number_text number = split_number(text);
  if (number.reaches_end && last_read_fails) {
    return {.count = 0, .error = driver::count_error::read_failed, .read_errno = EIO};
  }
  if (!number.has_digits) {
    return {.count = 0, .error = driver::count_error::no_integer, .read_errno = 0};
  }
  if (number.digits.empty()) {
    return {};
  }
  if (number.negative) {
    return {.count = 0, .error = driver::count_error::negative, .read_errno = 0};
  }
  if (exceeds(number.digits, "2147483647")) {
    return {.count = 0, .error = driver::count_error::too_large, .read_errno = 0};
  }
  int count = 0;
  for (const char digit : number.digits) {
    count = count * 10 + (digit - '0');
  }
  return {.count = count, .error = driver::count_error::none, .read_errno = 0};
}

// The thread count as its rules give it: a number beyond a long is clamped to the long's limit,
// and the low 32 bits of the two's complement are kept.
int documented_thread_count(std::string_view text) {
  const number_text number = split_number(text.substr(0, text.find('\0')));
  if (number.negative ? exceeds(number.digits, "9223372036854775808")
                      : exceeds(number.digits, "9223372036854775807")) {
    return number.negative ? 0 : -1;  // the low 32 bits of LONG_MIN and LONG_MAX
  }
  std::uint32_t low_bits = 0;  // arithmetic modulo 2^32
  for (const char digit : number.digits) {
    low_bits = low_bits * 10U + static_cast<std::uint32_t>(digit - '0');
  }
  if (number.negative) {
    low_bits = 0U - low_bits;
  }
  return static_cast<int>(low_bits);
}

// A stream over a text whose last read gives the end, or fails with EIO.
struct text_stream {
  std::string_view rest;
  bool last_read_fails = false;
};

ssize_t read_text(void* cookie, char* buffer, std::size_t size) {
  auto& stream = *static_cast<text_stream*>(cookie);
  if (stream.rest.empty()) {
    if (stream.last_read_fails) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  const std::size_t length = std::min(size, stream.rest.size());
  std::memcpy(buffer, stream.rest.data(), length);
  stream.rest.remove_prefix(length);
  return static_cast<ssize_t>(length);
}

void check_count(std::string_view text, bool last_read_fails) {
  text_stream stream{.rest = text, .last_read_fails = last_read_fails};
  std::FILE* const input = fopencookie(&stream, "r", {.read = read_text});
  if (input == nullptr) {
    std::abort();
  }
  const driver::count_reading got = driver::read_count(input);
  std::fclose(input);
  const driver::count_reading expected = documented_count(text, last_read_fails);
  if (got.error != expected.error || got.count != expected.count ||
      (expected.error == driver::count_error::read_failed && got.read_errno != EIO)) {
    std::fprintf(stderr, "count: got error %d count %d errno %d, expected error %d count %d\n",
                 static_cast<int>(got.error), got.count, got.read_errno,
                 static_cast<int>(expected.error), expected.count);
    std::abort();
  }
}

void check_thread_count(std::string_view text) {
  const std::string argument(text);
  const int got = driver::parse_thread_count(argument.c_str());
  const int expected = documented_thread_count(text);
  if (got != expected) {
    std::fprintf(stderr, "thread count: got %d, expected %d\n", got, expected);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_count(text, false);
  check_count(text, true);
  check_thread_count(text);
  return 0;
}
