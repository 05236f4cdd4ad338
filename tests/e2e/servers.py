"""Local HTTPS update server and an HTTP CONNECT proxy for the tests.
Both listen on loopback only and stop with the test that started them."""
import gzip
import http.server
import socket
import ssl
import sys
import threading
import warnings


class Handler(http.server.BaseHTTPRequestHandler):
    # A client that connects and then says nothing (one killed, or stopped,
    # half-way through its request or its TLS handshake) is given up on
    # rather than waited for until the suite's own timeout.
    timeout = 60

    def setup(self):
        super().setup()
        # The handshake runs here, on the connection's own thread and under
        # its timeout, never on the thread that accepts connections: one
        # silent client would block every later one, and the server's close.
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        server = self.server
        # A request may come in absolute form (RFC 9112 3.2.2).
        if self.path.startswith(("http://", "https://")):
            self.path = "/" + self.path.split("/", 3)[3] if self.path.count("/") >= 3 else "/"
        server.requests.append(self.path)
        path = self.path.split("?", 1)[0]
        if path.startswith("/redirect/"):
            # /redirect/N/STATUS: N redirects to go, each with STATUS.
            _, _, n, status = self.path.split("/")
            n = int(n)
            if n == 0:
                return self.send(200, b"final")
            return self.send(int(status), headers=[("Location", "/redirect/%d/%s" % (n - 1, status))])
        if path == "/gzip":
            body = server.files["/gzip"]
            return self.send(200, gzip.compress(body), [("Content-Encoding", "gzip")])
        if path == "/stall":
            server.stop.wait(30)
            return None
        if path in server.redirects:
            return self.send(302, headers=[("Location", server.redirects[path])])
        if path in server.statuses:
            # That status, with the body the path would have had.
            return self.send(server.statuses[path], server.files.get(path, b""))
        if path == "/trickle":
            # Headers at once, then a byte every 100 ms: never silent for
            # long, never fast enough.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            for _ in range(600):
                if server.stop.wait(0.1):
                    break
                try:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                except OSError:
                    break
        if path.startswith("/status/"):
            # /status/N: that status with a small page.
            return self.send(int(path.split("/")[2]), b"<html>error page</html>",
                             [("Content-Type", "text/html")])
        if path == "/stall-body":
            # Headers, then silence until the test ends.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.flush()
            server.stop.wait(120)
            return None
        if path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return None
        if path.startswith("/slow/"):
            # A body that takes a while: an update run that lasts.
            server.stop.wait(3)
        if path in server.files:
            return self.send(200, server.files[path])
        return self.send(404, b"<html>not found</html>", [("Content-Type", "text/html")])


class LocalServer(http.server.ThreadingHTTPServer):
    """A server on loopback, serving `files` and `redirects` on a thread of
    its own and recording every request path."""
    daemon_threads = True

    def __init__(self, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.files = {}
        self.redirects = {}  # path -> Location, answered with 302
        self.statuses = {}   # path -> status, answered with the path's body
        self.requests = []
        self.stop = threading.Event()
        self.port = self.server_address[1]

    # How long the accepting loop waits for a connection before it looks
    # whether the server is closing.
    timeout = 0.2

    def start(self):
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            self.handle_request()

    def handle_error(self, request, client_address):
        # A client that hangs up, times out or fails its handshake is its own
        # business; anything else is the server's fault and shown.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def close(self):
        """Stops accepting (requests being served are ended by `stop`);
        bounded, so that a stuck server fails the test instead of hanging it."""
        self.stop.set()
        self.thread.join(30)
        self.server_close()
        if self.thread.is_alive():
            raise AssertionError("the server on port %d did not stop within 30 s" % self.port)


class PlainHttpServer(LocalServer):
    """Plain http, recording what reaches it: the launcher must never send
    it anything."""

    def __init__(self):
        super().__init__()
        self.files["/x"] = b"plain"
        self.url = "http://127.0.0.1:%d" % self.port
        self.start()


class HttpsServer(LocalServer):

    def __init__(self, cert, port=0, old_tls=False):
        super().__init__(port)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert)
        if old_tls:
            # A server stuck on TLS 1.0 and 1.1, which OpenSSL keeps only at
            # its lowest security level.
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                context.maximum_version = ssl.TLSVersion.TLSv1_1
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)
        self.start()


class ConnectProxy:
    """Tunnels CONNECT requests, all to one local port, recording each."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.requests.append(head.split(b"\r\n", 1)[0].decode())
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with upstream:
                pump = threading.Thread(target=self._pipe, args=(upstream, client), daemon=True)
                pump.start()
                self._pipe(client, upstream)
                pump.join(5)

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()
