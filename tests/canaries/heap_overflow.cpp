// Canary of the AddressSanitizer build: a read one past the end of a heap buffer. The gate passes
// only when AddressSanitizer reports it.
#include <cstddef>
#include <cstdio>
#include <memory>

int main(int argc, char** /*argv*/) {
  const int size = argc;  // known only when run, so the read below is not optimised away
  const auto values = std::make_unique<int[]>(static_cast<std::size_t>(size));
  std::printf("%d\n", values[static_cast<std::size_t>(size)]);
}
