"""Serves a folder over HTTPS on the loopback address for the install benchmark.

    python3 bench/serve_https.py DIR CERT KEY PORTFILE

Writes the chosen port to PORTFILE once it listens; serves until it is stopped.
"""
import functools
import http.server
import ssl
import sys

root, cert, key, port_file = sys.argv[1:5]


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
