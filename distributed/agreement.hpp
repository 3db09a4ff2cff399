// What every process of the job learns together, each collective waited for without spinning.
#pragma once

#include <ctime>

namespace distributed {

// Whether any process of the job failed; every process learns the same answer.
[[nodiscard]] bool any_failed(bool failed);

// The largest of every process's value; every process learns it. With an errno or 0 from each,
// it names one process's error, or none.
[[nodiscard]] int largest_of(int value);

// The processor time of every process of the job over its span [start_time, end_time), in
// seconds, summed at process 0 (the others get an unspecified value).
[[nodiscard]] double total_seconds(std::clock_t start_time, std::clock_t end_time);

}  // namespace distributed
