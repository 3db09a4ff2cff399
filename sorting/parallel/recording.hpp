// The timeline that record_work_into set, for the backend's own ways to run work.
#pragma once

#include "sorting/parallel/backend.hpp"

namespace sorting {

// The timeline that the spans of work go to; null while none is recorded.
[[nodiscard]] work_timeline* recorded_timeline() noexcept;

}  // namespace sorting
