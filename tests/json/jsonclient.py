#!/usr/bin/python3
"""Speaks JSON to the gateway with Python's websockets, as a program of a user's would.

    jsonclient.py URL REQUEST...

Offers the JSON subprotocol, prints the subprotocol the gateway chose and the hello's type,
then sends each REQUEST (a JSON object) and prints, one line each, every message that answers
it (a reply, or the tx messages of a send up to its outcome).
"""
import asyncio
import json
import sys

import websockets


async def main():
    url, requests = sys.argv[1], sys.argv[2:]
    async with websockets.connect(url, subprotocols=["tovira.json.v1"], open_timeout=20, close_timeout=5) as socket:
        print("subprotocol", socket.subprotocol)
        hello = json.loads(await asyncio.wait_for(socket.recv(), 20))
        print("hello", hello["type"], hello["protocol"])
        for text in requests:
            request = json.loads(text)
            await socket.send(text)
            while True:
                message = json.loads(await asyncio.wait_for(socket.recv(), 60))
                if message.get("id") != request.get("id") or message["type"] not in ("reply", "tx"):
                    continue
                print(json.dumps(message, sort_keys=True))
                if message["type"] == "reply" or message["status"] != "queued":
                    break


asyncio.run(main())
