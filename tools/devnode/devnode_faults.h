// Fault injection: decides, request by request, whether the node answers
// normally, answers a failure status, holds its answer back or drops the
// connection. Every fault it injects is logged, so a rehearsal's log shows
// what the node did beside what the stratum server made of it.
#pragma once

#include <cstdint>
#include <vector>

#include "devnode_options.h"

struct devnode_fault_plan {
    bool drop;          // close the connection without answering
    unsigned status;    // 0: serve the request; else answer this status, no payload
    uint32_t stall_ms;  // 0: answer at once; else hold the answer this long
};

struct devnode_faults {
    devnode_fault_options options;
    uint64_t requests;      // well-formed requests seen, all connections
    bool window_open;       // failure answers are still due by time
    int64_t window_end_ms;  // monotonic end of --fail-for, when window_open
    bool drop_pending;      // the node is still to fail part-way (--drop-after)
    bool dropping;          // it has failed: every request is dropped
    int64_t drop_at_ms;     // monotonic moment of that failure, when drop_pending
};

void devnode_faults_init(devnode_faults *faults, const devnode_fault_options &options,
                         int64_t now_ms);

// Counts one request and says what to do with it.
[[nodiscard]] devnode_fault_plan devnode_faults_next(devnode_faults *faults, uint16_t method,
                                                     int64_t now_ms);

// The next moment the faults change by time (monotonic ms): the failure
// window closes or the node fails part-way; -1 if there is none to wait for.
// devnode_faults_tick logs each change once its time has come.
[[nodiscard]] int64_t devnode_faults_deadline(const devnode_faults *faults);
void devnode_faults_tick(devnode_faults *faults, int64_t now_ms);

// True once the node has failed part-way: the caller closes every open
// connection, and every request from then on is dropped.
[[nodiscard]] bool devnode_faults_dropping(const devnode_faults *faults);

// --bad-template: spoils the status-0 template answer in frame (a whole
// response frame) the way the option names, and logs it against the request
// just counted. Nothing changes without the option.
void devnode_faults_spoil_template(const devnode_faults *faults, std::vector<uint8_t> *frame);

// How --bad-template spoils a template, for the log.
[[nodiscard]] const char *devnode_spoil_text(devnode_spoil kind);
