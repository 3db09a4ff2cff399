// Loaded ahead of the C library (LD_PRELOAD), this stands in for a part of it that the programs'
// stream relies on, so that the tests see the programs fall back to replaying rand() and still
// print the values of the rand() they run with:
//   rand_shim_no_state       initstate_r fails, so the generator's state cannot be read;
//   rand_shim_other_library  rand and srand are the C standard's sample generator, a generator
//                            of another shape than the model's.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#ifdef RAND_SHIM_OTHER_LIBRARY

namespace {
unsigned long next = 1;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): rand's own
}  // namespace

extern "C" int rand() noexcept {
  next = next * 1103515245UL + 12345UL;
  return static_cast<int>((next / 65536UL) % 32768UL);
}

extern "C" void srand(unsigned int seed) noexcept { next = seed; }

#else

extern "C" int initstate_r(unsigned int /*seed*/, char* /*state*/, std::size_t /*length*/,
                           random_data* /*generator*/) noexcept {
  errno = EINVAL;
  return -1;
}

#endif
