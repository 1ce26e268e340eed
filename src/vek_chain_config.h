/* Chain server list: the one configuration file of the server.
 *
 * The file holds exactly one JSON object with the key "chain_servers", whose
 * value is a non-empty array of objects with exactly the keys "host" (a
 * non-empty string) and "port" (1 to 65535). Anything else refuses the whole
 * file. The reader is hand-written for this one shape; it logs nothing. */
#ifndef VEK_CHAIN_CONFIG_H
#define VEK_CHAIN_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_chain_server {
    char *host;    /* owned, zero-terminated, never empty; any byte but zero */
    uint16_t port; /* 1 to 65535 */
} vek_chain_server;

typedef struct vek_chain_config {
    vek_chain_server *servers; /* entries in file order; null when empty */
    size_t count;              /* entries in servers */
} vek_chain_config;

/* Reads and parses the file at path. Returns 1 and replaces the contents of
 * config (releasing the old list) on success; returns 0 and leaves config
 * exactly as it was on any failure, with nothing allocated. */
int vek_chain_config_load(vek_chain_config *config, const char *path);

/* Releases every host text and the array; leaves config empty. Idempotent. */
void vek_chain_config_close(vek_chain_config *config);

#ifdef __cplusplus
}
#endif

#endif
