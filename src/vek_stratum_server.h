/* The stratum server: one record holding the whole server state, and its
 * lifecycle.
 *
 * init, then run (blocks until a stop is requested), then close. stop only
 * stores 0 into running and is safe in a signal handler. The record is just
 * over 1 MiB (the template buffer) and is meant to be a static object. */
#ifndef VEK_STRATUM_SERVER_H
#define VEK_STRATUM_SERVER_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vek_chain_config.h"
#include "vek_rpc_client.h"
#include "vek_rpc_linux.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VEK_CLIENT_BUFFER_SIZE = 77, VEK_CLIENT_ADDRESS_SIZE = 70 };

/* Proofs of the current template already forwarded to the chain node, so
 * that a replay is answered by the server instead of reaching the node.
 * The chain node's block id covers the job's header and the nonce, not the
 * miner, so the nonce alone names a proof of the one template the table
 * belongs to. 4096 nonces (32 KiB, once per server) is far more than the
 * shares one template sees at a share target ten times the chain target;
 * past that the oldest proof is forgotten first. */
enum { VEK_REPLAY_CAPACITY = 4096 };

typedef struct vek_replay_table {
    uint64_t nonces[VEK_REPLAY_CAPACITY]; /* ring of forwarded nonces */
    uint64_t count;                       /* nonces held, up to the capacity */
    uint64_t next;                        /* slot the next nonce goes into */
    uint64_t template_length;             /* length of the template they were found on */
    uint8_t template_digest[32];          /* SHA-256 of that template's bytes */
} vek_replay_table;

/* Jobs that stopped being current lately (replaced by a new job, or
 * dropped with the work), so that a proof that crossed the change in
 * flight is not held against its miner. Four cover the changes of several
 * seconds even when the node's work is dropped and replaced again and
 * again; past that the oldest is forgotten first. */
enum { VEK_RETIRED_JOBS = 4 };

typedef struct vek_retired_jobs {
    uint8_t job_ids[VEK_RETIRED_JOBS][32]; /* ring of job ids */
    uint64_t retired_ms[VEK_RETIRED_JOBS]; /* 1 + when each stopped being current; 0: empty */
    uint64_t next;                         /* slot the next retired job goes into */
} vek_retired_jobs;

/* One miner connection. Allocated zero-filled on accept; freed only by
 * client_remove. */
typedef struct vek_stratum_client {
    int64_t fd;                               /* non-blocking socket; -1 once closed */
    uint8_t buffer[VEK_CLIENT_BUFFER_SIZE];   /* inbound frame being assembled */
    uint64_t received;                        /* bytes of buffer filled, 0 to 77 */
    uint8_t sent_job_id[32];                  /* job_id of the last JOB sent */
    uint64_t hashrate;                        /* hashes per second from HASH_PROGRESS */
    char address[VEK_CLIENT_ADDRESS_SIZE];    /* registered address and a zero byte */
    uint32_t registered;                      /* 1 once an ADDRESS was accepted */
    uint32_t job_sent;                        /* 1 while sent_job_id holds the last job */
    uint32_t watched;                         /* 1 while ready_fd reports this socket */
    uint32_t ready;                           /* 1 when this tick's query reported it */
    uint64_t send_fitted;                     /* JOB size the send buffer was fitted for */
    struct vek_stratum_client *next;          /* older connection; null at the end */
    struct vek_stratum_client *prev;          /* newer connection; null at the head */
    uint64_t accepted_ms;                     /* monotonic milliseconds at accept */
    struct vek_stratum_client *waiting_newer; /* unregistered queue: newer; null at its end */
    struct vek_stratum_client *waiting_older; /* unregistered queue: older; null at its end */
    uint64_t proofs_window_ms;                /* when the current proof window began */
    uint32_t proofs_refused;                  /* proofs refused by the server in that window */
    uint64_t proofs_met_ms;           /* 1 + when a proof last met the share target; 0: never */
    uint32_t peer_address;            /* the peer's IPv4 address, network byte order */
    uint16_t peer_port;               /* the peer's port, host byte order; 0: unknown */
    uint32_t held;                    /* VEK_HELD_*: a whole SUBMIT in buffer waits for the chain */
    uint8_t *kept;                    /* bytes received behind the held SUBMIT; owned, or null */
    uint64_t kept_length;             /* bytes in kept */
    uint64_t serviced_round;          /* service_round of the service pass that last read it */
    uint64_t proof_lines_due_ms;      /* the log budget for lines about proofs the server */
                                      /* answered itself: when the next is due */
    uint32_t proof_lines_left_out[4]; /* such lines left out: stale, above target, */
                                      /* invalid, duplicate */
    uint64_t proof_lines_left_since_ms; /* when the first of those was left out */
} vek_stratum_client;

