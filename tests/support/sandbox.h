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
//
// Run by a user other than root, the process first enters a user namespace
// of its own in which it is root (uid and gid mapped to 0). Where the kernel
// does not allow that, VEK_ENTER_SANDBOX skips the test with one message
// instead of failing it.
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
// when the process may not create namespaces.
[[nodiscard]] ::testing::AssertionResult enter_sandbox(const sandbox_options &options = {});

// After enter_sandbox failed: non-empty when the reason is that the kernel
// gives this unprivileged process no user namespace (a reason to skip, not a
// fault), and then says so.
std::string sandbox_unavailable();

// A directory in memory for the test's own files (server output, say);
// empty before enter_sandbox has succeeded.
std::string sandbox_files_dir();

// Detaches the scratch tmpfs and removes its directory under /tmp. Runs by
// itself when the process exits; a forked child that entered the sandbox
// and ends with _exit() calls it first, or its empty directory stays.
void leave_sandbox();

// Without root: makes the calling process root of a user namespace of its
// own (its uid and gid mapped to 0), where it may make mount and network
// namespaces. Empty on success, else why the kernel refused. The process
// must be single-threaded.
std::string enter_user_namespace();

}  // namespace vek_test

// Enters the sandbox in a test body or SetUp: skips the test when an
// unprivileged process may not have namespaces, fails it on any other fault.
#define VEK_ENTER_SANDBOX(...)                                                                    \
    do {                                                                                          \
        ::testing::AssertionResult vek_sandbox_entered_ = ::vek_test::enter_sandbox(__VA_ARGS__); \
        if (!vek_sandbox_entered_ && !::vek_test::sandbox_unavailable().empty()) {                \
            GTEST_SKIP() << "sandbox: " << ::vek_test::sandbox_unavailable();                     \
        }                                                                                         \
        ASSERT_TRUE(vek_sandbox_entered_);                                                        \
    } while (0)
