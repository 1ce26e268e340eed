// A private world for one test process that starts the real server.
//
// The server has fixed ports and fixed paths (/etc/vek-stratum/config.json,
// /var/log/stratum/stratum.log). enter_sandbox() moves the calling process
// into its own mount and network namespaces so that every test process has
// its own loopback interface, its own ports and its own view of those paths,
// and nothing it writes reaches the host:
//
//   scratch           a tmpfs on a new directory under /tmp, removed when
//                     the process ends (the test's files, the /etc layer)
//   /etc              overlay: the host's /etc read-only below, a tmpfs above
//   /etc/vek-stratum  empty tmpfs (the test writes config.json here)
//   /var/log          empty tmpfs, holding an empty stratum/ by default
//
// Children started afterwards (the server) inherit all of it.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace vek_test {

struct sandbox_options {
    bool log_directory = true;  // false leaves /var/log/stratum missing
};

// Enters the namespaces on the first call of the process, then gives
// /etc/vek-stratum and /var/log fresh empty file systems on every call, so
// tests run one after another in one process do not see each other's files.
// Must run before the process starts any thread. Fails with an explanation
// when the process may not create namespaces (it must run as root).
[[nodiscard]] ::testing::AssertionResult enter_sandbox(const sandbox_options &options = {});

// A directory in memory for the test's own files (server output, say);
// empty before enter_sandbox has succeeded.
std::string sandbox_files_dir();

}  // namespace vek_test
