#pragma once

#include "sysio/cancel_check.h"

namespace testing_support {

// A cancel check that reads `flag`, which the test sets where a signal would
// land; it must outlive the check.
inline CancelCheck cancelCheckOf(const bool& flag) {
  return {[](const void* f) { return *static_cast<const bool*>(f); }, &flag};
}

}  // namespace testing_support
