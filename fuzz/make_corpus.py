#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small well-formed inputs (and a few near misses) that put each
target past its first checks at once; the fuzzer mutates from there. Run it
again after changing an input layout; files it does not name are kept, so
inputs that once crashed a target stay in the corpus."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def rpc_frame(method, status, request_id, payload):
    return (b"VEKC" + struct.pack(">HHHHQI", 2, 2, method, status, request_id, len(payload))
            + payload)


def block(target_first=0x08, body=32):
    b = bytearray(168 + body)
    b[0:4] = b"VEKB"
    b[4:6] = struct.pack(">H", 3)
    b[72:80] = struct.pack(">Q", 7)
    b[120] = target_first
    return bytes(b)


def template(base=0x11, job=0x22, body=32):
    blk = block(body=body)
    return bytes([base]) * 32 + bytes([job]) * 32 + struct.pack(">I", len(blk)) + blk


# ---- configuration -----------------------------------------------------------
write("fuzz_config", "one", '{"chain_servers": [{"host": "127.0.0.1", "port": 18444}]}\n')
write("fuzz_config", "two", '{\n  "chain_servers": [\n    {"host": "127.0.0.1", "port": 18444},\n'
      '    {"port": 00080, "host": "node2.example",}\n  ],\n}\n')
write("fuzz_config", "escapes", '{"chain_servers":[{"host":"a\\"b\\/c\\\\d\\b\\f\\n\\r\\t","port":1}]}')
write("fuzz_config", "refused_u_escape", '{"chain_servers":[{"host":"\\u0041","port":65535}]}')
write("fuzz_config", "refused_port", '{"chain_servers":[{"host":"h","port":65536}]}')
write("fuzz_config", "refused_empty", '{"chain_servers":[]}')
write("fuzz_config", "high_bytes", b'{"chain_servers":[{"host":"\xc3\xa9\xff\x01","port":9}]}')

# ---- RPC client: [selector][capacity][frame] -----------------------------------
# selector bits 0-1: info, template, submit work, submit share; bits 4-6 the
# room (4: the capacity byte).
write("fuzz_rpc_client", "info_ok", bytes([0, 0]) + rpc_frame(0x0001, 0, 1, bytes(184)))
write("fuzz_rpc_client", "template_ok", bytes([1, 0]) + rpc_frame(0x2002, 0, 1, template()))
write("fuzz_rpc_client", "template_small_room",
      bytes([0x41, 200]) + rpc_frame(0x2002, 0, 1, template()))
write("fuzz_rpc_client", "work_ok", bytes([2, 0]) + rpc_frame(0x2003, 0, 1, bytes(80)))
write("fuzz_rpc_client", "share_ok", bytes([3, 0]) + rpc_frame(0x2004, 0, 1, bytes(range(32))))
write("fuzz_rpc_client", "refusal", bytes([1, 0]) + rpc_frame(0x2002, 10, 1, b""))
write("fuzz_rpc_client", "wrong_id", bytes([1, 0]) + rpc_frame(0x2002, 0, 2, template()))
write("fuzz_rpc_client", "long_report", bytes([0x49, 40]) + rpc_frame(0x0001, 0, 1, bytes(184)))

# ---- miner frames: [work][chain answer][chunk][miner bytes] ------------------
def miner_frame(kind, body):
    return b"VEKM" + bytes([1, kind, 0, 0]) + body


ADDRESS = miner_frame(5, b"vek0_" + b"0123456789abcdef" * 4)
JOB_ID = bytes([0x22]) * 32


def submit(nonce, job=JOB_ID):
    return miner_frame(2, job + struct.pack(">Q", nonce))


def progress(hashes, ms, job=JOB_ID):
    return miner_frame(4, job + struct.pack(">QQ", hashes, ms))


session = ADDRESS + b"".join(submit(n) for n in range(8)) + progress(10**6, 1000)
for work in range(4):
    write("fuzz_miner_frames", "session_work%d" % work, bytes([work, 0, 255]) + session)
write("fuzz_miner_frames", "share_refused", bytes([1, 10, 255]) + session)
write("fuzz_miner_frames", "transport_down", bytes([0, 11, 255]) + session)
write("fuzz_miner_frames", "out_of_step", bytes([1, 12, 255]) + session)
write("fuzz_miner_frames", "trickle", bytes([1, 0, 0]) + ADDRESS + submit(1) + submit(2))
write("fuzz_miner_frames", "bad_length", bytes([4, 0, 100]) + ADDRESS + submit(3))
write("fuzz_miner_frames", "stale", bytes([1, 0, 255]) + ADDRESS + submit(1, bytes(32)))
write("fuzz_miner_frames", "submit_first", bytes([1, 0, 255]) + submit(1))
write("fuzz_miner_frames", "double_address", bytes([1, 0, 255]) + ADDRESS + ADDRESS)
write("fuzz_miner_frames", "zero_target", bytes([8, 0, 255]) + session)
# The first chunk is the ADDRESS (77 bytes): its JOB goes out, the RESULT cannot.
write("fuzz_miner_frames", "miner_stops_reading", bytes([16, 0, 76]) + ADDRESS + submit(1))
write("fuzz_miner_frames", "bad_header", bytes([1, 0, 255]) + b"VEKM\x02\x02\x00\x00" + bytes(40))

# ---- template poll: a run of answers [kind][a][b][c][...] (fuzz_template_poll.cpp)
def built(base, job, c, kind=0):
    return bytes([kind, base, job, c])


