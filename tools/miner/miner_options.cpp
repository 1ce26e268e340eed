#include "miner_options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "miner_frames.h"
#include "vek_version.h"

const char kMinerUsage[] =
    "usage: vek-miner [options]\n"
    "  --server HOST:PORT       stratum server (default 127.0.0.1:18475)\n"
    "  --address vek0_HEX       payout address, \"vek0_\" and 64 lower-case hex digits\n"
    "                           (default: a random one, shown on connecting)\n"
    "  --threads N              hashing threads (default: one per core)\n"
    "  --progress-seconds S     HASH_PROGRESS interval (default 5)\n"
    "  --bench [SECONDS]        measure the hash rate without a server (default 5 s)\n"
    "  --quiet                  no status line, errors only\n"
    "  --help                   this text\n"
    "  --version                the version\n";

namespace {

bool parse_count(const std::string &text, unsigned low, unsigned high, unsigned *value) {
    if (text.empty() || text.size() > 9) return false;
    unsigned result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    if (result < low || result > high) return false;
    *value = result;
    return true;
}

}  // namespace

bool miner_split_server(const std::string &text, std::string *host, std::string *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string name = text.substr(0, colon);
    if (name.front() == '[') {
        if (name.size() < 3 || name.back() != ']') return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;  // a bare IPv6 address is ambiguous; it needs brackets
    }
    unsigned number = 0;
    if (!parse_count(text.substr(colon + 1), 1, 65535, &number)) return false;
    *host = name;
    *port = std::to_string(number);
    return true;
}

std::string miner_random_address() {
    static const char kHex[] = "0123456789abcdef";
    std::random_device source;
    std::string address(reinterpret_cast<const char *>(kAddressPrefix), kAddressPrefixSize);
    while (address.size() < kAddressSize) {
        uint32_t bits = source();
        for (int i = 0; i < 8 && address.size() < kAddressSize; i++, bits >>= 4) {
            address.push_back(kHex[bits & 0xF]);
        }
    }
    return address;
}

bool miner_options_parse(int argc, char **argv, miner_options *options, std::string *error) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            has_value = true;
        }
        // Options that require a value take the next argument when it was
        // not given with '='.
        auto take = [&](const char *name) {
            if (has_value) return true;
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };

        if ((arg == "--help" || arg == "--quiet") && has_value) {
            *error = arg + " takes no value";
            return false;
        }
        if (arg == "--version" && !has_value) {
            // Answers at once, whatever else is on the command line.
            std::printf("vek-miner %s\n", VEK_STRATUM_VERSION);
            std::fflush(stdout);
            std::exit(0);
        }
        if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options->quiet = true;
        } else if (arg == "--server") {
            if (!take("--server")) return false;
            if (!miner_split_server(value, &options->host, &options->port)) {
                *error = "--server wants HOST:PORT, got \"" + value + "\"";
                return false;
            }
        } else if (arg == "--address") {
            if (!take("--address")) return false;
            if (!miner_address_valid(value.c_str(), value.size())) {
                *error = "--address wants \"vek0_\" and 64 lower-case hex digits";
                return false;
            }
            options->address = value;
        } else if (arg == "--threads") {
            if (!take("--threads")) return false;
            if (!parse_count(value, 1, kMinerMaxThreads, &options->threads)) {
                *error = "--threads wants a number from 1 to " + std::to_string(kMinerMaxThreads);
                return false;
            }
        } else if (arg == "--progress-seconds") {
            if (!take("--progress-seconds")) return false;
            if (!parse_count(value, 1, kMinerMaxSeconds, &options->progress_seconds)) {
                *error = "--progress-seconds wants a number from 1 to " +
                         std::to_string(kMinerMaxSeconds);
                return false;
            }
        } else if (arg == "--bench") {
            // The duration is optional: only a following bare number is taken.
            options->bench_seconds = kMinerDefaultBenchSeconds;
            if (!has_value && i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
                value = argv[++i];
                has_value = true;
            }
            if (has_value && !parse_count(value, 1, kMinerMaxSeconds, &options->bench_seconds)) {
                *error = "--bench wants a number of seconds from 1 to " +
                         std::to_string(kMinerMaxSeconds);
                return false;
            }
        } else {
            *error = "unknown option \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
    if (options->threads == 0) {
        unsigned cores = std::thread::hardware_concurrency();
        options->threads = cores == 0 ? 1 : (cores > kMinerMaxThreads ? kMinerMaxThreads : cores);
    }
    if (options->address.empty()) options->address = miner_random_address();
    return true;
}
