// The checks vek-stratum-check-node makes of a chain node, each printed as
// one line: "PASS NAME: ...", "WARN NAME: ..." (the server works with the
// node, at the cost the line names), "FAIL NAME: ..." (it will not), or
// "SKIP NAME: ..." (a check that needs what failed before it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum class check_verdict { kPass, kWarn, kFail, kSkip };

// Where the lines go, and what they came to.
struct check_report {
    FILE *out;          // one line per check, flushed as each is known
    unsigned warnings;  // WARN lines so far
    unsigned failures;  // FAIL lines so far
};

void check_line(check_report *report, check_verdict verdict, const char *name,
                const std::string &text);

// Asks the node at host:port what the server would ask it, in this order:
// connect, template, keep-open, job, share, block, time.
void check_node(const char *host, uint16_t port, check_report *report);
