// Makes an address of the test's own network namespace go dark: every
// packet sent to it is dropped by an nft rule, so a connect to it waits for
// SYN-ACKs that never come, as with a chain node behind a dead link. Call
// only after enter_sandbox(): the rules live in the sandbox's namespace and
// vanish with it.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace vek_test {

// Starts (drop true) or stops (drop false) dropping every packet sent to the
// IPv4 address. Stopping removes every such rule at once.
[[nodiscard]] ::testing::AssertionResult drop_packets_to(const std::string &address, bool drop);

}  // namespace vek_test
