/* A session and what it needs to reach one chain node, set up the way every
 * user of the session interface sets it up: an RPC client over the caller's
 * transport, the chain RPC adapter on that client, the operations table
 * bound to the adapter, and a fresh session. Each part points at the one
 * before it, so a stack stays where it was initialised. Shared by
 * vek-session-example and the session fuzz target. */
#ifndef VEK_SESSION_STACK_H
#define VEK_SESSION_STACK_H

#include <stddef.h>

#include "vek_chain_rpc_adapter.h"
#include "vek_rpc_client.h"
#include "vek_stratum.h"

typedef struct session_stack {
    vek_rpc_client rpc;            /* frames requests for the transport */
    vek_chain_rpc_adapter adapter; /* the chain operations over rpc */
    vek_chain_ops ops;             /* bound to adapter; what the session calls */
    vek_stratum_session session;   /* one miner's session */
} session_stack;

/* The transport is borrowed: it must outlive every call through the stack. */
static inline void session_stack_init(session_stack *stack, void *transport,
                                      vek_rpc_exchange_fn exchange) {
    vek_rpc_client_init(&stack->rpc, transport, exchange);
    vek_chain_rpc_adapter_init(&stack->adapter, &stack->rpc);
    vek_chain_rpc_adapter_bind(&stack->adapter, &stack->ops);
    vek_stratum_session_init(&stack->session, NULL);
}

#endif
