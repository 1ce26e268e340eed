// vek-devnode: a chain node for development, tests and operator rehearsal.
#include <cstdio>

#include "devnode_options.h"
#include "devnode_server.h"

// Maps the result of option parsing to an exit status: help prints to stdout and gives 0, bad
// options give 2, and otherwise the server's own result is returned.
static constexpr int kExitUsage = 2;

int main(int argc, char **argv) {
    devnode_options options;
    switch (devnode_parse_options(argc, argv, &options, stderr)) {
        case devnode_parse_result::help:
            devnode_print_usage(stdout);
            return 0;
        case devnode_parse_result::error:
            return kExitUsage;
        case devnode_parse_result::run:
            break;
    }
    return devnode_server_run(options);
}
