/* vek-session-example HOST PORT [NONCE]
 *
 * Serves one made-up miner through the session interface, the way a library
 * user would: a TCP transport and an RPC client for the chain node at
 * HOST:PORT, the chain RPC adapter bound into an operations table, then
 * subscribe, register an identity, refresh a job from the node's template
 * and submit one nonce (NONCE, decimal or 0x-prefixed hexadecimal; 1 when
 * left out). Prints each status; exits 0 when the node took the nonce, 1
 * when any step failed, 2 on a usage error. */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "session_stack.h"
#include "vek_rpc_linux.h"
#include "vek_stratum.h"

/* Just over 1 MiB. Kept out of main's frame: the refresh below stages
 * another 1 MiB on the stack and the adapter's template operation another
 * 1052017 bytes beneath it. */
static vek_stratum_job job;

/* 1 when text is a whole unsigned number of at most max. strtoull would
 * also take a sign and leading blanks; neither is a number here. */
static int parse_number(const char *text, uint64_t max, uint64_t *value) {
    if (text[0] < '0' || text[0] > '9') return 0;
    char *end = NULL;
    errno = 0;
    unsigned long long parsed = strtoull(text, &end, 0);
    if (*end != '\0' || errno == ERANGE || parsed > max) return 0;
    *value = (uint64_t)parsed;
    return 1;
}

/* "vek0_", 63 characters of the miner's choosing, and the zero at byte 68. */
static void make_identity(uint8_t identity[VEK_STRATUM_IDENTITY_SIZE]) {
    static const char name[] = "vek0_session-example-";
    static const char digits[] = "0123456789abcdef";
    size_t prefix = sizeof name - 1;
    memcpy(identity, name, prefix);
    for (size_t i = prefix; i < VEK_STRATUM_IDENTITY_SIZE - 1; i++) {
        identity[i] = (uint8_t)digits[i % 16];
    }
    identity[VEK_STRATUM_IDENTITY_SIZE - 1] = 0;
}

static int report(const char *step, int32_t status) {
    printf("%s %" PRId32 "\n", step, status);
    return status == VEK_STRATUM_OK;
}

int main(int argc, char **argv) {
    uint64_t port = 0;
    uint64_t nonce = 1;
    if (argc < 3 || argc > 4 || !parse_number(argv[2], UINT16_MAX, &port) || port == 0 ||
        (argc == 4 && !parse_number(argv[3], UINT64_MAX, &nonce))) {
        fprintf(stderr, "usage: %s HOST PORT [NONCE]\n", argv[0]);
        return 2;
    }

    /* The transport borrows argv[1]; both outlive every exchange below. */
    vek_rpc_linux transport;
    vek_rpc_linux_init(&transport, argv[1], (uint16_t)port);
    session_stack stack;
    session_stack_init(&stack, &transport, vek_rpc_linux_exchange);
    uint8_t identity[VEK_STRATUM_IDENTITY_SIZE];
    make_identity(identity);

    int taken = report("subscribe", vek_stratum_subscribe(&stack.session, 1)) &&
                report("register", vek_stratum_register_identity(&stack.session, identity)) &&
                report("refresh", vek_stratum_job_refresh(&job, &stack.ops));
    if (taken) {
        printf("job block_length=%" PRIu64 " header_value=%" PRIu64 "\n", job.block_length,
               job.header_value);
        taken = report("submit", vek_stratum_submit(&stack.session, &job, nonce, &stack.ops));
    }

    vek_rpc_linux_close(&transport);
    return taken ? 0 : 1;
}
