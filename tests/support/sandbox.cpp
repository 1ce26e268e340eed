#include "sandbox.h"

namespace vek_test {

bool enter_sandbox(const sandbox_options &) { return false; }

}  // namespace vek_test
