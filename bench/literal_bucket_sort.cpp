// The reference that the benchmarks measure the program against: the same run, step for step, done
// the plain way, with an insertion sort by neighbour swaps and one printf per report line. It is
// built for measurement only and keeps none of the program's input checks.
#include <omp.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "neighbour_swap_sort.hpp"

// One procedure from input to report, as the plain program has it.
int main(int /*argc*/, char** argv) {  // NOLINT(readability-function-cognitive-complexity)
  const int thread_count = static_cast<int>(std::strtol(argv[1], nullptr, 10));
  int size = 0;
  if (std::scanf("%d", &size) != 1 || size < 0) {
    return 1;
  }
  auto* array = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(size)));
  auto* res = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(size)));
  const int bucket_count = thread_count > 1 ? thread_count - 1 : 0;
  auto** bucket =
      static_cast<int**>(std::malloc(sizeof(int*) * static_cast<std::size_t>(bucket_count)));
  for (int b = 0; b < bucket_count; ++b) {
    bucket[b] = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(size)));
  }
  for (int i = 0; i < size; ++i) {
    array[i] = std::rand() % size;
  }

  const std::clock_t start_time = std::clock();
  if (thread_count > 1) {
    int min = size > 0 ? array[0] : 0;
    int max = min;
    for (int i = 1; i < size; ++i) {
      if (array[i] < min) {
        min = array[i];
      }
      if (array[i] > max) {
        max = array[i];
      }
    }
    auto* bucketsize =
        static_cast<int*>(std::calloc(static_cast<std::size_t>(bucket_count), sizeof(int)));
    const int interval = (max - min + 1 + bucket_count - 1) / bucket_count;
    for (int i = 0; i < size; ++i) {
      const int index = (array[i] - min) / interval;
      bucketsize[index] += 1;
      bucket[index][bucketsize[index] - 1] = array[i];
    }
#pragma omp parallel for num_threads(thread_count) schedule(static)
    for (int b = 0; b < bucket_count; ++b) {
      neighbour_swap_sort({bucket[b], static_cast<std::size_t>(bucketsize[b])});
    }
    int k = 0;
    for (int b = 0; b < bucket_count; ++b) {
      for (int j = 0; j < bucketsize[b]; ++j) {
        res[k++] = bucket[b][j];
      }
    }
  } else {
    neighbour_swap_sort({array, static_cast<std::size_t>(size)});
    for (int j = 0; j < size; ++j) {
      res[j] = array[j];
    }
  }
  std::puts("\n==============================================");
  for (int i = 0; i < size; ++i) {
    std::printf("Sorted %d : %d\n", omp_get_thread_num(), res[i]);
  }
  const std::clock_t end_time = std::clock();
  std::printf("Time : %f seconds\n", static_cast<double>(end_time - start_time) / 1000000.0);
  std::printf("Numbers : %d \n", size);
  std::printf("Processes : %d \n", thread_count);
  return 0;
}
