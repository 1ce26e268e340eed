/*
 * Turns the command line into a filled miner_options. Each argument is split at its '=' and then
 * sets a flag, goes through a table of setters that check and store one value, or, for --bench,
 * may take a number. The first bad argument ends the parse with a one-line reason; what was stored
 * before it stays in the struct, so the options are not to be used after a failure. The check
 * across options and the defaults come after the loop, because they depend on what was given and
 * not on its order.
 */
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
    "  --server HOST:PORT       stratum server (default 127.0.0.1:18475, with --tls\n"
    "                           127.0.0.1:18477); an IPv6 address in brackets\n"
    "  --tls                    encrypt the connection; the pool's certificate must\n"
    "                           verify and name HOST, or the miner stops\n"
    "  --ca FILE                trust only the CA certificates in FILE (PEM), not\n"
    "                           the system's store (with --tls)\n"
    "  --servername NAME        the name the certificate must carry, sent as SNI,\n"
    "                           when HOST is an address (with --tls)\n"
    "  --address vek0_HEX       payout address, \"vek0_\" and 64 lower-case hex digits\n"
    "                           (default: a random one, shown on connecting)\n"
    "  --threads N              hashing threads (default: one per core)\n"
    "  --progress-seconds S     HASH_PROGRESS interval (default 5)\n"
    "  --bench [SECONDS]        measure the hash rate without a server (default 5 s)\n"
    "  --quiet                  no status line, errors only\n"
    "  --help                   this text\n"
    "  --version                the version\n";