write("fuzz_template_poll", "new_then_same", built(0x11, 0x22, 4) + built(0x11, 0x22, 4)
      + built(0x11, 0x23, 4) + bytes([6, 0, 0, 0]))
write("fuzz_template_poll", "statuses", built(0x11, 0x22, 1) + bytes([5, 5, 0, 0])
      + bytes([5, 9, 0, 0]) + built(0x11, 0x22, 1) + bytes([5, 10, 0, 0]) + built(0x11, 0x22, 1)
      + bytes([5, 11, 0, 0]) + built(0x12, 0x22, 1) + bytes([5, 12, 0, 0]) + bytes([5, 3, 0, 0]))
write("fuzz_template_poll", "same_ids_new_bytes", built(0x31, 0x32, 2)
      + built(0x31, 0x32, 2, kind=8) + bytes([0x77, 200]) + built(0x31, 0x32, 3))
write("fuzz_template_poll", "raw_short", built(0x41, 0x42, 0) + bytes([4, 70, 0, 0])
      + bytes(64) + b"\x00\x00\x00\x02" + b"VE")
write("fuzz_template_poll", "too_large", built(0x51, 0x52, 0) + bytes([7, 3, 0, 0])
      + bytes([7, 4, 1, 0]))
# The 30th poll of the same work logs a heartbeat; the 31st failing poll with
# no node answering logs the reminder.
write("fuzz_template_poll", "heartbeat", built(0x71, 0x72, 1) + bytes([6, 0, 0, 0]) * 30)
write("fuzz_template_poll", "still_unavailable", bytes([5, 11, 0, 0]) * 32)
write("fuzz_template_poll", "miner_stops_reading", built(0x61, 0x62, 9) + built(0x61, 0x63, 9, 16)
      + built(0x61, 0x64, 9))

# ---- telemetry: [state][host length(2)][host][rates][request] ----------------
def telemetry(state, host, request, rates=()):
    return (bytes([state]) + struct.pack(">H", len(host)) + host
            + b"".join(struct.pack(">Q", r) for r in rates) + request)


write("fuzz_telemetry", "status", telemetry(3, b"127.0.0.1", b"GET /status HTTP/1.1\r\n\r\n"))
write("fuzz_telemetry", "root", telemetry(0, b"node.example", b"GET / HTTP/1.0\r\n\r\n"))
write("fuzz_telemetry", "not_found", telemetry(1, b"h", b"POST /status HTTP/1.1\r\n\r\n"))
write("fuzz_telemetry", "escaped_host", telemetry(3, b'a"b\\c\x01\x1f', b"GET /status "))
write("fuzz_telemetry", "utf8_host", telemetry(3, "n\u00e9ud-\u4e2d".encode(), b"GET /status "))
write("fuzz_telemetry", "long_host", telemetry(1, b"\x01" * 300, b"GET /status "))
write("fuzz_telemetry", "miners", telemetry(0x61, b"h", b"GET /status ", (10, 2**64 - 5, 7)))
write("fuzz_telemetry", "no_config", telemetry(0x04, b"h", b"GET / "))
write("fuzz_telemetry", "second_entry", telemetry(0x08, b"h", b"GET / "))
write("fuzz_telemetry", "empty_request", telemetry(3, b"h", b""))
# Not valid UTF-8: the status line must still be.
write("fuzz_telemetry", "invalid_utf8_host", telemetry(3, b"\x81node\xff\xc3", b"GET /status "))

# ---- session: a script of calls and chain answers (fuzz_session.cpp) -------
TIP = bytes([3, 10, 0, 0x22, 0x33])       # a template with base id 0 as the tip
TEMPLATE = TIP                            # and as the template
SUBSCRIBE = bytes([1, 1])
IDENTITY = bytes([2, 1])
REFRESH = bytes([4]) + TIP + TEMPLATE


def submit_call(nonce, *answers):
    return bytes([6]) + struct.pack(">Q", nonce) + b"".join(answers)


write("fuzz_session", "refresh_submit", SUBSCRIBE + IDENTITY + REFRESH
      + submit_call(1, TIP, bytes([4, 0])) + submit_call(1, TIP)
      + submit_call(2, TIP, bytes([4, 200])))
write("fuzz_session", "set_submit", SUBSCRIBE + IDENTITY
      + bytes([3, 0, 0x22, 0x01]) + bytes(8) + bytes([200, 0x5A])
      + submit_call(7, TIP, bytes([4, 0])) + submit_call(8, bytes([3, 10, 1, 0, 0])))
write("fuzz_session", "refresh_stale", SUBSCRIBE + bytes([4]) + TIP + bytes([3, 10, 1, 0x22, 0x33]))
write("fuzz_session", "refresh_large", bytes([4, 3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 3, 1, 0, 0, 0]))
write("fuzz_session", "chain_failures", SUBSCRIBE + IDENTITY + REFRESH
      + submit_call(3, bytes([0])) + submit_call(4, TIP, bytes([1, 5, 1, 2, 3, 4, 5]))
      + submit_call(5, TIP, bytes([2, 7, 0])) + bytes([7, 5]))
# template_to_submission (kept as found): a template answering a submit-work
# request, which once tripped the fake exchange itself.
write("fuzz_session", "bad_arguments", bytes([1, 0, 0, 2, 2, 0]) + bytes(69) + bytes([7, 3, 0, 0, 0])
      + bytes(8) + bytes([0, 0, 6]) + bytes(8))
