#!/usr/bin/env python3
"""Local HTTPS stand-in for the firmware download service, for tests.

usage: https_server.py CERT KEY LOG
Binds 127.0.0.1 on a free port and prints "PORT <n>". The first path segment names a
scenario (the tests put it in the base URL); every request path is appended to LOG.
"""
import http.server
import socketserver
import ssl
import sys
import time

IMAGE = bytes((i * 7 + 3) & 0xFF for i in range(1000))
CALIBRATION = b"\xF1\xC0" + bytes(range(30))
MAX_IMAGE = 0x096000


def reply_for(handler, scenario, rest):
    """(status, body, headers) for one request, or None to stall.

    A "framing" header (taken out before sending) picks how the body goes: "close" sends it
    without a length and closes (TLS closed cleanly), "chunked" as one chunk and the last,
    "chunkcut" as one chunk without the last, "lengthcut" with the full length but short.
    """
    listing = rest.startswith("/dorvik/firmware_download2.php?listversions")
    firmware = rest.startswith("/dorvik/firmware_download2.php?version=")
    calibration = rest.startswith("/dorvik/userdata_download.php?")
    if scenario == "404":
        return 404, b"not found", {}
    if scenario == "redirect-http":
        return 302, b"", {"Location": "http://127.0.0.1:%d/ok%s" % (handler.server.server_address[1], rest)}
    if scenario == "redirect-https":
        return 302, b"", {"Location": "https://127.0.0.1:%d/ok%s" % (handler.server.server_address[1], rest)}
    if scenario == "stall" or (scenario == "stallimage" and firmware) or (scenario == "stallcal" and calibration):
        return None
    if listing:
        lists = {
            "notarray": b'{"version": 258}',
            "notjson": b"<html>busy</html>",
            "nul": b'[{"version": 258}]\x00[{"version": 1}]',
            "empty": b'[{"version": 0}, {"name": "x"}, 7]',
            "deep": b"[" * 100000,
        }
        return 200, lists.get(scenario, b'[{"version": 258}, {"version": 0}, {"other": 1}, 513, {"version": 769}]'), {}
    if firmware:
        images = {
            "short": b"FRM",
            "badmarker": b"FRMX" + IMAGE,
            "big": b"FRMW" + bytes(MAX_IMAGE + 1),
            "frmwonly": b"FRMW",
            "backupbound": b"FRMW" + bytes(0x6A000 + 1),
        }
        cut = {
            "cut": ("close", 500),
            "closefull": ("close", None),
            "chunked": ("chunked", None),
            "chunkcut": ("chunkcut", 500),
            "lengthcut": ("lengthcut", 500),
        }
        if scenario in cut:
            framing, keep = cut[scenario]
            return 200, (b"FRMW" + IMAGE)[:keep], {"framing": framing}
        return 200, images.get(scenario, b"FRMW" + IMAGE), {}
    if calibration:
        calibrations = {
            "short": b"\xF1",
            "calshort": b"\xF1",
            "badmarker": b"\x00\xC0" + bytes(30),
            "calbad": b"\x00\xC0" + bytes(30),
            "big": b"\xF1\xC0" + bytes(1 << 20),
        }
        if scenario == "calcut":
            return 200, CALIBRATION[:10], {"framing": "close"}
        return 200, calibrations.get(scenario, CALIBRATION), {}
    return 404, b"unknown", {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write(self.path + "\n")
        parts = self.path.split("/", 2)
        scenario = parts[1] if len(parts) > 1 else ""
        rest = "/" + parts[2] if len(parts) > 2 else "/"
        answer = reply_for(self, scenario, rest)
        if answer is None:
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        status, body, headers = answer
        framing = headers.pop("framing", "length")
        if framing.startswith("chunk"):
            self.protocol_version = "HTTP/1.1"
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if framing == "length":
            self.send_header("Content-Length", str(len(body)))
        elif framing == "lengthcut":
            self.send_header("Content-Length", str(len(IMAGE) + 4))
        elif framing.startswith("chunk"):
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
        self.end_headers()
        if framing.startswith("chunk"):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            if framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        if framing != "length":
            # The end of the body is the end of the connection: a clean TLS close.
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.unwrap()
            except OSError:
                pass

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    cert, key, log_path = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    server.log_path = log_path
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
