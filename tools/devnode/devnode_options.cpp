/*
 * Fills the options from defaults and then from the command line, driven by a table that gives
 * each option its range and its handler. Handlers report a problem as a text and success as
 * nullptr; the main loop adds the option name and prints it. Some handlers also note in a shared
 * record that their option was given, and checks that join several options read that record after
 * the loop, so the order of options doesn't matter. Parsing ends at the first problem.
 */
#include "devnode_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devnode_target.h"
#include "vek_version.h"

// 31,622,400 seconds, which fits the 32-bit fields that the handlers cast to.
static constexpr uint32_t kMaxSeconds = 366u * 24 * 3600;
static constexpr uint32_t kMaxStallMs = 600'000;
static constexpr unsigned kMaxStatus = 0xFFFF;

// Parses a whole decimal number within [low, high]; nullptr on success, else
// the reason.
static const char *parse_number(const char *text, uint64_t low, uint64_t high, uint64_t *out) {
    // strtoull by itself would skip leading spaces and accept a sign, turning "-1" into a huge
    // value; requiring a digit first rules both out.
    if (text == nullptr || *text < '0' || *text > '9') {
        return "expects a decimal number";
    }
    // strtoull sets errno on overflow but doesn't clear it on success, so an old error would
    // otherwise be taken for a new one.
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // Text left after the digits, as in "12x", is refused here, as is a number too large for 64
    // bits. The caller's value is written only once all checks pass.
    if (errno != 0 || *end != '\0') {
        return "expects a decimal number";
    }
    if (value < low || value > high) {
        return "value out of range";
    }
    *out = value;
    return nullptr;
}

static const char *parse_listen(const char *text, devnode_options *options) {
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text) {
        return "expects HOST:PORT";
    }
    size_t host_length = static_cast<size_t>(colon - text);
    // Equality is refused too, because the terminating zero needs the last byte.
    if (host_length >= kHostTextSize) {
        return "host name too long";
    }
    uint64_t port = 0;
    if (parse_number(colon + 1, 0, 65535, &port) != nullptr) {
        return "expects HOST:PORT with a port from 0 to 65535";
    }
    std::memcpy(options->host, text, host_length);
    options->host[host_length] = '\0';
    options->port = static_cast<uint16_t>(port);
    return nullptr;
}

// Indexed by the enum's numeric value, both here and when the text is looked up for the log, so
// rows must stay in enumerator order. The bound follows kVersion, so an enumerator added after it
// needs the size changed as well as a new row.
const devnode_spoil_name kDevnodeSpoils[static_cast<size_t>(devnode_spoil::kVersion) + 1] = {
    {"", ""},
    {"length", "block_length one more than the block"},
    {"short", "a block shorter than its header"},
    {"magic", "block magic VEKX"},
    {"version", "block version 2"},
};

static const char *parse_bad_template(const char *text, devnode_fault_options *faults) {
    // Starts at 1 so that the option can't select row 0. The matching index itself becomes the
    // enumerator: "short" is found at 2 and stored as that value.
    for (size_t i = 1; i < sizeof kDevnodeSpoils / sizeof kDevnodeSpoils[0]; i++) {
        if (std::strcmp(text, kDevnodeSpoils[i].word) == 0) {
            faults->spoil = static_cast<devnode_spoil>(i);
            return nullptr;
        }
    }
    return "expects length, short, magic or version";
}

// What was given, for the checks that join several options.
struct given {
    bool difficulty;
    bool target;
    bool fail_timing;
    bool stall_every;
};

// A numeric option stores a checked number; a text option parses its own value.
struct option_entry {
    const char *name;
    uint64_t low;
    uint64_t high;
    void (*store)(devnode_options *options, given *seen, uint64_t number);
    const char *(*parse)(const char *value, devnode_options *options, given *seen);
};

