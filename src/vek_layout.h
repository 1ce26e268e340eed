// Byte layouts of everything that crosses a wire: the chain RPC frame, the
// mining template and its block, the two submission payloads, the miner
// frames and the block id preimage. Every reader and writer of these bytes
// takes its sizes and offsets from here, and a mining template is read, and
// a submit-work payload written, only by the two functions here. All
// integers are big-endian.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vek_wire.h"

// ---------------------------------------------------------------------------
// Chain RPC frame: a 24-byte header, then the payload.
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic "VEKC"
//        4     2  version, 2
//        6     2  kind: 1 request, 2 response
//        8     2  method
//       10     2  status (0 in a request)
//       12     8  request id
//       20     4  payload length
//       24     n  payload, at most kRpcMaxPayload bytes
// ---------------------------------------------------------------------------
inline constexpr size_t kRpcHeaderSize = 24;
inline constexpr size_t kRpcMagicOffset = 0;
inline constexpr size_t kRpcVersionOffset = 4;
inline constexpr size_t kRpcKindOffset = 6;
inline constexpr size_t kRpcMethodOffset = 8;
inline constexpr size_t kRpcStatusOffset = 10;
inline constexpr size_t kRpcRequestIdOffset = 12;
inline constexpr size_t kRpcPayloadLengthOffset = 20;
inline constexpr uint8_t kRpcMagic[4] = {'V', 'E', 'K', 'C'};
inline constexpr uint16_t kRpcVersion = 2;
inline constexpr uint16_t kRpcKindRequest = 1;
inline constexpr uint16_t kRpcKindResponse = 2;
inline constexpr size_t kRpcMaxPayload = 1052017;
inline constexpr unsigned kRpcHighestNodeStatus = 10;

// Reply payload sizes of a successful answer, per method.
inline constexpr size_t kInfoReplySize = 184;
inline constexpr size_t kWorkReplySize = 80;
inline constexpr size_t kShareReplySize = 32;

// ---------------------------------------------------------------------------
// Mining template: a 68-byte header, then the block.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    32  base_id: the chain tip the template builds on
//       32    32  job_id
//       64     4  block_length
//       68     n  block (block_length bytes)
//
// Block, of which the first 168 bytes are the header:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic "VEKB"
//        4     2  version, 3
//       72     8  header_value (the node's; read only by the session adapter)
//      120    32  chain target, 256-bit unsigned
//      152     8  nonce
//      168     n  body (never hashed)
// ---------------------------------------------------------------------------
inline constexpr size_t kIdSize = 32;
inline constexpr size_t kTargetSize = 32;
inline constexpr size_t kTemplateHeaderSize = 68;
inline constexpr size_t kTemplateBaseIdOffset = 0;
inline constexpr size_t kTemplateJobIdOffset = 32;
inline constexpr size_t kTemplateBlockLengthOffset = 64;
inline constexpr size_t kTemplateBlockOffset = 68;

inline constexpr size_t kBlockMagicOffset = 0;
inline constexpr size_t kBlockVersionOffset = 4;
inline constexpr size_t kBlockHeaderValueOffset = 72;
inline constexpr size_t kBlockChainTargetOffset = 120;
inline constexpr size_t kBlockNonceOffset = 152;
inline constexpr size_t kBlockNonceSize = 8;
inline constexpr size_t kBlockHeaderSize = 168;
inline constexpr uint8_t kBlockMagic[4] = {'V', 'E', 'K', 'B'};
inline constexpr uint16_t kBlockVersion = 3;

// The same block fields seen from the start of the template.
inline constexpr size_t kTemplateHeaderValueOffset = kTemplateBlockOffset + kBlockHeaderValueOffset;
inline constexpr size_t kTemplateChainTargetOffset = kTemplateBlockOffset + kBlockChainTargetOffset;
inline constexpr size_t kTemplateNonceOffset = kTemplateBlockOffset + kBlockNonceOffset;

// A template must hold at least a whole block header; it can be no larger
// than the RPC payload limit.
inline constexpr size_t kTemplateMinSize = kTemplateHeaderSize + kBlockHeaderSize;  // 236
inline constexpr size_t kTemplateMaxSize = kRpcMaxPayload;
inline constexpr size_t kBlockMaxSize = kTemplateMaxSize - kTemplateHeaderSize;  // 1051949

