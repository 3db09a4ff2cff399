// The sanitizers that a test build carries, as the tests built with the program's flags see them:
// GCC says so by macros, clang by __has_feature.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define BUCKET_SORT_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BUCKET_SORT_THREAD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BUCKET_SORT_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUCKET_SORT_ADDRESS_SANITIZED 1
#endif
#endif

namespace test_build {

#ifdef BUCKET_SORT_THREAD_SANITIZED
inline constexpr bool thread_sanitized = true;
#else
inline constexpr bool thread_sanitized = false;
#endif
#ifdef BUCKET_SORT_ADDRESS_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = thread_sanitized;
#endif

}  // namespace test_build