// Most fault numbers start at 1 because 0 is the stored value for "off", so switching a fault off
// means leaving its option out. An option given twice keeps its last value.
static const option_entry kOptions[] = {
    {"--listen", 0, 0, nullptr,
     [](const char *value, devnode_options *options, given *) {
         return parse_listen(value, options);
     }},
    {"--target-hex", 0, 0, nullptr,
     [](const char *value, devnode_options *options, given *seen) -> const char * {
         seen->target = true;
         return devnode_parse_target_hex(value, options->target) ? nullptr
                                                                 : "expects 64 hex digits";
     }},
    {"--difficulty", 1, UINT64_MAX,
     [](devnode_options *options, given *seen, uint64_t number) {
         // Difficulty and --target-hex write the same target field, so the later one would
         // silently win; the flags let the parser refuse the pair.
         devnode_target_from_difficulty(number, options->target);
         seen->difficulty = true;
     },
     nullptr},
    {"--body-bytes", 0, kMaxBodyBytes,
     [](devnode_options *options, given *, uint64_t number) { options->body_bytes = number; },
     nullptr},
    {"--job-interval", 0, kMaxSeconds,
     [](devnode_options *options, given *, uint64_t number) {
         options->job_interval_s = static_cast<uint32_t>(number);
     },
     nullptr},
    {"--fail-status", 1, kMaxStatus,
     [](devnode_options *options, given *, uint64_t number) {
         options->faults.fail_status = static_cast<unsigned>(number);
     },
     nullptr},
    {"--fail-for", 1, kMaxSeconds,
     [](devnode_options *options, given *seen, uint64_t number) {
         options->faults.fail_for_s = static_cast<uint32_t>(number);
         seen->fail_timing = true;
     },
     nullptr},
    {"--fail-every", 1, UINT64_MAX,
     [](devnode_options *options, given *seen, uint64_t number) {
         options->faults.fail_every = number;
         seen->fail_timing = true;
     },
     nullptr},
    {"--stall-ms", 1, kMaxStallMs,
     [](devnode_options *options, given *, uint64_t number) {
         options->faults.stall_ms = static_cast<uint32_t>(number);
     },
     nullptr},
    {"--stall-every", 1, UINT64_MAX,
     [](devnode_options *options, given *seen, uint64_t number) {
         options->faults.stall_every = number;
         seen->stall_every = true;
     },
     nullptr},
    {"--drop-every", 1, UINT64_MAX,
     [](devnode_options *options, given *, uint64_t number) {
         options->faults.drop_every = number;
     },
     nullptr},
    {"--drop-after", 1, kMaxSeconds,
     [](devnode_options *options, given *, uint64_t number) {
         options->faults.drop_after_s = static_cast<uint32_t>(number);
     },
     nullptr},
    {"--idle-close-ms", 1, kMaxStallMs,
     [](devnode_options *options, given *, uint64_t number) {
         options->faults.idle_close_ms = static_cast<uint32_t>(number);
     },
     nullptr},
    {"--submit-delay-ms", 1, kMaxStallMs,
     [](devnode_options *options, given *, uint64_t number) {
         options->faults.submit_delay_ms = static_cast<uint32_t>(number);
     },
     nullptr},
    {"--bad-template", 0, 0, nullptr,
     [](const char *value, devnode_options *options, given *) {
         return parse_bad_template(value, &options->faults);
     }},
};

static const char *apply_option(const option_entry &entry, const char *value,
                                devnode_options *options, given *seen) {
    // A parse handler takes precedence and receives the raw text. On the numeric path, store runs
    // only after the range check, so a refused number changes nothing.
    if (entry.parse != nullptr) {
        return entry.parse(value, options, seen);
    }
    uint64_t number = 0;
    const char *problem = parse_number(value, entry.low, entry.high, &number);
    if (problem == nullptr) {
        entry.store(options, seen, number);
    }
    return problem;
}

static void set_defaults(devnode_options *options) {
    // Zero is the "not given" value that the checks and the fault code rely on, so a new fault
    // field is off by default without a line here.
    std::memset(options, 0, sizeof *options);
    std::snprintf(options->host, sizeof options->host, "%s", kDefaultHost);
    options->port = kDefaultPort;
    devnode_target_from_difficulty(kDefaultDifficulty, options->target);
    options->body_bytes = kDefaultBodyBytes;
    options->job_interval_s = kDefaultJobIntervalSeconds;
    // An interval of 1 matches every request, so --fail-status or --stall-ms works alone. The drop
    // interval stays 0, since a 1 there would drop every request.
    options->faults.fail_every = 1;
    options->faults.stall_every = 1;
}

// --version answers at once, whatever else is on the command line.
[[noreturn]] static void print_version_and_exit() {
    std::printf("vek-devnode %s\n", VEK_STRATUM_VERSION);
    std::fflush(stdout);
    std::exit(0);
}

