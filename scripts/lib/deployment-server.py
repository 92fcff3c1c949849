#!/usr/bin/env python3
"""A deployment server for one device, on loopback only, for scripts/fleet-check.

Answers just the device API calls that Mender's daemon makes: authentication
(any device is accepted), the next deployment (one artifact, offered until
the device reports a final status for it), deployment status and log,
inventory, and the artifact's download. Each request and each reported
status is appended to the log as one line, which the check reads:

    status DEPLOYMENT STATUS
    inventory KEY=VALUE
    log DEPLOYMENT LINE

It stops by itself after --seconds, or after --max-requests requests, so a
check that dies leaves no server behind for long.

    deployment-server.py --artifact FILE --name NAME --device-type TYPE \
        --port-file FILE --log FILE [--seconds N] [--max-requests N]
"""

import argparse
import base64
import http.server
import json
import os
import re
import threading
import time

FINAL = {"success", "failure", "already-installed", "noartifact"}
DEPLOYMENT = "d0000000-0000-4000-8000-000000000001"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifact", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--device-type", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--max-requests", type=int, default=5000)
    args = parser.parse_args()

    state = {"final": None, "requests": 0}
    lock = threading.Lock()
    log = open(args.log, "a", buffering=1, encoding="utf-8")

    def note(line):
        with lock:
            log.write(line + "\n")

    # The daemon keeps the token and sends it back; its content is ours.
    claims = base64.urlsafe_b64encode(
        json.dumps({"sub": "device", "exp": int(time.time()) + 86400}).encode()
    ).rstrip(b"=")
    token = b"eyJhbGciOiJub25lIn0." + claims + b".c2lnbmF0dXJl"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def body(self):
            if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    return data
                data += chunk

        def answer(self, code, data=b"", kind="application/json"):
            self.send_response(code)
            if data:
                self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data and self.command != "HEAD":
                self.wfile.write(data)

        def handle_one_request(self):
            with lock:
                state["requests"] += 1
                over = state["requests"] > args.max_requests
            if over:
                self.close_connection = True
                threading.Thread(target=self.server.shutdown, daemon=True).start()
                return
            super().handle_one_request()

        def route(self):
            path = self.path.split("?", 1)[0]
            data = self.body()
            note(f"{self.command} {path}")
            if path == "/api/devices/v1/authentication/auth_requests":
                return self.answer(200, token, "application/jwt")
            if path.endswith("/deployments/device/deployments/next"):
                if state["final"] is not None:
                    return self.answer(204)
                host = self.headers.get("Host", "127.0.0.1")
                offer = {
                    "id": DEPLOYMENT,
                    "artifact": {
                        "artifact_name": args.name,
                        "source": {
                            "uri": f"http://{host}/artifact/{args.name}.mender",
                            "expire": "2100-01-01T00:00:00Z",
                        },
                        "device_types_compatible": [args.device_type],
                    },
                }
                return self.answer(200, json.dumps(offer).encode())
            m = re.fullmatch(r"/api/devices/v1/deployments/device/deployments/([^/]+)/(status|log)", path)
            if m:
                report = json.loads(data or b"{}")
                if m.group(2) == "status":
                    status = report.get("status", "")
                    note(f"status {m.group(1)} {status}")
                    if status in FINAL:
                        state["final"] = status
                else:
                    for message in report.get("messages", []):
                        text = message.get("message", message.get("msg", ""))
                        note(f"log {m.group(1)} {text}")
                return self.answer(204)
            if path == "/api/devices/v1/inventory/device/attributes":
                for attribute in json.loads(data or b"[]"):
                    note(f"inventory {attribute.get('name')}={attribute.get('value')}")
                return self.answer(200)
            if path == f"/artifact/{args.name}.mender":
                return self.artifact()
            return self.answer(404)

        def artifact(self):
            with open(args.artifact, "rb") as f:
                content = f.read()
            # A download cut short is resumed with a range.
            m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            if m and int(m.group(1)) < len(content):
                start = int(m.group(1))
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(content) - 1}/{len(content)}")
                part = content[start:]
            else:
                self.send_response(200)
                part = content
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.write(part)

        do_GET = do_POST = do_PUT = do_PATCH = do_HEAD = route

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # A device killed mid-request (the check's power cuts) resets its
        # connection: a line in the log, not a traceback.
        def handle_error(self, request, client_address):
            note(f"connection from {client_address[1]} broken")

    server = Server(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(tmp, args.port_file)
    stopper = threading.Timer(args.seconds, server.shutdown)
    stopper.daemon = True
    stopper.start()
    server.serve_forever(poll_interval=0.2)
    note("stopped")


if __name__ == "__main__":
    main()
