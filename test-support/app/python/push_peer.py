"""A stand-in for the push service in the application's end-to-end tests: a TLS WebSocket server on
127.0.0.1 with a certificate chain made at test time (openssl), which records every text frame the
application sends and sends what the test asks. The application reaches it through the test
settings' "connect_to" map under the name push.hollistern.test, trusting the test's root through
SSL_CERT_FILE and pinning the leaf's key."""
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

HOST = "push.hollistern.test"
_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# No frame of the application comes near this; a larger one is a fault of the test.
_MAX_FRAME = 1 << 20


def _openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


class PushPeer:
    def __init__(self, directory):
        self.dir = tempfile.mkdtemp(prefix="push-peer-", dir=directory)
        self._make_chain()
        self.frames = []  # text frames received, parsed, in order
        self.connections = []
        self._lock = threading.Condition()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(self._path("leaf.pem"), self._path("leaf.key"))
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    # ---- What the application is given -------------------------------------------------------

    def settings(self):
        """The test settings file's object."""
        return {"push_endpoint": f"wss://{HOST}/ws", "push_leaf_pin": self.leaf_pin,
                "connect_to": {f"{HOST}:443": f"127.0.0.1:{self.port}"}}

    def environment(self):
        path = os.path.join(self.dir, "settings.json")
        with open(path, "w") as f:
            json.dump(self.settings(), f)
        return {"HOLLISTERN_TEST_SETTINGS": path, "SSL_CERT_FILE": self._path("root.pem"),
                "SSL_CERT_DIR": self.dir}

    # ---- What the test does --------------------------------------------------------------------

    def wait_frame(self, kind, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [f for f in self.frames if f.get("type") == kind]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {kind} frame within {timeout} s; got {self.frames}")
                self._lock.wait(left)

    def send(self, message):
        """A text frame on the newest connection."""
        with self._lock:
            connection = self.connections[-1]
        data = json.dumps(message, separators=(",", ":")).encode()
        header = bytes([0x81]) + (bytes([len(data)]) if len(data) < 126 else bytes([126]) + struct.pack("!H", len(data)))
        connection.sendall(header + data)

    def close(self):
        self._closed = True
        self._listener.close()
        with self._lock:
            for connection in self.connections:
                try:
                    connection.close()
                except OSError:
                    pass

    # ---- Inside --------------------------------------------------------------------------------

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _make_chain(self):
        p = self._path
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                 "-subj", "/CN=Hollistern Test Root", "-keyout", p("root.key"), "-out", p("root.pem"),
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={HOST}",
                 "-keyout", p("leaf.key"), "-out", p("leaf.csr"))
        with open(p("leaf.ext"), "w") as f:
            f.write(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", p("leaf.csr"), "-CA", p("root.pem"), "-CAkey", p("root.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", p("leaf.ext"), "-out", p("leaf.pem"))
        public = _openssl("x509", "-in", p("leaf.pem"), "-pubkey", "-noout")
        spki = _openssl("pkey", "-pubin", "-outform", "DER", stdin=public)
        self.leaf_pin = hashlib.sha256(spki).hexdigest()

    def _accept(self):
        while not self._closed:
            try:
                raw, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            connection = self._context.wrap_socket(raw, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            key = next(line.split(":", 1)[1].strip() for line in request.decode().split("\r\n")
                       if line.lower().startswith("sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1((key + _GUID).encode()).digest()).decode()
            connection.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            with self._lock:
                self.connections.append(connection)
            self._read_frames(connection)
        except (OSError, ssl.SSLError, StopIteration):
            return

    def _read_exactly(self, connection, n):
        data = b""
        while len(data) < n:
            chunk = connection.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _read_frames(self, connection):
        while True:
            first, second = self._read_exactly(connection, 2)
            opcode, length = first & 0x0F, second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read_exactly(connection, 2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read_exactly(connection, 8))[0]
            if length > _MAX_FRAME:
                raise OSError("frame too large")
            mask = self._read_exactly(connection, 4) if second & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exactly(connection, length)))
            if opcode == 0x8:
                return
            if opcode == 0x9:
                connection.sendall(bytes([0x8A, len(payload)]) + payload)
            if opcode == 0x1:
                with self._lock:
                    self.frames.append(json.loads(payload))
                    self._lock.notify_all()
