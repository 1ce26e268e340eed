// vek-stratum-check-config [FILE]: loads FILE (default the server's own
// configuration path) with the very reader the server uses at startup, and
// either lists the chain servers in the order the server tries them or says
// what is wrong and where.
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
    "with the same reader the server uses at startup.\n"
    "\n"
    "Exit status: 0 the server would accept the file (its servers are listed in\n"
    "the order the server tries them); 1 the server would refuse it (the first\n"
    "problem is shown with its line and column); 2 bad arguments.\n"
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
        if (error.line == 0 || error.reason == VEK_CHAIN_CONFIG_EMPTY_TEXT) {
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
    for (size_t i = 0; i < config.count; i++) {
        printf("  %zu. %s port %u\n", i + 1, config.servers[i].host,
               static_cast<unsigned>(config.servers[i].port));
    }
    vek_chain_config_close(&config);
    return 0;
}
