// vek-stratum-check-config [FILE]: loads FILE (default the server's own
// configuration path) with the very reader the server uses at startup, and
// either lists the chain servers in the order the server tries them or says
// what is wrong and where.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

#include "vek_chain_config.h"
#include "vek_version.h"

namespace {

const char kUsage[] =
    "usage: vek-stratum-check-config [FILE]\n"
    "Checks a vek-stratum chain server list (default " VEK_CHAIN_CONFIG_PATH
    ")\n"
    "with the same reader the server uses at startup. --version prints the\n"
    "version, --help this text.\n"
    "\n"
    "Exit status: 0 the server would accept the file (its servers are listed in\n"
    "the order the server tries them, and a host that can never be reached is\n"
    "named as such); 1 the server would refuse it (the first problem is shown\n"
    "with its line and column); 2 bad arguments.\n"
    "\n"
    "The accepted shape:\n"
    "  {\"chain_servers\": [{\"host\": \"127.0.0.1\", \"port\": 18444}, ...]}\n"
    "with one or more servers; each has exactly \"host\" (a non-empty string)\n"
    "and \"port\" (a number from 1 to 65535, not in quotes).\n";

// The text of line `number` (from 1) of the file, or empty when unreadable.
std::string line_of(const char *path, unsigned long number) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (unsigned long i = 0; i < number && std::getline(in, line); i++) {
    }
    // The reader stops at a zero byte; show no more than it saw.
    size_t zero = line.find('\0');
    if (zero != std::string::npos) line.resize(zero);
    return line;
}

// The offending line and a caret under the column; tabs are kept so the
// caret lines up under them.
void show_place(const char *path, const vek_chain_config_error &error) {
    std::string line = line_of(path, error.line);
    std::string marker;
    for (unsigned long i = 0; i + 1 < error.column && i < line.size(); i++) {
        marker += line[i] == '\t' ? '\t' : ' ';
    }
    printf("  %s\n  %s^\n", line.c_str(), marker.c_str());
}

// A byte-order mark is not whitespace to the reader, so a file that starts
// with one is refused at 1:1 whatever follows; naming the mark says why.
const char *byte_order_mark(const char *path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char first[3] = {0, 0, 0};
    in.read(reinterpret_cast<char *>(first), sizeof first);
    if (in.gcount() >= 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF) {
        return "the file begins with a UTF-8 byte-order mark (bytes EF BB BF), which the server "
               "does not skip: save it as UTF-8 without a byte-order mark";
    }
    if (in.gcount() >= 2 &&
        ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF))) {
        return "the file begins with a UTF-16 byte-order mark (bytes FF FE or FE FF): save it as "
               "UTF-8 without a byte-order mark";
    }
    return nullptr;
}

// Why the server could never reach `host`, or null when it may. The server
// hands the text unchanged to name resolution, which takes an IPv4 or IPv6
// address or a host name; these are texts that are none of them.
const char *unreachable_host(const char *host) {
    size_t length = strlen(host);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= 0x20 || c == 0x7F) {
            return "it holds a space or a control character, which no host name or address has";
        }
    }
    const char *colon = strrchr(host, ':');
    if (colon != nullptr) {
        in6_addr address;
        if (inet_pton(AF_INET6, host, &address) == 1) return nullptr;
        bool digits_after =
            colon[1] != '\0' && strspn(colon + 1, "0123456789") == strlen(colon + 1);
        if (digits_after && memchr(host, ':', static_cast<size_t>(colon - host)) == nullptr) {
            return "it looks like HOST:PORT; give the host alone and the port in \"port\"";
        }
        return "it holds ':' but is not an IPv6 address (written without brackets)";
    }
    // A host name: dot-separated labels of 1 to 63 bytes, 253 bytes in all;
    // one dot at the end (a fully qualified name) is allowed.
    if (length > 0 && host[length - 1] == '.') length--;
    if (length > 253) return "it is longer than the 253 bytes a host name may have";
    size_t label = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i == length || host[i] == '.') {
            if (label == 0)
                return "it has an empty label (a dot at the start or two dots in a row)";
            if (label > 63) return "it has a label longer than the 63 bytes a host name allows";
            label = 0;
        } else {
            label++;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("vek-stratum-check-config %s\n", VEK_STRATUM_VERSION);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0')) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char *path = argc == 2 ? argv[1] : VEK_CHAIN_CONFIG_PATH;

    vek_chain_config config = {nullptr, 0};
    vek_chain_config_error error;
    if (!vek_chain_config_load_explained(&config, path, &error)) {
        const char *reason = vek_chain_config_reason_text(error.reason);
        // Only a file refused at its first byte is read again: a file-level
        // refusal (a FIFO, say) must not be opened twice.
        const char *mark = error.line == 1 && error.column == 1 ? byte_order_mark(path) : nullptr;
        if (mark != nullptr) {
            printf("%s:1:1: refused: %s\n", path, mark);
        } else if (error.line == 0 || error.reason == VEK_CHAIN_CONFIG_EMPTY_TEXT) {
            if (error.os_error != 0) {
                printf("%s: refused: %s (%s)\n", path, reason, strerror(error.os_error));
            } else {
                printf("%s: refused: %s\n", path, reason);
            }
        } else {
            printf("%s:%lu:%lu: refused: %s\n", path, error.line, error.column, reason);
            show_place(path, error);
        }
        puts(
            "vek-stratum would not start with this file (\"ERROR unable to load Chain "
            "configuration\").");
        return 1;
    }
    printf("%s: accepted, %zu chain server%s, tried in this order:\n", path, config.count,
           config.count == 1 ? "" : "s");
    size_t unreachable = 0;
    for (size_t i = 0; i < config.count; i++) {
        printf("  %zu. %s port %u\n", i + 1, config.servers[i].host,
               static_cast<unsigned>(config.servers[i].port));
        const char *why = unreachable_host(config.servers[i].host);
        if (why != nullptr) {
            printf("     warning: this host can never be reached: %s\n", why);
            unreachable++;
        }
    }
    if (unreachable == config.count) {
        puts(
            "warning: no server of this list can ever be reached; vek-stratum would start but "
            "never have work.");
    } else if (unreachable != 0) {
        printf(
            "warning: %zu of %zu servers can never be reached; vek-stratum moves past them "
            "to the next server each time.\n",
            unreachable, config.count);
    }
    vek_chain_config_close(&config);
    return 0;
}
