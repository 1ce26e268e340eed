// The load generator's upgrades in place. While the miners work, the
// parent process installs a fresh copy of the server's program at the path
// the server runs from (a new file renamed over the old one, as a package
// upgrade does: a new inode at the same path) and sends the server SIGUSR2,
// at set times. It watches each upgrade happen: the exec by the inode
// behind /proc/PID/exe, the handover by the server's own log lines. After
// the run it finds, from the workers' merged RESULT timelines, the pause
// each upgrade made in the RESULTs and what it consisted of.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "load_common.h"

struct UpgradeOptions {
    uint64_t count = 0;    // upgrades to make; 0: none
    double every = 5;      // seconds between them; the first this long after the start
    std::string image;     // the program installed before each upgrade
    std::string path;      // where the server runs from, and the copy goes
    std::string log_path;  // the server's log, followed for its lines; empty: not followed
};

// The server's resident set and open descriptors at one moment.
struct ServerResources {
    bool known = false;        // /proc/PID could be read
    uint64_t rss_kib = 0;      // VmRSS
    uint64_t descriptors = 0;  // entries of /proc/PID/fd
};

// One upgrade as the parent made and saw it.
struct UpgradeRecord {
    uint64_t signal_ns = 0;  // SIGUSR2 sent; 0: not sent (failure says why)
    uint64_t exec_ns = 0;    // the process first seen running the new file; 0: never
    uint64_t taken_ns = 0;   // its "START upgraded in place" line first seen; 0: never
    bool refused = false;    // a "WARN upgrade in place refused" line came instead
    ServerResources before;  // read right before the signal
    std::string failure;     // why it was not made; empty when it was
};

// Lines of the server's log from the first upgrade's signal on.
struct UpgradeLogCounts {
    uint64_t handing_over = 0;  // "STOP upgrade in place: handing ..."
    uint64_t taken_over = 0;    // "START upgraded in place to ..."
    uint64_t refused = 0;       // "WARN upgrade in place refused: ..."
    uint64_t unreadable = 0;    // "ERROR handover from the replaced program unreadable: ..."
    uint64_t disconnected = 0;  // "CLIENT disconnected: ..."
};

class Upgrader {
   public:
    Upgrader(const UpgradeOptions &options, long server_pid);
    ~Upgrader();
    // Checks the options against the SUBMITs' duration and opens the log;
    // false (error says why) when the upgrades cannot be made.
    bool prepare(double duration, std::string *error);
    // The SUBMITs start then; the upgrades are counted from it.
    void set_start(uint64_t start_ns) { start_ns_ = start_ns; }
    // Does what is due at now: the next upgrade, or watching the last one.
    // Returns when the next call is due.
    uint64_t step(uint64_t now);
    // After the window: the resources after the last upgrade, the rest of
    // the log.
    void finish();

    const std::vector<UpgradeRecord> &records() const { return records_; }
    const UpgradeLogCounts &log_counts() const { return counts_; }
    const ServerResources &after() const { return after_; }
    const UpgradeOptions &options() const { return options_; }

   private:
    void upgrade();
    void watch(uint64_t now);
    void follow_log(uint64_t now);
    bool install(std::string *error);

    UpgradeOptions options_;
    long pid_;
    uint64_t start_ns_ = 0;
    int log_fd_ = -1;
    uint64_t log_offset_ = 0;
    std::string partial_line_;  // the log's last line, until its line feed comes
    bool following_ = false;    // from the first signal on
    uint64_t image_inode_ = 0;  // the file the last upgrade installed
    uint64_t image_device_ = 0;
    std::vector<UpgradeRecord> records_;
    UpgradeLogCounts counts_;
    ServerResources after_;
};

// What the RESULT timelines say about the upgrades, and the figures away
// from them to compare with.
struct UpgradeFigures {
    struct Pause {
        double total_ms = -1;         // last RESULT before the exec to the first after it
        double before_exec_ms = -1;   // last RESULT to the exec
        double takeover_ms = -1;      // the exec to the "START upgraded in place" line
        double first_answer_ms = -1;  // that line to the first RESULT
        double latency_max_ms = -1;   // longest RESULT latency from the signal to 1 s after
                                      // the first RESULT after the exec
    };
    std::vector<Pause> pauses;             // one per upgrade record
    double gap_elsewhere_max_ms = -1;      // longest stretch without RESULTs away from upgrades
    double latency_elsewhere_max_ms = -1;  // longest RESULT latency away from upgrades
};

// Measures the upgrades against the workers' merged timeline. start_ns and
// end_ns: the SUBMIT window the timeline counts from and in.
UpgradeFigures upgrade_figures(const Upgrader &upgrader, const ResultTimeline &merged,
                               uint64_t start_ns, uint64_t end_ns);

// The summary's upgrade fields, and one line per upgrade for the reader.
std::string upgrade_summary(const Upgrader &upgrader, const UpgradeFigures &figures);
std::string upgrade_lines(const Upgrader &upgrader, const UpgradeFigures &figures,
                          uint64_t start_ns);
// For plotting: one "upgrade SIGNAL_S EXEC_S TAKEN_S" line per upgrade (-1:
// not seen), then one "result_slot START_S MAX_MS" line per 100 ms of the
// window with RESULTs, MAX_MS the longest latency among them.
void upgrade_write_raw(FILE *out, const Upgrader &upgrader, const ResultTimeline &merged,
                       uint64_t start_ns, uint64_t end_ns);
