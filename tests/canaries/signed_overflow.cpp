// Canary of the UndefinedBehaviorSanitizer build: a signed addition past the largest int. The gate
// passes only when UndefinedBehaviorSanitizer reports it.
#include <climits>
#include <cstdio>

int main(int argc, char** /*argv*/) {
  const int largest = INT_MAX - argc + 1;  // known only when run, so not folded at compile time
  std::printf("%d\n", largest + argc);
}
