/* TCP transport for the chain RPC.
 *
 * Carries one request frame to a chain node and brings back one response
 * frame. Connects lazily on the first exchange, keeps the connection between
 * exchanges and closes it on any failure, and after a response that does not
 * answer its request, so that the next exchange connects afresh. A kept
 * connection on which anything is waiting before a request goes out (the
 * node's end of stream, an error, bytes nobody asked for) is given up unused
 * and the request sent on a new one. Resolving and connecting take at most
 * 5 seconds, a host's addresses tried 250 ms apart; a send or receive that
 * makes no progress for 5 seconds fails the attempt; a whole exchange, the
 * repeat included, takes at most 10 seconds. A failed info or
 * mining-template exchange is repeated once; a submission that was sent is
 * never sent twice. Writes no log lines. */
#ifndef VEK_RPC_LINUX_H
#define VEK_RPC_LINUX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_rpc_linux {
    const char *host; /* borrowed; must outlive every exchange */
    uint16_t port;    /* TCP port of the chain node */
    int fd;           /* connected non-blocking socket, -1 when not connected */
} vek_rpc_linux;

/* Stores host and port and sets fd to -1. Does not connect, and does not
 * close a connection the record may hold: close first. */
void vek_rpc_linux_init(vek_rpc_linux *transport, const char *host, uint16_t port);

/* Closes the connection, if any. host and port stay. */
void vek_rpc_linux_close(vek_rpc_linux *transport);

/* The exchange function of the RPC client. transport is a vek_rpc_linux.
 * Returns 1 when a whole response frame (24-byte header and payload) is in
 * response and its length in *response_length; 0 otherwise, with
 * *response_length 0 and the buffer's contents meaningless. */
int vek_rpc_linux_exchange(void *transport, const uint8_t *request, size_t request_length,
                           uint8_t *response, size_t response_capacity, size_t *response_length);

#ifdef __cplusplus
}
#endif

#endif