// A mining template read once: where its parts lie and what its header says.
// Every reader of a template takes its lengths and pointers from a view.
struct TemplateView {
    const uint8_t *base_id;       // kIdSize bytes; null when the header is cut short
    const uint8_t *job_id;        // kIdSize bytes; null likewise
    const uint8_t *block;         // block_length bytes; null likewise
    const uint8_t *chain_target;  // kTargetSize bytes; null when the bytes end before it
    uint64_t length;              // the whole template, header included
    uint64_t block_length;        // length - kTemplateHeaderSize; 0 when the header is cut short
    uint32_t announced_length;    // the header's block_length field; read by template_parse only
};

// How a template measures up to the rule every reader relies on: a whole
// header that announces exactly the block that follows, and a block that
// holds a whole block header. The checks run in this order.
enum class TemplateCheck {
    kOk,
    kShort,           // fewer than kTemplateHeaderSize bytes
    kLengthMismatch,  // the header announces another block length than follows
    kNoBlockHeader,   // the block is shorter than kBlockHeaderSize
};

// Where the parts of a template of `length` bytes lie, from the length
// alone: no byte is read, so the view may describe more than the caller
// holds, and announced_length stays 0.
inline TemplateView template_view(const uint8_t *bytes, uint64_t length) {
    TemplateView view = {};
    view.length = length;
    if (length < kTemplateHeaderSize) return view;
    view.base_id = bytes + kTemplateBaseIdOffset;
    view.job_id = bytes + kTemplateJobIdOffset;
    view.block = bytes + kTemplateBlockOffset;
    view.block_length = length - kTemplateHeaderSize;
    if (view.block_length >= kBlockChainTargetOffset + kTargetSize) {
        view.chain_target = view.block + kBlockChainTargetOffset;
    }
    return view;
}

// Fills *view from the `length` bytes at `bytes`, reading the header's block
// length when the header is whole, and judges them by the template rule.
// The view describes the bytes whatever the answer; only kOk promises the
// rule.
[[nodiscard]] inline TemplateCheck template_parse(const uint8_t *bytes, uint64_t length,
                                                  TemplateView *view) {
    *view = template_view(bytes, length);
    if (view->base_id == nullptr) return TemplateCheck::kShort;
    view->announced_length = load_be32(bytes + kTemplateBlockLengthOffset);
    if (view->announced_length != view->block_length) return TemplateCheck::kLengthMismatch;
    if (view->block_length < kBlockHeaderSize) return TemplateCheck::kNoBlockHeader;
    return TemplateCheck::kOk;
}

// ---------------------------------------------------------------------------
// Submit-share payload, exactly 277 bytes.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    32  job_id
//       32    69  miner address
//      101     8  the miner's nonce
//      109   168  block header as the template holds it (template nonce kept)
// ---------------------------------------------------------------------------
inline constexpr size_t kAddressSize = 69;
inline constexpr size_t kShareJobIdOffset = 0;
inline constexpr size_t kShareAddressOffset = 32;
inline constexpr size_t kShareNonceOffset = 101;
inline constexpr size_t kShareHeaderOffset = 109;
inline constexpr size_t kSharePayloadSize = 277;

// ---------------------------------------------------------------------------
// Submit-work payload, 137 + block_length bytes.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    32  base_id
//       32    32  job_id
//       64     4  block_length
//       68    69  miner address (or session identity)
//      137     n  block, with the miner's nonce at block offset 152
// ---------------------------------------------------------------------------
inline constexpr size_t kWorkBaseIdOffset = 0;
inline constexpr size_t kWorkJobIdOffset = 32;
inline constexpr size_t kWorkBlockLengthOffset = 64;
inline constexpr size_t kWorkAddressOffset = 68;
inline constexpr size_t kWorkBlockOffset = 137;
inline constexpr size_t kWorkNonceOffset = kWorkBlockOffset + kBlockNonceOffset;  // 289
inline constexpr size_t kWorkMaxBlock = kRpcMaxPayload - kWorkBlockOffset;        // 1051880
// The payload opens with the three fields of the template header.
static_assert(kWorkBlockOffset == kTemplateHeaderSize + kAddressSize);

// Writes the submit-work payload for a block of block_length bytes
// (kBlockHeaderSize to kWorkMaxBlock) to payload, which holds
// kWorkBlockOffset + block_length bytes, and returns that length. The nonce
// goes over the block's own nonce field in the payload; block is only read.
inline size_t write_work_payload(uint8_t *payload, const uint8_t *base_id, const uint8_t *job_id,
                                 const uint8_t *address, const uint8_t *block,
                                 uint32_t block_length, uint64_t nonce) {
    std::memcpy(payload + kWorkBaseIdOffset, base_id, kIdSize);
    std::memcpy(payload + kWorkJobIdOffset, job_id, kIdSize);
    store_be32(payload + kWorkBlockLengthOffset, block_length);
    std::memcpy(payload + kWorkAddressOffset, address, kAddressSize);
    std::memcpy(payload + kWorkBlockOffset, block, block_length);
    store_be64(payload + kWorkNonceOffset, nonce);
    return kWorkBlockOffset + block_length;
}

