#include "devnode_faults.h"

#include "devnode_log.h"
#include "vek_rpc_client.h"

static bool is_nth(uint64_t count, uint64_t every) {
    return every != 0 && count % every == 0;
}

void devnode_faults_init(devnode_faults *faults, const devnode_fault_options &options,
                         int64_t now_ms) {
    faults->options = options;
    faults->requests = 0;
    faults->window_open = options.fail_status != 0 && options.fail_for_s != 0;
    faults->window_end_ms = now_ms + static_cast<int64_t>(options.fail_for_s) * 1000;
    faults->drop_pending = options.drop_after_s != 0;
    faults->dropping = false;
    faults->drop_at_ms = now_ms + static_cast<int64_t>(options.drop_after_s) * 1000;
}

int64_t devnode_faults_deadline(const devnode_faults *faults) {
    int64_t deadline = faults->window_open ? faults->window_end_ms : -1;
    if (faults->drop_pending && (deadline == -1 || faults->drop_at_ms < deadline)) {
        deadline = faults->drop_at_ms;
    }
    return deadline;
}

void devnode_faults_tick(devnode_faults *faults, int64_t now_ms) {
    if (faults->window_open && now_ms >= faults->window_end_ms) {
        faults->window_open = false;
        devnode_log("FAULT failure window of %u s over; serving normally.",
                    faults->options.fail_for_s);
    }
    if (faults->drop_pending && now_ms >= faults->drop_at_ms) {
        faults->drop_pending = false;
        faults->dropping = true;
        devnode_log(
            "FAULT %u s after start: closing every connection; dropping every request "
            "from now on.",
            faults->options.drop_after_s);
    }
}

bool devnode_faults_dropping(const devnode_faults *faults) {
    return faults->dropping;
}

devnode_fault_plan devnode_faults_next(devnode_faults *faults, uint16_t method, int64_t now_ms) {
    devnode_faults_tick(faults, now_ms);
    const devnode_fault_options &options = faults->options;
    uint64_t n = ++faults->requests;
    auto request = static_cast<unsigned long long>(n);
    devnode_fault_plan plan = {false, 0, 0};
    if (faults->dropping || is_nth(n, options.drop_every)) {
        devnode_log("FAULT request %llu (method 0x%04x): closing the connection unanswered.",
                    request, method);
        plan.drop = true;
        return plan;
    }
    bool failing_now = options.fail_for_s == 0 || faults->window_open;
    if (options.fail_status != 0 && failing_now && is_nth(n, options.fail_every)) {
        devnode_log("FAULT request %llu (method 0x%04x): answering status %u.", request, method,
                    options.fail_status);
        plan.status = options.fail_status;
    }
    if (options.stall_ms != 0 && is_nth(n, options.stall_every)) {
        devnode_log("FAULT request %llu (method 0x%04x): holding the answer for %u ms.", request,
                    method, options.stall_ms);
        plan.stall_ms = options.stall_ms;
    }
    bool submission = method == VEK_RPC_SUBMIT_SHARE || method == VEK_RPC_SUBMIT_WORK;
    if (submission && options.submit_delay_ms > plan.stall_ms) {
        devnode_log("FAULT request %llu (method 0x%04x): answering the submission after %u ms.",
                    request, method, options.submit_delay_ms);
        plan.stall_ms = options.submit_delay_ms;
    }
    return plan;
}
