// Runs a piece of a test on a thread of its own with a 16 MiB stack.
//
// A job refresh stages 1 MiB on its stack and each adapter operation holds
// another 1052017 bytes; with AddressSanitizer's red zones that can outgrow
// a main thread started with a small stack limit, so every test that reaches
// those buffers goes through here instead of relying on the limit it
// happened to inherit.
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr size_t kStackSize = size_t{16} << 20;
// Longer than any chain exchange a test can start (5 seconds per stalled
// send or receive, at most a few exchanges per call).
constexpr time_t kJoinTimeoutSeconds = 60;

void *run(void *argument) {
    (*static_cast<const std::function<void()> *>(argument))();
    return nullptr;
}

[[noreturn]] void fail(const char *what) {
    // The thread still uses the caller's frame; nothing can continue safely.
    std::fprintf(stderr, "run_on_large_stack: %s\n", what);
    std::abort();
}

}  // namespace

void run_on_large_stack(const std::function<void()> &body) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) fail("pthread_attr_init failed");
    if (pthread_attr_setstacksize(&attributes, kStackSize) != 0) fail("stack size refused");
    pthread_t thread;
    int started =
        pthread_create(&thread, &attributes, run, const_cast<std::function<void()> *>(&body));
    pthread_attr_destroy(&attributes);
    if (started != 0) fail("pthread_create failed");

    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kJoinTimeoutSeconds;
    if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) fail("the body did not finish");
}