/* A SUBMIT whose chain exchange the tick's budget put off waits, whole, in
 * its connection's buffer (and the connection's later bytes in kept) until
 * a later tick forwards it. */
enum { VEK_HELD_NONE = 0, VEK_HELD_SHARE = 1, VEK_HELD_BLOCK = 2 };

/* The whole server state. The template field is named template_ because
 * "template" is reserved in C++. */
typedef struct vek_stratum_server {
    vek_chain_config config;                /* chain server list; owned */
    uint64_t chain_index;                   /* selected entry of config.servers */
    vek_rpc_linux transport;                /* to the selected server; borrows its host */
    vek_rpc_client rpc;                     /* bound to transport */
    uint8_t base_id[32];                    /* current work's base id; zero without work */
    uint8_t job_id[32];                     /* current work's job id; zero without work */
    uint8_t template_[VEK_RPC_MAX_PAYLOAD]; /* latest accepted mining template */
    uint64_t template_length;               /* bytes of the current template; 0 without work */
    uint32_t work_available;                /* 1 while the fields above describe work */
    int64_t listen_fd;                      /* miner listener (TCP 18475); -1 when closed */
    int64_t telemetry_fd;                   /* telemetry listener (TCP 18476); -1 when closed */
    vek_stratum_client *clients;            /* miner connections, newest first; owned */
    uint64_t client_count;                  /* records in clients */
    volatile sig_atomic_t running;          /* 1 until a stop is requested; signal-safe */
    uint32_t chain_connected;               /* 1 while the selected node is known to answer */
    FILE *log_file;                         /* log file, appending; null when not open */
    uint64_t tick_count;                    /* ticks completed since startup */
    uint64_t poll_count;                    /* mining-template requests made since startup */
    int64_t started_at;                     /* wall-clock seconds at init */
    vek_stratum_client *servicing;          /* connection whose frames are being handled; */
                                            /* client_remove clears it when removing that one */
    vek_replay_table replay;                /* proofs of the current template already forwarded */
    int64_t ready_fd;                       /* epoll set of the miner sockets; -1 without one */
    uint32_t submit_follows;                /* 1 while a whole SUBMIT follows the frame in hand */
    uint64_t log_reopen_failures;           /* ticks in a row the moved log path failed to open */
    uint64_t now_ms;                        /* monotonic milliseconds at the start of the tick */
    vek_stratum_client *waiting_oldest;     /* connections not yet registered, oldest first */
    vek_stratum_client *waiting_newest;     /* ... and the newest of them */
    uint64_t base_descriptors;              /* descriptors open before any miner came */
    uint64_t reserve_refused;               /* connections closed for the reserve, not yet logged */
    uint64_t reserve_logged_ms;             /* when the last reserve warning was written */
    uint32_t reserve_peer_address;          /* last connection closed for the reserve: address */
    uint16_t reserve_peer_port;             /* ... and port; 0: none since the last warning */
    vek_retired_jobs retired;               /* jobs that stopped being current lately */
    uint32_t poll_overdue;                  /* 1: a due poll waits for the next tick's budget */
    uint32_t chain_deferred;                /* 1 once this tick put off a chain exchange */
    uint32_t chain_budget_waived;           /* 1 while exchanges may start past the budget */
    uint64_t held_blocks;                   /* connections holding a block (VEK_HELD_BLOCK) */
    vek_stratum_client *last_granted;       /* connection of this tick's latest exchange */
    vek_stratum_client *service_from;       /* where the next tick's reading begins; */
                                            /* null: the newest connection */
    uint64_t service_round;                 /* service passes made, counted from 1 */
    uint32_t log_file_failing;              /* 1 while lines cannot be written to log_file */
    uint32_t log_file_partial;              /* 1 when log_file ends inside a line */
    uint64_t log_file_lost;                 /* lines log_file missed since it began failing */
    volatile sig_atomic_t log_reopen_requested; /* 1 after SIGHUP, until the log reopens */
    uint64_t log_file_warned_ms;                /* 1 + when the last write warning was given */
    volatile sig_atomic_t upgrade_requested;    /* 1 after SIGUSR2, until the tick's end */
} vek_stratum_server;

void vek_stratum_server_init(vek_stratum_server *server);
/* 1 after an orderly stop; 0 for a null record or a failed startup. */
int vek_stratum_server_run(vek_stratum_server *server);
void vek_stratum_server_stop(vek_stratum_server *server);
void vek_stratum_server_close(vek_stratum_server *server);

#ifdef __cplusplus
}
#endif

#endif
