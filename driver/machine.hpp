// What the programs read of the machine they run on: the caches by which the distribution plans
// its passes.
#pragma once

#include <cstddef>
#include <string_view>

namespace driver {

// The bytes of a core's second-level cache: what the C library says, else what the kernel says
// of the first processor's caches (/sys/devices/system/cpu/cpu0/cache), else
// sorting::fallback_cache_bytes.
[[nodiscard]] std::size_t second_level_cache_bytes() noexcept;

// The kernel's text for the size of a cache, such as "512K" or "1M", in bytes; 0 where it gives
// none.
[[nodiscard]] std::size_t bytes_of_cache_size(std::string_view text) noexcept;

}  // namespace driver
