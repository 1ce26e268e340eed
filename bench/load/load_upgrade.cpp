// The load generator's upgrades in place: installing the program, the
// signal, watching the exec and the log, and the pauses in the RESULTs.
#include "load_upgrade.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vek_log_lines.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000ULL;
constexpr uint64_t kNsPerSecond = 1000000000ULL;
// While an upgrade is under way its moments are looked for this often: the
// resolution of the exec and takeover times.
constexpr uint64_t kWatchNs = kNsPerMs;
// An upgrade not seen through by then is left as it is (exec or line 0).
constexpr uint64_t kWatchLimitNs = 5 * kNsPerSecond;
// Otherwise the parent wakes this often to follow the log.
constexpr uint64_t kIdleNs = 100 * kNsPerMs;
// RESULTs this long after the first one that follows an upgrade still count
// as around it: the backlog of the pause is answered then.
constexpr uint64_t kAroundAfterMs = 1000;
constexpr size_t kLogChunk = 1 << 20;

// The text of a log line's format up to its first conversion: what every
// line made from it starts with, after the timestamp.
std::string line_start(const char *format) {
    const char *percent = std::strchr(format, '%');
    return percent == nullptr ? std::string(format) : std::string(format, percent);
}

ServerResources read_resources(long pid) {
    ServerResources r;
    r.known = read_process_resources(pid, &r.rss_kib, &r.descriptors);
    return r;
}

std::string resources_text(const ServerResources &r) {
    if (!r.known) return "n/a";
    return std::to_string(r.rss_kib) + " KiB, " + std::to_string(r.descriptors) + " descriptors";
}

}  // namespace

Upgrader::Upgrader(const UpgradeOptions &options, long server_pid)
    : options_(options), pid_(server_pid) {}

Upgrader::~Upgrader() {
    if (log_fd_ != -1) close(log_fd_);
}

