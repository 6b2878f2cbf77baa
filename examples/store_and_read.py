#!/usr/bin/python3
"""Stores a block on a QEL storage node, reads it back, appends to it and
reads it again, checking the bytes each time. Exits 0 when every step
matched, 1 on the first mismatch or refusal (printed), 2 when the node
cannot be reached.

    examples/store_and_read.py [--url ws://127.0.0.1:38991] [--block-id ID]

Needs Debian's python3-websockets (scripts/install-deps.sh installs it).

Against the relay double of scripts/start.sh any well-formed nonce and
signature pass. Against the network's relay, "nonce_id" is a nonce the
client's wallet holds and "signature" the block's ML-DSA-65 signature in
base64url: put them where fresh_nonce() and block_signature() stand.
"""

import argparse
import asyncio
import base64
import json
import os
import struct
import sys

import websockets

ML_DSA_65_SIGNATURE_BYTES = 3309


class Mismatch(Exception):
    pass


def fresh_nonce():
    return "example-" + os.urandom(12).hex()


def block_signature():
    # The form the node checks: base64url without "=" padding.
    raw = os.urandom(ML_DSA_65_SIGNATURE_BYTES)
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def append_chunk_frame(block_id, offset, data):
    """A "QELA" frame: block id (one length byte), the chunk's offset within
    the appended bytes (64-bit) and its length (32-bit), big-endian, then
    the data."""
    ident = block_id.encode()
    return (b"QELA" + bytes([len(ident)]) + ident
            + struct.pack(">QI", offset, len(data)) + data)


class Client:
    def __init__(self, ws):
        self.ws = ws

    async def call(self, request):
        await self.ws.send(json.dumps(request))
        while True:
            message = await self.ws.recv()
            if isinstance(message, str):
                return json.loads(message)

    async def expect(self, request, action):
        reply = await self.call(request)
        if reply.get("status") != "ok" or reply.get("action") != action:
            raise Mismatch(f"{request['action']}: expected {action}, got "
                           + json.dumps(reply, ensure_ascii=False))
        return reply


def signed(request):
    request.update({"nonce_id": fresh_nonce(),
                    "signature": block_signature(),
                    "auth": {"kind": "block_sig"},
                    "crypto_profile": "qel-pq-v1"})
    return request


async def read_body(client, block_id):
    reply = await client.expect({"action": "read", "protocol": "v3",
                                 "block_id": block_id, "nonce_id": fresh_nonce()}, "read")
    return reply, base64.b64decode(reply["data_b64"])


def check(what, got, wanted):
    if got == wanted:
        print(f"ok: {what}", flush=True)
        return
    if isinstance(got, bytes) and isinstance(wanted, bytes):
        at = next((i for i, (g, w) in enumerate(zip(got, wanted)) if g != w),
                  min(len(got), len(wanted)))
        raise Mismatch(f"{what}: {len(got)} bytes where {len(wanted)} were wanted, "
                       f"first difference at byte {at}")
    raise Mismatch(f"{what}: got {got!r}, wanted {wanted!r}")


async def run(url, block_id):
    body = b"hello from the example client\n" + os.urandom(1000)
    tail = b"appended " + os.urandom(200)
    async with websockets.connect(url, max_size=None) as ws:
        client = Client(ws)
        pong = await client.call({"action": "ping"})
        check("ping answered pong", pong.get("action"), "pong")

        written = await client.expect(signed({
            "action": "write", "protocol": "v3", "block_id": block_id,
            "data_b64": base64.b64encode(body).decode()}), "write")
        check("write stored every byte", written["bytes"], len(body))

        reply, data = await read_body(client, block_id)
        check("read returned the written bytes", data, body)
        check("read's head_hash is the write's", reply["head_hash"], written["head_hash"])

        ready = await client.expect({
            "action": "append_entries", "protocol": "v3", "block_id": block_id,
            "batch_id": "append-1", "nonce_id": fresh_nonce(), "bytes": len(tail),
            "expected_size": len(body)}, "append_ready")
        check("append starts at the block's end", ready["append_offset"], len(body))
        chunk = ready["chunk_size"]
        for offset in range(0, len(tail), chunk):
            await ws.send(append_chunk_frame(block_id, offset, tail[offset:offset + chunk]))
        done = await client.expect({"action": "append_finish", "protocol": "v3",
                                    "block_id": block_id, "batch_id": "append-1"},
                                   "append_complete")
        check("append's new size", done["new_size"], len(body) + len(tail))

        _, data = await read_body(client, block_id)
        check("read after the append", data, body + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default="ws://127.0.0.1:38991")
    parser.add_argument("--block-id", default=os.urandom(8).hex(),
                        help="16 lowercase hexadecimal characters (default: a random id)")
    args = parser.parse_args()
    try:
        asyncio.run(run(args.url, args.block_id))
    except Mismatch as mismatch:
        print(f"MISMATCH: {mismatch}", file=sys.stderr)
        return 1
    except (OSError, websockets.exceptions.WebSocketException) as failure:
        print(f"cannot talk to {args.url}: {failure}", file=sys.stderr)
        return 2
    print(f"block {args.block_id}: written, read back, appended to and read again")
    return 0


if __name__ == "__main__":
    sys.exit(main())
