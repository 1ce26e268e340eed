// The server's own way to a chain node, watched. The transport (vek_rpc_linux)
// and the RPC client (vek_rpc_client) do every exchange exactly as the
// server does; the probe sits between them, timing each exchange, noting
// whether it went out on the kept connection, and keeping the response
// frame, so that a check can say why the client refused an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vek_rpc_client.h"
#include "vek_rpc_linux.h"

// One exchange as the transport made it.
struct probe_exchange {
    uint16_t method = 0;
    uint64_t request_id = 0;
    bool answered = false;       // a whole response frame came back
    double elapsed_ms = 0;       // the whole exchange, the transport's repeat included
    std::vector<uint8_t> frame;  // the response frame as received; empty when not answered
    uint16_t port_before = 0;    // local port of the kept connection before; 0: none
    uint16_t port_after = 0;     // local port of the connection after; 0: none
};

struct node_probe {
    vek_rpc_linux transport;                // the server's transport, to the node
    vek_rpc_client client;                  // the server's RPC client, through the probe
    std::vector<probe_exchange> exchanges;  // every exchange so far, in order
};

// Sets the probe up for host (borrowed: it must outlive the probe) and port;
// nothing is connected before the first exchange.
void node_probe_init(node_probe *probe, const char *host, uint16_t port);
void node_probe_close(node_probe *probe);

// The local port of the probe's kept connection, 0 when there is none.
[[nodiscard]] uint16_t node_probe_local_port(const node_probe *probe);

// Why the RPC client refuses the frame as an answer to the exchange, as the
// client checks it (the first rule broken, in the client's order), for a
// reply of at most capacity payload bytes; nullopt when the client takes it
// (a success, or a refusal status it passes on). For a status-0 template,
// the template rule as well.
[[nodiscard]] std::optional<std::string> malformed_reason(const probe_exchange &exchange,
                                                          size_t capacity);

// Milliseconds as the lines print them: "0.4 ms", "1500 ms".
[[nodiscard]] std::string format_ms(double ms);
