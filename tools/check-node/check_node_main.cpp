// vek-stratum-check-node HOST:PORT: asks a chain node what vek-stratum asks
// of it, through the server's own transport and RPC client, and says
// whether the server will work with it (exit status 0) or not (1).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check_node_checks.h"
#include "vek_version.h"

namespace {

// Turns one HOST:PORT argument into a run of checks and a process exit status. main answers --help
// and --version first, then has parse_target split the argument, and hands host and port to
// check_node with a report that collects the tally. Only the failure count decides between the two
// verdicts on the node; warnings alter just the closing sentence.
constexpr int kExitWorks = 0;
constexpr int kExitWillNot = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: vek-stratum-check-node HOST:PORT\n"
    "Asks the chain node at HOST:PORT (an IPv6 address in brackets, [::1]:18444)\n"
    "what vek-stratum asks of a node, through the server's own transport and RPC\n"
    "client, and prints one line per check:\n"
    "  connect    the node takes a connection\n"
    "  template   a mining template the server takes as work\n"
    "  keep-open  a second template request on the same connection, after the\n"
    "             connection was left idle as long as the server leaves it\n"
    "  job        the second template: the same job byte for byte, or a new job\n"
    "  share      a share above the share target is refused with a status the\n"
    "             server understands\n"
    "  block      a block above the chain target likewise\n"
    "  time       the round trips against the server's bounds\n"
    "Each is PASS, WARN (the server works with the node, at the cost the line\n"
    "names), FAIL (it will not) or SKIP (it needs what failed before it).\n"
    "The share and block come from an address that is no miner's and miss their\n"
    "targets, so nothing is credited.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 the server will work with the node (warnings or not); 1 it\n"
    "will not; 2 bad arguments.\n";

// HOST:PORT, or [IPV6]:PORT; false when it is neither.
bool parse_target(const char *text, std::string *host, uint16_t *port) {
    // The last colon separates the port, since an IPv6 address has colons of its own: [::1]:18444
    // splits into [::1] and 18444. A colon in first place is refused, so name is not empty when
    // front() reads it.
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text) return false;
    std::string name(text, static_cast<size_t>(colon - text));
    if (name.front() == '[') {
        // Under three characters there is nothing between the brackets, as in []; for the five
        // characters of [::1], substr(1, 3) leaves ::1.
        if (name.size() < 3 || name.back() != ']') return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    const char *digits = colon + 1;
    // strtoul would skip leading blanks and take a sign, so the first character must be a digit;
    // this also refuses an empty port.
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(digits, &end, 10);
    // errno catches a number too large for unsigned long, *end trailing text such as 80x, and the
    // range keeps the cast to uint16_t lossless. The outputs are written only after this, so a
    // refusal leaves them untouched.
    if (errno != 0 || *end != '\0' || value == 0 || value > 65535) return false;
    *host = name;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Either option wins wherever it stands, even beside arguments that would otherwise be
    // refused.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return kExitWorks;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vek-stratum-check-node %s\n", VEK_STRATUM_VERSION);
            return kExitWorks;
        }
    }
    std::string host;
    uint16_t port = 0;
    if (argc != 2 || !parse_target(argv[1], &host, &port)) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    check_report report = {stdout, 0, 0};
    check_node(host.c_str(), port, &report);
    if (report.failures != 0) {
        std::printf("vek-stratum-check-node: the server will not work with %s\n", argv[1]);
        return kExitWillNot;
    }
    std::printf("vek-stratum-check-node: the server will work with %s%s\n", argv[1],
                report.warnings != 0 ? ", at the cost the warnings name" : "");
    return kExitWorks;
}
