// The client side of the chain RPC as a test speaks it to vek-devnode, built
// by hand: big-endian fields at literal offsets; the node's answers are
// judged with the shared oracle (oracle.h: block id, target of a difficulty).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"

namespace devnode_test {

using vek_test::bytes;
using vek_test::id32;
using vek_test::oracle_block_id;
using vek_test::oracle_meets;
using vek_test::oracle_target_for;

// Methods of the chain RPC.
inline constexpr std::uint16_t kInfo = 0x0001;
inline constexpr std::uint16_t kTemplate = 0x2002;
inline constexpr std::uint16_t kSubmitWork = 0x2003;
inline constexpr std::uint16_t kSubmitShare = 0x2004;

void put16(std::uint8_t *p, std::uint16_t v);
void put32(std::uint8_t *p, std::uint32_t v);
void put64(std::uint8_t *p, std::uint64_t v);
std::uint16_t get16(const std::uint8_t *p);
std::uint32_t get32(const std::uint8_t *p);
std::uint64_t get64(const std::uint8_t *p);
id32 id_at(const std::uint8_t *p);
id32 id_from_hex(const std::string &hex);  // 64 hex digits
std::string hex(const id32 &id);

// A request frame: "VEKC", version 2, kind 1, method, status 0, id, length.
bytes request_frame(std::uint16_t method, std::uint64_t id, const bytes &payload);

struct response {
    std::uint8_t magic[4] = {};
    std::uint16_t version = 0;
    std::uint16_t kind = 0;
    std::uint16_t method = 0;
    std::uint16_t status = 0;
    std::uint64_t id = 0;
    std::uint32_t length = 0;  // the header's payload length field
    bytes payload;
};

// One TCP connection to the node. Receives wait at most 10 seconds.
class rpc_peer {
   public:
    explicit rpc_peer(std::uint16_t port);
    ~rpc_peer();
    rpc_peer(const rpc_peer &) = delete;
    rpc_peer &operator=(const rpc_peer &) = delete;

    bool connected() const { return fd_ != -1; }
    [[nodiscard]] bool send_bytes(const bytes &data);
    // Reads one whole response frame; nullopt if the connection ends first.
    std::optional<response> read_response();
    // Sends a request with the next id and reads its answer; checks the frame
    // echoes the method and id as a response.
    std::optional<response> call(std::uint16_t method, const bytes &payload = {});
    // True when the node closes the connection within the wait, having sent
    // nothing more.
    [[nodiscard]] bool closed_by_node();
    // True when a byte is ready to read right now.
    [[nodiscard]] bool readable_now();

   private:
    bool read_exact(std::uint8_t *buffer, std::size_t count);
    int fd_ = -1;
    std::uint64_t next_id_ = 1;
};

// A mining template as the node served it.
struct mining_template {
    id32 base_id{};
    id32 job_id{};
    std::uint32_t block_length = 0;
    bytes block;  // block_length bytes
    bytes header() const { return bytes(block.begin(), block.begin() + 168); }
    id32 target() const { return id_at(block.data() + 120); }
    std::uint64_t height() const { return get64(block.data() + 72); }
};

// Fetches and decodes a template, failing the test if the answer is not a
// status-0 template whose length field agrees.
std::optional<mining_template> fetch_template(rpc_peer &peer);

// The first nonce from 1 up whose block id passes want (a few tries for the
// easy targets tests use).
std::uint64_t find_nonce(const bytes &header, const std::function<bool(const id32 &)> &want);

// "vek0_" and 64 lowercase hex digits.
std::string miner_address(char fill = 'a');

bytes share_payload(const id32 &job_id, const std::string &address, std::uint64_t nonce,
                    const bytes &header);
bytes work_payload(const mining_template &t, const std::string &address, std::uint64_t nonce);

// 0x7F and 31 bytes 0xFF: half of all block ids meet it.
std::string easy_target_hex();

}  // namespace devnode_test