// Writes defaults first, so options is filled in whatever the result, but only a run result means
// that all arguments were read and the joint checks passed. Help returns as soon as it is reached,
// leaving later arguments unread.
devnode_parse_result devnode_parse_options(int argc, char **argv, devnode_options *options,
                                           FILE *err) {
    set_defaults(options);
    given seen = {};
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            return devnode_parse_result::help;
        }
        if (std::strcmp(arg, "--version") == 0) {
            print_version_and_exit();
        }
        // Both "--name value" and "--name=value".
        const char *equals = std::strchr(arg, '=');
        // For "--stall-ms=500" the name is the 10 characters before the sign and the value is
        // "500"; without a sign the whole argument is the name.
        size_t name_length =
            equals != nullptr ? static_cast<size_t>(equals - arg) : std::strlen(arg);
        const option_entry *entry = nullptr;
        for (const option_entry &candidate : kOptions) {
            // The length has to match as well: strncmp over the typed length alone would let
            // "--fail" match the first option beginning that way.
            if (std::strlen(candidate.name) == name_length &&
                std::strncmp(candidate.name, arg, name_length) == 0) {
                entry = &candidate;
            }
        }
        if (entry == nullptr) {
            std::fprintf(err, "vek-devnode: unknown option %s (try --help)\n", arg);
            return devnode_parse_result::error;
        }
        const char *value = nullptr;
        if (equals != nullptr) {
            value = equals + 1;
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like and steps past it, so in "--listen
            // --help" the second word is a malformed address, not a request for help.
            value = argv[++i];
        } else {
            std::fprintf(err, "vek-devnode: %s needs a value\n", entry->name);
            return devnode_parse_result::error;
        }
        const char *problem = apply_option(*entry, value, options, &seen);
        if (problem != nullptr) {
            std::fprintf(err, "vek-devnode: %s %s: %s\n", entry->name, value, problem);
            return devnode_parse_result::error;
        }
    }
    if (seen.difficulty && seen.target) {
        std::fprintf(err, "vek-devnode: give --difficulty or --target-hex, not both\n");
        return devnode_parse_result::error;
    }
    // A status of 0 can't be entered, as the table's lower limit is 1, so 0 here means
    // --fail-status was absent and the timing would have nothing to act on.
    if (seen.fail_timing && options->faults.fail_status == 0) {
        std::fprintf(err, "vek-devnode: --fail-for and --fail-every need --fail-status\n");
        return devnode_parse_result::error;
    }
    // The same reasoning holds for the stall: its length has a minimum of 1, so 0 shows it was
    // never given.
    if (seen.stall_every && options->faults.stall_ms == 0) {
        std::fprintf(err, "vek-devnode: --stall-every needs --stall-ms\n");
        return devnode_parse_result::error;
    }
    return devnode_parse_result::run;
}

// The arguments after the text fill its conversions in order: host, port, difficulty, default and
// largest body size, job interval. Moving a paragraph that holds a conversion means moving its
// argument too. Limits and defaults come from the constants, whereas the fault words and their
// meanings are written out and must be kept in step with the spoil table by hand.
void devnode_print_usage(FILE *out) {
    std::fprintf(
        out,
        "usage: vek-devnode [options]\n"
        "A development chain node speaking the chain RPC (frames VEKC version 2).\n"
        "\n"
        "  --listen HOST:PORT    address to listen on (default %s:%u; port 0 picks a free\n"
        "                        port, shown in the first log line)\n"
        "  --difficulty N        expected hashes per block (default %llu: a block about\n"
        "                        every 20 s for one core at ~10 M hashes/s)\n"
        "  --target-hex HEX      chain target as 64 hex digits, instead of --difficulty\n"
        "  --body-bytes N        block body size after the 168-byte header\n"
        "                        (default %zu, at most %zu)\n"
        "  --job-interval S      new job every S seconds (default %u; 0: only after a\n"
        "                        block); a found block always starts a new job at once\n"
        "\n"
        "Fault injection (requests are counted from 1 across all connections):\n"
        "  --fail-status S       answer status S, with no payload, instead of serving\n"
        "  --fail-for SECONDS    ... only during the first SECONDS after start\n"
        "  --fail-every N        ... only on requests N, 2N, 3N, ...\n"
        "  --stall-ms MS         hold the answer back MS milliseconds (other\n"
        "                        connections are still served meanwhile)\n"
        "  --stall-every N       ... only on requests N, 2N, ... (default every one)\n"
        "  --drop-every N        close the connection, unanswered, on requests N, 2N, ...\n"
        "  --drop-after SECONDS  serve normally, then fail SECONDS after start: close\n"
        "                        every open connection, and from then on close each\n"
        "                        connection, unanswered, at its first request\n"
        "  --idle-close-ms MS    close each connection MS milliseconds after its last\n"
        "                        answer went out, unless its next request has begun\n"
        "                        (a node, proxy, NAT or firewall that ends idle\n"
        "                        connections)\n"
        "  --submit-delay-ms MS  hold every share and block answer MS milliseconds;\n"
        "                        templates are answered at once (a node slow to verify)\n"
        "  --bad-template WHAT   answer every template malformed: WHAT is length\n"
        "                        (block_length one more than the block), short (a block\n"
        "                        shorter than its header), magic (block magic VEKX) or\n"
        "                        version (block version 2)\n"
        "\n"
        "  --help                this text\n"
        "  --version             the version\n"
        "\n"
        "SIGINT or SIGTERM stops the node (exit status 0). Exit status 2: bad options;\n"
        "1: the node could not start.\n",
        kDefaultHost, kDefaultPort, static_cast<unsigned long long>(kDefaultDifficulty),
        kDefaultBodyBytes, kMaxBodyBytes, kDefaultJobIntervalSeconds);
}
