#!/usr/bin/python3
"""A stand-in for the server binary, so that the harness's Server class is checked without it.
Reports its working folder and environment on stderr, then listens on 8080 and 8090; with
FAKE_EXIT set it exits at once with that status instead; with FAKE_SANITIZER it prints a
sanitizer-style report first."""
import json
import os
import socket
import sys
import time

# The environment as exec'd: Python itself may add LC_CTYPE to os.environ.
with open("/proc/self/environ", "rb") as f:
    given = sorted(e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e)
print(json.dumps({"cwd": os.getcwd(), "env": given}), file=sys.stderr, flush=True)
if os.environ.get("FAKE_SANITIZER"):
    print("==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1", file=sys.stderr, flush=True)
if "FAKE_EXIT" in os.environ:
    print("fatal: asked to exit", file=sys.stderr, flush=True)
    sys.exit(int(os.environ["FAKE_EXIT"]))
listeners = []
for port in (8080, 8090):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen()
    listeners.append(s)
while True:
    time.sleep(1)
