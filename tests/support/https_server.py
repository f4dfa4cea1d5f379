"""An HTTPS server on loopback for the Python tests: each path answers what the test put in
`answers` (status and body bytes) to GET and POST alike, and every request is recorded. A path with
a gate answers once the gate is set. Each connection carries one request and is closed, unless
`keep_alive` asks for HTTP/1.1 connections that stay open for the next request until the client
closes them.

    cert, key = make_certificate(folder)
    server = HttpsServer(cert, key)
    server.answers["/api/desktop/auth/start"] = (200, b'{...}')
    ... server.url("/") ...
    server.close()
"""
import http.server
import ssl
import subprocess
import threading
from pathlib import Path


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 in `folder`; answers the paths of it and its key."""
    folder = Path(folder)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem"), "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return str(folder / "cert.pem"), str(folder / "key.pem")


class HttpsServer(http.server.ThreadingHTTPServer):
    def __init__(self, cert, key, keep_alive=False):
        self.answers = {}
        self.gates = {}
        self.asked = []  # the paths asked for, in order
        self.requests = []  # (method, path, body) of every request

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def answer(handler, method):  # noqa: N805
                length = int(handler.headers.get("Content-Length") or 0)
                body = handler.rfile.read(length) if length else b""
                self.asked.append(handler.path)
                self.requests.append((method, handler.path, body))
                if handler.path in self.gates:
                    self.gates[handler.path].wait(60)
                status, payload = self.answers.get(handler.path, (404, b"not here"))
                handler.send_response(status)
                handler.send_header("Content-Length", str(len(payload)))
                handler.end_headers()
                handler.wfile.write(payload)

            def do_GET(handler):  # noqa: N802, N805
                handler.answer("GET")

            def do_POST(handler):  # noqa: N802, N805
                handler.answer("POST")

            def log_message(handler, *args):  # noqa: N805
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.server_address[1]}{path}"

    def close(self):
        self.shutdown()
        self.server_close()
