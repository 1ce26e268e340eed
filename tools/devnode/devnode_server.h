// The devnode's service loop: one thread, one ppoll() over the listener and
// every connection, answering each request frame with one response frame on
// the same connection, in order. A timed job refresh, held (stalled) answers
// and the end of a failure window wake the loop as well.
#pragma once

#include "devnode_options.h"

// Runs until SIGINT or SIGTERM. Returns the process exit status: 0 after an
// orderly stop, 1 when the node could not start.
[[nodiscard]] int devnode_server_run(const devnode_options &options);