namespace {

// Accepts plain decimal digits and nothing else: no sign, space or suffix. Leading zeros are
// allowed, so "007" is 7. *value is written only on success, so a default stored there survives a
// failure.
bool parse_count(const std::string &text, unsigned low, unsigned high, unsigned *value) {
    // Nine digits are at most 999999999, which fits 32 bits, so the multiplication below cannot
    // wrap and slip past the range check.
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

// Splits at the last colon, so the colons inside a bracketed address stay with the host:
// "[::1]:18475" gives "::1" and "18475". The outputs are written only when both halves pass.
bool miner_split_server(const std::string &text, std::string *host, std::string *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string name = text.substr(0, colon);
    if (name.front() == '[') {
        // Three characters are the least that leaves something between the brackets; "[]" is
        // refused. The text inside is not checked here.
        if (name.size() < 3 || name.back() != ']') return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;  // a bare IPv6 address is ambiguous; it needs brackets
    }
    unsigned number = 0;
    // The port is stored from the parsed number and not from the text, so "08080" becomes "8080";
    // port 0 is refused.
    if (!parse_count(text.substr(colon + 1), 1, 65535, &number)) return false;
    *host = name;
    *port = std::to_string(number);
    return true;
}

// Each 32-bit draw yields eight hex digits, lowest four bits first, so the 64 digits after the
// prefix take eight draws.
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

namespace {

// One command-line argument; "--name=value" splits at the first '='.
struct argument {
    std::string name;
    std::string value;
    // Tells "--name=" (an empty value was given) from "--name" (none was), which the empty string
    // alone cannot.
    bool has_value = false;
};

// Only arguments that start with "--" are split: "--ca=a=b" gives "--ca" and "a=b", while "-q=1"
// stays whole and matches no option.
argument split_argument(const char *text) {
    argument arg;
    arg.name = text;
    size_t equals = arg.name.find('=');
    if (arg.name.rfind("--", 0) == 0 && equals != std::string::npos) {
        // The value is copied out first, since the next line cuts it off the string it is read
        // from.
        arg.value = arg.name.substr(equals + 1);
        arg.name = arg.name.substr(0, equals);
        arg.has_value = true;
    }
    return arg;
}

// Options that require a value take the next argument when it was not given
// with '='.
bool take_value(int argc, char **argv, int *i, argument *arg, std::string *error) {
    if (arg->has_value) return true;
    if (*i + 1 >= argc) {
        *error = arg->name + " needs a value";
        return false;
    }
    // Moves the caller's loop index past the value, so it is not parsed again as an option. The
    // argument is taken as it stands, even if it begins with "--".
    arg->value = argv[++*i];
    return true;
}

bool set_server(const std::string &value, miner_options *options, std::string *error) {
    // Lets fill_defaults tell a port the user chose from the built-in one, which --tls replaces.
    options->server_given = true;
    if (miner_split_server(value, &options->host, &options->port)) return true;
    *error = "--server wants HOST:PORT, got \"" + value + "\"";
    return false;
}

bool set_address(const std::string &value, miner_options *options, std::string *error) {
    if (!miner_address_valid(value.c_str(), value.size())) {
        *error = "--address wants \"vek0_\" and 64 lower-case hex digits";
        return false;
    }
    options->address = value;
    return true;
}

bool set_threads(const std::string &value, miner_options *options, std::string *error) {
    // The lower bound matters beyond the message: 0 in options->threads means "not given" to
    // fill_defaults.
    if (parse_count(value, 1, kMinerMaxThreads, &options->threads)) return true;
    *error = "--threads wants a number from 1 to " + std::to_string(kMinerMaxThreads);
    return false;
}

bool set_progress_seconds(const std::string &value, miner_options *options, std::string *error) {
    if (parse_count(value, 1, kMinerMaxSeconds, &options->progress_seconds)) return true;
    *error = "--progress-seconds wants a number from 1 to " + std::to_string(kMinerMaxSeconds);
    return false;
}

bool set_ca(const std::string &value, miner_options *options, std::string *error) {
    // An empty ca_file means the system's store, so "--ca=" has to fail here instead of quietly
    // selecting that store.
    if (value.empty()) {
        *error = "--ca wants a file name";
        return false;
    }
    options->ca_file = value;
    return true;
}

// A DNS name as certificates carry it: letters, digits, '-' and '.'; no
// address (that is what --server already gives) and nothing a TLS library
// would read as a wildcard.
bool set_servername(const std::string &value, miner_options *options, std::string *error) {
    bool ok = !value.empty() && value.size() <= 253 && value.front() != '.' &&
              value.front() != '-' && value.find_first_of(":*") == std::string::npos;
    bool letter = false;
    for (char c : value) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        letter = letter || alpha;
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.') ok = false;
    }
    if (ok && letter) {
        options->servername = value;
        return true;
    }
    *error = "--servername wants a host name, got \"" + value + "\"";
    return false;
}

// The options that require a value, and what checks and stores it.
struct valued_option {
    const char *name;
    bool (*set)(const std::string &value, miner_options *options, std::string *error);
};

// A new option with a required value gets a setter and a row here; the parse loop needs no change.
// --bench is absent because its value may be left out.
const valued_option kValuedOptions[] = {
    {"--server", set_server},   {"--address", set_address},
    {"--threads", set_threads}, {"--progress-seconds", set_progress_seconds},
    {"--ca", set_ca},           {"--servername", set_servername},
};

const valued_option *find_valued_option(const std::string &name) {
    for (const valued_option &option : kValuedOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// The duration is optional: only a following bare number is taken.
bool take_bench_seconds(int argc, char **argv, int *i, argument *arg, miner_options *options,
                        std::string *error) {
    // Set before looking for a number, because a non-zero value is what selects the benchmark. The
    // minimum of 1 below keeps "--bench=0" from switching it off again.
    options->bench_seconds = kMinerDefaultBenchSeconds;
    // Only the first character decides: "--bench --quiet" leaves "--quiet" to the loop, while
    // "--bench 5x" takes "5x" and then fails as a bad number.
    if (!arg->has_value && *i + 1 < argc && argv[*i + 1][0] >= '0' && argv[*i + 1][0] <= '9') {
        arg->value = argv[++*i];
        arg->has_value = true;
    }
    if (arg->has_value && !parse_count(arg->value, 1, kMinerMaxSeconds, &options->bench_seconds)) {
        *error = "--bench wants a number of seconds from 1 to " + std::to_string(kMinerMaxSeconds);
        return false;
    }
    return true;
}

// Answers at once, whatever else is on the command line.
[[noreturn]] void print_version_and_exit() {
    std::printf("vek-miner %s\n", VEK_STRATUM_VERSION);
    std::fflush(stdout);
    std::exit(0);
}

// What was not given: one thread per core, a random address, and the TLS
// port for --tls alone.
void fill_defaults(miner_options *options) {
    // With --server the port is already the user's. Running after the loop makes this work
    // wherever --tls stands on the line.
    if (options->tls && !options->server_given) options->port = kMinerDefaultTlsPort;
    if (options->threads == 0) {
        // hardware_concurrency returns 0 when the core count is unknown; one thread is used then,
        // and a count above the limit is cut to it.
        unsigned cores = std::thread::hardware_concurrency();
        options->threads = cores == 0 ? 1 : (cores > kMinerMaxThreads ? kMinerMaxThreads : cores);
    }
    if (options->address.empty()) options->address = miner_random_address();
}

}  // namespace

// Repeating an option is allowed and the last value wins: "--threads 2 --threads 4" gives 4.
bool miner_options_parse(int argc, char **argv, miner_options *options, std::string *error) {
    for (int i = 1; i < argc; i++) {
        argument arg = split_argument(argv[i]);
        if ((arg.name == "--help" || arg.name == "--quiet" || arg.name == "--tls") &&
            arg.has_value) {
            *error = arg.name + " takes no value";
            return false;
        }
        // "--version=x" is not matched here and ends as an unknown option.
        if (arg.name == "--version" && !arg.has_value) print_version_and_exit();
        const valued_option *valued = find_valued_option(arg.name);
        // Help does not end the loop, so a bad argument after it is still reported as an error.
        if (arg.name == "--help" || arg.name == "-h") {
            options->help = true;
        } else if (arg.name == "--quiet" || arg.name == "-q") {
            options->quiet = true;
        } else if (arg.name == "--tls") {
            options->tls = true;
        } else if (valued != nullptr) {
            if (!take_value(argc, argv, &i, &arg, error)) return false;
            if (!valued->set(arg.value, options, error)) return false;
        } else if (arg.name == "--bench") {
            if (!take_bench_seconds(argc, argv, &i, &arg, options, error)) return false;
        } else {
            *error = "unknown option \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
    // Without --tls these would be ignored, and a miner that believes it
    // checks its pool while sending in the clear is worse than one refused.
    if (!options->tls && (!options->ca_file.empty() || !options->servername.empty())) {
        *error = "--ca and --servername go with --tls";
        return false;
    }
    fill_defaults(options);
    return true;
}
