// Prints every example of the server's list of log lines as "SERIES|LINE",
// one a line: the rows' own examples, then one "CLIENT disconnected" line
// per drop reason (with the peer text where the server names the
// connection). tests/ops/mtail_test.sh feeds them to the mtail program, and
// checks the log readers of tools/run-system.sh against them.
#include <cstdio>
#include <string>

#include "vek_log_lines.h"

int main() {
    for (const LogLineRow &row : kLogLines) {
        std::printf("%s\n", row.counted);
    }
    for (const DropReasonRow &row : kDropReasons) {
        std::string named;
        if (row.named) {
            named = "; " VEK_EXAMPLE_PEER;
            // Only a registered miner sends proofs; its address follows.
            if (std::string(row.name) == "kDropRefusedProofs")
                named += " address=" VEK_EXAMPLE_ADDRESS;
        }
        std::printf(
            "vek_stratum_miners_dropped_total{reason=\"%s\"}|CLIENT disconnected: %s%s; "
            "clients=2.\n",
            row.label, row.reason, named.c_str());
    }
    return 0;
}
