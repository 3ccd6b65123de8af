#!/usr/bin/env python3
"""A loopback HTTPS server for the updater's tests: serves the files of a folder and misbehaves
on demand. Usage: https_server.py CERT KEY FOLDER; prints the port, then serves until killed.

Paths: /status/<code> answers that status with a small body; /stall accepts and never answers;
/trickle/<name> sends the file 16 bytes a second; /huge announces 3 GiB and sends a little;
/endless sends zeros without a length; /to-http/<name> and /to-file redirect to http: and file:;
/to-https/<name> redirects to the same server over https; everything else is a file of FOLDER."""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, ctype="application/octet-stream"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        p = self.path
        port = self.server.server_address[1]
        try:
            if p.startswith("/status/"):
                code = int(p.split("/")[2])
                if code == 204:
                    self.send_response(204)
                    self.end_headers()
                else:
                    self.send_body(code, b"<html>status</html>", "text/html")
            elif p == "/stall":
                time.sleep(120)
            elif p.startswith("/trickle/"):
                data = self.read(p[len("/trickle/"):])
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for i in range(0, len(data), 16):
                    self.wfile.write(data[i:i + 16])
                    self.wfile.flush()
                    time.sleep(1)
            elif p == "/huge":
                self.send_response(200)
                self.send_header("Content-Length", str(3 << 30))
                self.end_headers()
                self.wfile.write(b"\0" * 65536)
                time.sleep(5)
            elif p == "/endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"\0" * 65536
                while True:
                    self.wfile.write(chunk)
            elif p.startswith("/to-http/"):
                self.redirect("http://127.0.0.1:%d/%s" % (port, p[len("/to-http/"):]))
            elif p == "/to-file":
                self.redirect("file:///etc/hostname")
            elif p.startswith("/to-https/"):
                self.redirect("https://127.0.0.1:%d/%s" % (port, p[len("/to-https/"):]))
            else:
                data = self.read(p.lstrip("/"))
                if data is None:
                    self.send_body(404, b"not found", "text/plain")
                else:
                    self.send_body(200, data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def read(self, name):
        path = os.path.join(self.server.folder, os.path.basename(name))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def main():
    cert, key, folder = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
