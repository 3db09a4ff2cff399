#include "driver/machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "sorting/buffered_pass.hpp"

namespace driver {
namespace {

// The text of the small file at path, at most text.size() - 1 chars, or empty.
std::string_view read_small_file(const char* path, std::span<char> text) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const ssize_t read = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  return read > 0 ? std::string_view(text.data(), static_cast<std::size_t>(read))
                  : std::string_view();
}

}  // namespace

std::size_t bytes_of_cache_size(std::string_view text) noexcept {
  constexpr std::size_t decimal = 10;
  std::size_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * decimal + static_cast<std::size_t>(text[i] - '0');
  }
  constexpr unsigned kibibyte_shift = 10;
  constexpr unsigned mebibyte_shift = 20;
  if (i < text.size() && text[i] == 'K') {
    return value << kibibyte_shift;
  }
  if (i < text.size() && text[i] == 'M') {
    return value << mebibyte_shift;
  }
  return value;
}

namespace {

// The second-level data or unified cache of the first processor, as the kernel describes it.
std::size_t cache_bytes_from_kernel() noexcept {
  // A processor describes a handful of caches: each level's data, instruction and unified ones.
  constexpr int most_caches = 8;
  for (int index = 0; index < most_caches; ++index) {
    std::array<char, 96> path{};
    std::array<char, 32> text{};
    const auto describe = [&](const char* what) {
      (void)std::snprintf(path.data(), path.size(), "/sys/devices/system/cpu/cpu0/cache/index%d/%s",
                          index, what);
      return read_small_file(path.data(), text);
    };
    if (!describe("level").starts_with("2")) {
      continue;
    }
    if (describe("type").starts_with("Instruction")) {
      continue;
    }
    return bytes_of_cache_size(describe("size"));
  }
  return 0;
}

}  // namespace

std::size_t second_level_cache_bytes() noexcept {
#ifdef _SC_LEVEL2_CACHE_SIZE
  if (const long bytes = ::sysconf(_SC_LEVEL2_CACHE_SIZE); bytes > 0) {
    return static_cast<std::size_t>(bytes);
  }
#endif
  const std::size_t from_kernel = cache_bytes_from_kernel();
  return from_kernel > 0 ? from_kernel : sorting::fallback_cache_bytes;
}

}  // namespace driver