bool Upgrader::prepare(double duration, std::string *error) {
    if (options_.count == 0) return true;
    // The last upgrade needs SUBMITs after it, or its pause shows nothing.
    if (static_cast<double>(options_.count + 1) * options_.every > duration) {
        *error = "--duration must reach one --upgrade-every past the last upgrade";
        return false;
    }
    if (pid_ <= 0 || options_.image.empty() || options_.path.empty()) {
        *error = "--upgrades needs --server-pid, --upgrade-image and --upgrade-path";
        return false;
    }
    if (!options_.log_path.empty()) {
        log_fd_ = open(options_.log_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (log_fd_ == -1) {
            *error = options_.log_path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A copy of the image written beside the path and renamed over it: a
// running program's file is never written, and the path always names a
// whole program.
bool Upgrader::install(std::string *error) {
    std::string fresh = options_.path + ".vek-load-new";
    int in = open(options_.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in == -1) {
        *error = options_.image + ": " + std::strerror(errno);
        return false;
    }
    int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out == -1) {
        *error = fresh + ": " + std::strerror(errno);
        close(in);
        return false;
    }
    static char chunk[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, chunk + done, static_cast<size_t>(n - done));
            if (w == -1 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            if (w > 0) done += w;
        }
        if (!ok) break;
    }
    struct stat st = {};
    ok = ok && fstat(out, &st) == 0;
    if (close(out) == -1) ok = false;
    close(in);
    if (!ok || rename(fresh.c_str(), options_.path.c_str()) == -1) {
        *error = "installing " + options_.path + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    image_inode_ = st.st_ino;
    image_device_ = st.st_dev;
    return true;
}

void Upgrader::upgrade() {
    UpgradeRecord record;
    record.before = read_resources(pid_);
    if (!install(&record.failure)) {
        records_.push_back(record);
        return;
    }
    follow_log(now_ns());
    following_ = true;
    if (kill(static_cast<pid_t>(pid_), SIGUSR2) == -1) {
        record.failure = std::string("SIGUSR2: ") + std::strerror(errno);
        records_.push_back(record);
        return;
    }
    record.signal_ns = now_ns();
    records_.push_back(record);
}

// The exec: /proc/PID/exe names the file just installed.
void Upgrader::watch(uint64_t now) {
    UpgradeRecord &r = records_.back();
    if (r.exec_ns != 0) return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/exe", pid_);
    struct stat st = {};
    if (stat(path, &st) == 0 && st.st_ino == image_inode_ && st.st_dev == image_device_) {
        r.exec_ns = now;
    }
}

// Reads what the log gained and counts its lines; the upgrade under way
// gets the time its outcome's line was first seen.
void Upgrader::follow_log(uint64_t now) {
    if (log_fd_ == -1) return;
    static const std::string kHandingOver = line_start(kLineUpgradeHandingOver);
    static const std::string kTakenOver = line_start(kLineUpgradeTakenOver);
    static const std::string kRefused = line_start(kLineUpgradeRefused);
    static const std::string kUnreadable = line_start(kLineHandoverUnreadable);
    static const std::string kDisconnected = line_start(kLineDisconnected);
    static char chunk[kLogChunk];
    for (;;) {
        ssize_t n = pread(log_fd_, chunk, sizeof chunk, static_cast<off_t>(log_offset_));
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return;
        log_offset_ += static_cast<uint64_t>(n);
        if (!following_) {
            // Only the last line's start is kept, so that following begins
            // at a line's start.
            const void *feed = memrchr(chunk, '\n', static_cast<size_t>(n));
            if (feed == nullptr) {
                partial_line_.append(chunk, static_cast<size_t>(n));
            } else {
                const char *rest = static_cast<const char *>(feed) + 1;
                partial_line_.assign(rest, static_cast<size_t>(chunk + n - rest));
            }
            continue;
        }
        partial_line_.append(chunk, static_cast<size_t>(n));
        size_t begin = 0;
        for (size_t end; (end = partial_line_.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            // "[timestamp] " and the message.
            size_t text = partial_line_.find("] ", begin);
            if (text == std::string::npos || text > end) continue;
            text += 2;
            auto starts = [&](const std::string &s) {
                return partial_line_.compare(text, s.size(), s) == 0;
            };
            UpgradeRecord *r = records_.empty() ? nullptr : &records_.back();
            if (starts(kHandingOver)) {
                counts_.handing_over++;
            } else if (starts(kTakenOver)) {
                counts_.taken_over++;
                if (r != nullptr && r->taken_ns == 0) r->taken_ns = now;
            } else if (starts(kRefused)) {
                counts_.refused++;
                if (r != nullptr) r->refused = true;
            } else if (starts(kUnreadable)) {
                counts_.unreadable++;
            } else if (starts(kDisconnected)) {
                counts_.disconnected++;
            }
        }
        partial_line_.erase(0, begin);
    }
}

uint64_t Upgrader::step(uint64_t now) {
    if (options_.count == 0) return now + kIdleNs;
    uint64_t every = static_cast<uint64_t>(options_.every * kNsPerSecond);
    uint64_t next = start_ns_ + (records_.size() + 1) * every;
    if (records_.size() < options_.count && now >= next) {
        upgrade();
        now = now_ns();
        next += every;
    }
    follow_log(now);
    if (!records_.empty()) {
        const UpgradeRecord &r = records_.back();
        bool settled = r.signal_ns == 0 || r.refused || (r.exec_ns != 0 && r.taken_ns != 0) ||
                       (r.exec_ns != 0 && log_fd_ == -1) || now - r.signal_ns > kWatchLimitNs;
        if (!settled) {
            watch(now);
            return now + kWatchNs;
        }
    }
    uint64_t wake = now + kIdleNs;
    return records_.size() < options_.count ? std::min(wake, next) : wake;
}

void Upgrader::finish() {
    if (options_.count == 0) return;
    after_ = read_resources(pid_);
    follow_log(now_ns());
}

UpgradeFigures upgrade_figures(const Upgrader &upgrader, const ResultTimeline &timeline,
                               uint64_t start_ns, uint64_t end_ns) {
    UpgradeFigures figures;
    const std::vector<UpgradeRecord> &records = upgrader.records();
    if (records.empty()) return figures;
    const ResultTimeline *merged = &timeline;
    uint64_t window_ms = std::min<uint64_t>((end_ns - start_ns) / kNsPerMs, kTimelineMs);
    auto ms_of = [start_ns](uint64_t ns) { return ns > start_ns ? (ns - start_ns) / kNsPerMs : 0; };
    // Slots of RESULTs around an upgrade, from its signal to a second after
    // the first RESULT that follows it.
    std::vector<bool> around(kTimelineSlots, false);
    // The millisecond of each upgrade's exec (its signal's when no exec was
    // seen): the stretch without RESULTs that spans it is the upgrade's pause.
    std::vector<uint64_t> anchors;
    for (const UpgradeRecord &r : records) {
        UpgradeFigures::Pause pause;
        if (r.signal_ns == 0) {
            figures.pauses.push_back(pause);
            continue;
        }
        uint64_t anchor = ms_of(r.exec_ns != 0 ? r.exec_ns : r.signal_ns);
        anchors.push_back(anchor);
        uint64_t last = anchor + 1;  // none yet
        for (uint64_t ms = anchor + 1; ms-- > 0;) {
            if (timeline_arrived(*merged, ms)) {
                last = ms;
                break;
            }
        }
        uint64_t first = kTimelineMs;
        for (uint64_t ms = anchor + 1; ms < kTimelineMs; ms++) {
            if (timeline_arrived(*merged, ms)) {
                first = ms;
                break;
            }
        }
        uint64_t around_end = first < kTimelineMs ? first + kAroundAfterMs : anchor + 2000;
        double latency = -1;
        for (uint64_t slot = ms_of(r.signal_ns) / kTimelineSlotMs;
             slot <= around_end / kTimelineSlotMs && slot < kTimelineSlots; slot++) {
            around[slot] = true;
            if (merged->max_latency_us[slot] > 0)
                latency = std::max(latency, merged->max_latency_us[slot] / 1000.0);
        }
        pause.latency_max_ms = latency;
        if (last <= anchor && first < kTimelineMs) {
            // The parts at the timeline's millisecond: the exec and the
            // line are seen within a millisecond of their moment, and the
            // first answer often comes within the line's millisecond.
            pause.total_ms = static_cast<double>(first - last);
            if (r.exec_ns != 0) pause.before_exec_ms = static_cast<double>(anchor - last);
            if (r.exec_ns != 0 && r.taken_ns != 0) {
                uint64_t taken = std::clamp<uint64_t>(ms_of(r.taken_ns), anchor, first);
                pause.takeover_ms = static_cast<double>(taken - anchor);
                pause.first_answer_ms = static_cast<double>(first - taken);
            }
        }
        figures.pauses.push_back(pause);
    }
    // Away from the upgrades: the gaps between RESULTs within the window
    // that span no upgrade, and the latencies outside the slots around one.
    uint64_t previous = kTimelineMs;
    for (uint64_t ms = 0; ms < window_ms; ms++) {
        if (!timeline_arrived(*merged, ms)) continue;
        if (previous != kTimelineMs) {
            bool spans = std::any_of(anchors.begin(), anchors.end(),
                                     [&](uint64_t a) { return a >= previous && a < ms; });
            if (!spans)
                figures.gap_elsewhere_max_ms =
                    std::max(figures.gap_elsewhere_max_ms, static_cast<double>(ms - previous));
        }
        previous = ms;
    }
    for (uint64_t slot = 0; slot < window_ms / kTimelineSlotMs; slot++) {
        if (around[slot] || merged->max_latency_us[slot] == 0) continue;
        figures.latency_elsewhere_max_ms =
            std::max(figures.latency_elsewhere_max_ms, merged->max_latency_us[slot] / 1000.0);
    }
    return figures;
}

std::string upgrade_summary(const Upgrader &upgrader, const UpgradeFigures &figures) {
    const UpgradeLogCounts &c = upgrader.log_counts();
    uint64_t signalled = 0;
    for (const UpgradeRecord &r : upgrader.records()) signalled += r.signal_ns != 0 ? 1 : 0;
    std::vector<double> pauses;
    double latency = -1;
    for (const UpgradeFigures::Pause &p : figures.pauses) {
        if (p.total_ms >= 0) pauses.push_back(p.total_ms);
        latency = std::max(latency, p.latency_max_ms);
    }
    std::sort(pauses.begin(), pauses.end());
    double p50 = pauses.empty() ? -1 : pauses[pauses.size() / 2];
    double max = pauses.empty() ? -1 : pauses.back();
    const std::vector<UpgradeRecord> &records = upgrader.records();
    ServerResources before = records.empty() ? ServerResources{} : records.front().before;
    ServerResources after = upgrader.after();
    auto known = [](const ServerResources &r, uint64_t v) {
        return r.known ? std::to_string(v) : std::string("n/a");
    };
    bool log = !upgrader.options().log_path.empty();
    auto logged = [log](uint64_t v) { return log ? std::to_string(v) : std::string("n/a"); };
    return "upgrades=" + std::to_string(upgrader.options().count) +
           " signalled=" + std::to_string(signalled) + " taken_over=" + logged(c.taken_over) +
           " handing_over=" + logged(c.handing_over) + " refused=" + logged(c.refused) +
           " unreadable=" + logged(c.unreadable) + " disconnect_lines=" + logged(c.disconnected) +
           " upgrade_pause_p50_ms=" + figure(p50, 0) + " upgrade_pause_max_ms=" + figure(max, 0) +
           " gap_elsewhere_max_ms=" + figure(figures.gap_elsewhere_max_ms, 0) +
           " result_max_near_upgrade_ms=" + figure(latency, 0) +
           " result_max_elsewhere_ms=" + figure(figures.latency_elsewhere_max_ms, 0) +
           " server_rss_kib=" + known(before, before.rss_kib) + "->" + known(after, after.rss_kib) +
           " server_fds=" + known(before, before.descriptors) + "->" +
           known(after, after.descriptors);
}

std::string upgrade_lines(const Upgrader &upgrader, const UpgradeFigures &figures,
                          uint64_t start_ns) {
    std::string out;
    const std::vector<UpgradeRecord> &records = upgrader.records();
    for (size_t i = 0; i < records.size(); i++) {
        const UpgradeRecord &r = records[i];
        const UpgradeFigures::Pause &p = figures.pauses[i];
        out += "load-bench: upgrade " + std::to_string(i + 1);
        if (r.signal_ns == 0) {
            out += ": not made: " + r.failure + "\n";
            continue;
        }
        const char *outcome = r.refused         ? "refused"
                              : r.taken_ns != 0 ? "taken over"
                              : r.exec_ns != 0  ? "exec seen, no START line"
                                                : "no exec seen";
        out += " at " + figure(static_cast<double>(r.signal_ns - start_ns) / 1e9, 2) +
               " s: " + outcome + "; pause " + figure(p.total_ms, 0) +
               " ms = " + figure(p.before_exec_ms, 0) + " last RESULT to exec + " +
               figure(p.takeover_ms, 0) + " exec to START line + " + figure(p.first_answer_ms, 0) +
               " to the first RESULT; RESULT max " + figure(p.latency_max_ms, 0) +
               " ms; server before: " + resources_text(r.before) + "\n";
    }
    return out;
}

void upgrade_write_raw(FILE *out, const Upgrader &upgrader, const ResultTimeline &merged,
                       uint64_t start_ns, uint64_t end_ns) {
    auto seconds = [start_ns](uint64_t ns) {
        return ns != 0 ? static_cast<double>(ns - start_ns) / 1e9 : -1.0;
    };
    for (const UpgradeRecord &r : upgrader.records()) {
        std::fprintf(out, "upgrade %.3f %.3f %.3f\n", seconds(r.signal_ns), seconds(r.exec_ns),
                     seconds(r.taken_ns));
    }
    uint64_t slots =
        std::min<uint64_t>((end_ns - start_ns) / kNsPerMs / kTimelineSlotMs, kTimelineSlots);
    for (uint64_t slot = 0; slot < slots; slot++) {
        if (merged.max_latency_us[slot] == 0) continue;
        std::fprintf(out, "result_slot %.1f %.1f\n",
                     static_cast<double>(slot * kTimelineSlotMs) / 1000.0,
                     merged.max_latency_us[slot] / 1000.0);
    }
}
