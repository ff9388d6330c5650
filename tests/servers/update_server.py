"""A local HTTPS update server for the end-to-end tests, with a throw-away certificate authority.

make_pki(folder) -> (ca_file, cert_file, key_file): an authority and a certificate for localhost and 127.0.0.1,
made by the openssl tool. UpdateServer(cert_file, key_file, port) serves whatever its `reply` says to every GET,
records the paths asked for, and stops with stop(). The app trusts the authority when started with
SSL_CERT_FILE=ca_file.
"""

import http.server
import pathlib
import ssl
import subprocess
import threading


def make_pki(folder):
    folder = pathlib.Path(folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=Orvessa Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    (folder / "server.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "3",
            "-out", "server.pem", "-extfile", "server.ext")
    return str(folder / "ca.pem"), str(folder / "server.pem"), str(folder / "server.key")


class Reply:
    """What the server answers: a status, header pairs and body bytes; with close=True nothing at all."""

    def __init__(self, status=200, body=b"", headers=(), close=False):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers)
        self.close = close


class UpdateServer:
    def __init__(self, cert_file, key_file, port, host="127.0.0.1"):
        self.reply = Reply()
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.paths.append(self.path)
                reply = server.reply
                self.close_connection = True
                if reply.close:
                    return
                self.send_response(reply.status)
                for name, value in reply.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply.body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        self._httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(10)


if __name__ == "__main__":
    import sys
    import tempfile

    folder = tempfile.mkdtemp(prefix="orvessa-update-")
    ca, cert, key = make_pki(folder)
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 18443
    running = UpdateServer(cert, key, port)
    running.reply = Reply(200, '{"version":"9.9.9","description":"测试","download_url":"https://example.com/x"}',
                          [("Content-Type", "application/json")])
    print(f"serving https://127.0.0.1:{port}/uploads/version.json; start the app with SSL_CERT_FILE={ca}")
    threading.Event().wait()
