#!/usr/bin/python3
"""Connects with Python's websockets, sends one message and prints what comes back.

    wsclient.py URL [--ca FILE] [--token TOKEN] [--origin ORIGIN] [--send HEX]

Prints "reply HEX" for the first binary message, "closed CODE" when the gateway closes the
connection instead, or "failed TEXT" when no connection comes about.
"""
import argparse
import asyncio
import ssl

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--ca")
    parser.add_argument("--token")
    parser.add_argument("--origin")
    parser.add_argument("--send", default="05")
    args = parser.parse_args()
    context = None
    if args.url.startswith("wss:"):
        context = ssl.create_default_context(cafile=args.ca)
    headers = {"Authorization": "Bearer " + args.token} if args.token else None
    try:
        async with websockets.connect(args.url, ssl=context, extra_headers=headers, origin=args.origin,
                                      open_timeout=20, close_timeout=5) as socket:
            try:
                await socket.send(bytes.fromhex(args.send))
                reply = await asyncio.wait_for(socket.recv(), 20)
                print("reply", reply.hex())
            except websockets.ConnectionClosed as closed:
                print("closed", closed.rcvd.code if closed.rcvd else closed.code)
    except (OSError, asyncio.TimeoutError, websockets.WebSocketException, ssl.SSLError) as error:
        print("failed", repr(error))


asyncio.run(main())
