/* Chain RPC client.
 *
 * Builds one request frame per call, hands it to the exchange function, and
 * checks the response before anything reaches the caller: on any status but
 * VEK_RPC_OK the caller's response buffer is untouched and the response
 * length is 0. The client never retries and writes no log lines. The frame,
 * template and payload layouts are in vek_layout.h. */
#ifndef VEK_RPC_CLIENT_H
#define VEK_RPC_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. Node statuses 1 to 10 reach the caller unchanged (with an
 * empty payload only); 2, 3, 4, 6 and 8 have no name of their own. */
enum {
    VEK_RPC_OK = 0,
    VEK_RPC_INVALID = 1,      /* bad arguments or a malformed response */
    VEK_RPC_UNAVAILABLE = 5,  /* node reachable, cannot serve the request */
    VEK_RPC_ABOVE_TARGET = 7, /* proof does not meet the target */
    VEK_RPC_CAPACITY = 9,     /* buffer allocation or capacity failure */
    VEK_RPC_STALE = 10,       /* the work is stale */
    VEK_RPC_TRANSPORT = 11    /* the exchange failed; only the client's own */
};

/* Methods. */
enum {
    VEK_RPC_INFO = 0x0001,
    VEK_RPC_MINING_TEMPLATE = 0x2002,
    VEK_RPC_SUBMIT_WORK = 0x2003,
    VEK_RPC_SUBMIT_SHARE = 0x2004
};

/* Largest payload in either direction. */
enum { VEK_RPC_MAX_PAYLOAD = 1052017 };

/* Carries request_length bytes of request to the node and receives one whole
 * response frame into response (capacity bytes). Returns non-zero with
 * *response_length set when a whole frame is in the buffer, 0 on failure. */
typedef int (*vek_rpc_exchange_fn)(void *transport, const uint8_t *request, size_t request_length,
                                   uint8_t *response, size_t response_capacity,
                                   size_t *response_length);

typedef struct vek_rpc_client {
    void *transport;              /* handed unchanged to exchange; not owned */
    vek_rpc_exchange_fn exchange; /* carries one frame each way */
    uint64_t next_request_id;     /* 1 after init; 0 is never sent */
} vek_rpc_client;

void vek_rpc_client_init(vek_rpc_client *client, void *transport, vek_rpc_exchange_fn exchange);

/* Each returns a VEK_RPC_* status. *response_length is 0 unless the status is
 * VEK_RPC_OK, when it holds the payload length copied into response. */
unsigned vek_rpc_client_info(vek_rpc_client *client, uint8_t *response, size_t capacity,
                             size_t *response_length);
unsigned vek_rpc_client_mining_template(vek_rpc_client *client, uint8_t *response, size_t capacity,
                                        size_t *response_length);
unsigned vek_rpc_client_submit_work(vek_rpc_client *client, const uint8_t *payload,
                                    size_t payload_length, uint8_t *response, size_t capacity,
                                    size_t *response_length);
/* response must hold 32 bytes; the payload must be exactly 277 bytes. */
unsigned vek_rpc_client_submit_share(vek_rpc_client *client, const uint8_t *payload,
                                     size_t payload_length, uint8_t *response);

#ifdef __cplusplus
}
#endif

#endif
