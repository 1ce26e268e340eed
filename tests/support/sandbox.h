// Private namespaces for tests that start the real server.
#pragma once

namespace vek_test {

struct sandbox_options {
  bool log_directory = true;  // false leaves /var/log/stratum missing
};

// Moves the calling process into a private mount and network namespace.
[[nodiscard]] bool enter_sandbox(const sandbox_options &options = {});

}  // namespace vek_test
