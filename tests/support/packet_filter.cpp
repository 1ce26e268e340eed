/*
 * Drops packets by running nft shell commands against one table of the test's own; the table and
 * chain are added again for each address, which nft accepts when they exist.
 */
#include "packet_filter.h"

#include <sys/wait.h>

#include <cstdlib>

namespace vek_test {
namespace {

// One table of the test's own; deleting it removes every rule in it.
constexpr const char *k_table = "ip vek_test_faults";

::testing::AssertionResult run(const std::string &command) {
    int status = std::system((command + " 2>&1").c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "failed: " << command;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult drop_packets_to(const std::string &address, bool drop) {
    std::string table = k_table;
    // The trailing true makes stopping succeed even when no table was ever made, so a test may
    // call it unconditionally.
    if (!drop) return run("nft delete table " + table + " 2>/dev/null || true");
    ::testing::AssertionResult made =
        run("nft add table " + table + " && nft 'add chain " + table +
            " output { type filter hook output priority 0; policy accept; }'");
    if (!made) return made;
    return run("nft add rule " + table + " output ip daddr " + address + " drop");
}

}  // namespace vek_test