// ---------------------------------------------------------------------------
// Miner frames (TCP 18475). Every frame opens with an 8-byte header:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic "VEKM"
//        4     1  version, 1
//        5     1  type
//        6     2  reserved, zero
//
//   TYPE  NAME           DIRECTION        SIZE
//      1  JOB            server -> miner  116, then block_length bytes of block
//      2  SUBMIT         miner -> server   48
//      3  RESULT         server -> miner   12
//      4  HASH_PROGRESS  miner -> server   56
//      5  ADDRESS        miner -> server   77
//
// JOB:           8 job_id(32)  40 share target(32)  72 chain target(32)
//              104 block_length(4)  108 nonce(8)
// SUBMIT:        8 job_id(32)  40 nonce(8)
// RESULT:        8 status(4)
// HASH_PROGRESS: 8 job_id(32)  40 hashes(8)  48 elapsed_ms(8)
// ADDRESS:       8 address(69): "vek0_" and 64 lower-case hex digits
// ---------------------------------------------------------------------------
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr size_t kFrameMagicOffset = 0;
inline constexpr size_t kFrameVersionOffset = 4;
inline constexpr size_t kFrameTypeOffset = 5;
inline constexpr size_t kFrameReservedOffset = 6;
inline constexpr uint8_t kFrameMagic[4] = {'V', 'E', 'K', 'M'};
inline constexpr uint8_t kFrameVersion = 1;

inline constexpr uint8_t kFrameTypeJob = 1;
inline constexpr uint8_t kFrameTypeSubmit = 2;
inline constexpr uint8_t kFrameTypeResult = 3;
inline constexpr uint8_t kFrameTypeHashProgress = 4;
inline constexpr uint8_t kFrameTypeAddress = 5;

inline constexpr size_t kJobFrameSize = 116;
inline constexpr size_t kJobIdOffset = 8;
inline constexpr size_t kJobShareTargetOffset = 40;
inline constexpr size_t kJobChainTargetOffset = 72;
inline constexpr size_t kJobBlockLengthOffset = 104;
inline constexpr size_t kJobNonceOffset = 108;

inline constexpr size_t kSubmitFrameSize = 48;
inline constexpr size_t kSubmitJobIdOffset = 8;
inline constexpr size_t kSubmitNonceOffset = 40;

inline constexpr size_t kResultFrameSize = 12;
inline constexpr size_t kResultStatusOffset = 8;

inline constexpr size_t kHashProgressFrameSize = 56;
inline constexpr size_t kHashProgressJobIdOffset = 8;
inline constexpr size_t kHashProgressHashesOffset = 40;
inline constexpr size_t kHashProgressElapsedOffset = 48;

inline constexpr size_t kAddressFrameSize = 77;
inline constexpr size_t kAddressFrameAddressOffset = 8;
// The largest frame a miner sends, and so the most a connection buffers.
inline constexpr size_t kMaxInboundFrameSize =
    std::max({kSubmitFrameSize, kHashProgressFrameSize, kAddressFrameSize});  // 77

inline constexpr uint8_t kAddressPrefix[5] = {'v', 'e', 'k', '0', '_'};
inline constexpr size_t kAddressPrefixSize = 5;

// ---------------------------------------------------------------------------
// Block id preimage, 189 bytes, hashed once with SHA-256:
//
//   OFFSET  SIZE  DESCRIPTION
//        0    21  domain tag "VEK-CHAIN:BLOCK:ID:1" and a zero byte
//       21   152  block header bytes 0..151
//      173     8  nonce, big-endian
//      181     8  block header bytes 160..167
// ---------------------------------------------------------------------------
inline constexpr uint8_t kBlockIdDomain[21] = {'V', 'E', 'K', '-', 'C', 'H', 'A',
                                               'I', 'N', ':', 'B', 'L', 'O', 'C',
                                               'K', ':', 'I', 'D', ':', '1', 0};
inline constexpr size_t kBlockIdDomainSize = sizeof(kBlockIdDomain);
inline constexpr size_t kBlockIdPreimageSize = kBlockIdDomainSize + kBlockHeaderSize;  // 189
