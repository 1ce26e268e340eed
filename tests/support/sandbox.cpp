#include "sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vek_test {
namespace {

constexpr const char *k_config_dir = "/etc/vek-stratum";
constexpr const char *k_log_root = "/var/log";
constexpr const char *k_log_dir = "/var/log/stratum";

bool g_entered = false;
std::string g_unavailable;  // why namespaces cannot be had without root; empty if they can
std::string g_scratch;      // the scratch tmpfs; empty until mounted

::testing::AssertionResult sys_failure(const std::string &what) {
    int saved = errno;
    return ::testing::AssertionFailure()
           << "sandbox: " << what << ": " << std::strerror(saved) << " (errno " << saved << ")";
}

::testing::AssertionResult mount_tmpfs(const char *path) {
    if (mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1) {
        return sys_failure(std::string("mount tmpfs on ") + path);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) == -1 && errno != EEXIST) {
        return sys_failure("mkdir " + path);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return sys_failure("socket for the loopback interface");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (ioctl(fd, SIOCGIFFLAGS, &request) == -1) {
        result = sys_failure("SIOCGIFFLAGS lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(fd, SIOCSIFFLAGS, &request) == -1) {
            result = sys_failure("SIOCSIFFLAGS lo");
        }
    }
    close(fd);
    return result;
}

// Detaches the scratch tmpfs and removes its directory when the process
// ends. The /etc overlay keeps its own reference to its layers, so it stays
// usable for as long as anything still runs.
void release_scratch() {
    if (!g_scratch.empty()) {
        umount2(g_scratch.c_str(), MNT_DETACH);
        rmdir(g_scratch.c_str());
        g_scratch.clear();
    }
}

// A tmpfs on a new directory under /tmp holds the overlay's writable layer
// and the test's scratch files; /tmp itself stays as it is, since the build
// tree (and with it the server binary) may live there.
::testing::AssertionResult make_scratch() {
    char scratch[] = "/tmp/vek-sandbox-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        return sys_failure("mkdtemp under /tmp");
    }
    if (auto mounted = mount_tmpfs(scratch); !mounted) {
        rmdir(scratch);
        return mounted;
    }
    g_scratch = scratch;
    std::atexit(release_scratch);
    for (const char *sub : {"/upper", "/work", "/files"}) {
        if (auto made = make_dir(g_scratch + sub); !made) {
            return made;
        }
    }
    return ::testing::AssertionSuccess();
}

// Gives /etc a writable layer in memory, so the test can create
// /etc/vek-stratum without writing to the host's /etc.
::testing::AssertionResult private_etc() {
    std::string options =
        "lowerdir=/etc,upperdir=" + g_scratch + "/upper,workdir=" + g_scratch + "/work";
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) == -1) {
        return sys_failure("mount overlay on /etc (" + options + ")");
    }
    return ::testing::AssertionSuccess();
}

bool write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

}  // namespace

// Without root, a user namespace of its own in which the caller is root,
// which is what the network and mount namespaces below need. Empty on
// success, else why the kernel refused.
std::string enter_user_namespace() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) == -1) {
        return std::string("unshare(CLONE_NEWUSER): ") + std::strerror(errno);
    }
    // setgroups must be denied before an unprivileged process may map its
    // group.
    if (!write_file("/proc/self/setgroups", "deny")) {
        return std::string("/proc/self/setgroups: ") + std::strerror(errno);
    }
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) {
        return std::string("/proc/self/uid_map: ") + std::strerror(errno);
    }
    if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        return std::string("/proc/self/gid_map: ") + std::strerror(errno);
    }
    return std::string();
}

namespace {

::testing::AssertionResult enter_namespaces() {
    bool as_user = geteuid() != 0;
    if (as_user) {
        if (std::string why = enter_user_namespace(); !why.empty()) {
            g_unavailable = why;
            return ::testing::AssertionFailure() << "sandbox: " << why;
        }
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) == -1) {
        int saved = errno;
        if (as_user) {
            g_unavailable =
                std::string("unshare(CLONE_NEWNS | CLONE_NEWNET) in a user namespace: ") +
                std::strerror(saved);
        }
        return ::testing::AssertionFailure()
               << "sandbox: unshare(CLONE_NEWNS | CLONE_NEWNET) failed: " << std::strerror(saved)
               << " (errno " << saved << ", euid " << geteuid() << ")";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        return sys_failure("make / private");
    }
    if (auto up = loopback_up(); !up) {
        return up;
    }
    if (auto made = make_scratch(); !made) {
        return made;
    }
    return private_etc();
}

// Replaces whatever is mounted on path (from an earlier call) by a new tmpfs.
::testing::AssertionResult fresh_tmpfs(const char *path, bool replace) {
    if (replace && umount2(path, MNT_DETACH) == -1) {
        return sys_failure(std::string("detach ") + path);
    }
    return mount_tmpfs(path);
}

}  // namespace

std::string sandbox_unavailable() {
    if (g_unavailable.empty()) {
        return std::string();
    }
    return "needs private network and mount namespaces: run as root, or allow unprivileged user "
           "namespaces (sysctl user.max_user_namespaces, kernel.unprivileged_userns_clone); " +
           g_unavailable;
}

void leave_sandbox() {
    release_scratch();
}

std::string sandbox_files_dir() {
    return g_scratch.empty() ? std::string() : g_scratch + "/files";
}

::testing::AssertionResult enter_sandbox(const sandbox_options &options) {
    bool replace = g_entered;
    if (!g_entered) {
        if (auto entered = enter_namespaces(); !entered) {
            return entered;
        }
        g_entered = true;
        if (auto made = make_dir(k_config_dir); !made) {
            return made;
        }
    }
    if (auto mounted = fresh_tmpfs(k_config_dir, replace); !mounted) {
        return mounted;
    }
    if (auto mounted = fresh_tmpfs(k_log_root, replace); !mounted) {
        return mounted;
    }
    if (options.log_directory) {
        if (auto made = make_dir(k_log_dir); !made) {
            return made;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vek_test
