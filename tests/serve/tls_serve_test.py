#!/usr/bin/env python3
"""The server over TLS on 127.0.0.1: HTTP/2 and HTTP/1.1 by ALPN give the answers plain
HTTP/1.1 gives, a held stream holds nothing else up, and the HTTP/2 limits and the
deadlines close what passes them. Real clients (curl, nghttp, openssl s_client) and a
raw HTTP/2 client for what no client sends on purpose.

Environment: SERVE_FOLDER (the serve_folder binary), VELOMAR_TEST_DIR (a scratch folder
in the build tree; the test certificate is made there with openssl).
"""
import os
import pathlib
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

SERVE_FOLDER = os.environ["SERVE_FOLDER"]
SCRATCH = pathlib.Path(os.environ.get("VELOMAR_TEST_DIR", tempfile.gettempdir()))
DEADLINE = 2  # the servers' request deadline, seconds

# Framing the two protocols do differently; everything else must be equal.
FRAMING = {"date", "connection", "keep-alive", "transfer-encoding"}


def make_certificate(folder):
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def make_folder(root):
    out = root / "out"
    out.mkdir()
    (out / "a.ts").write_bytes(os.urandom(300_000))
    (out / "b.ts").write_bytes(b"not named by any playlist")
    (out / ".part.ts").write_bytes(b"being written")
    (out / "k.key").write_bytes(os.urandom(16))
    (out / "index.m3u8").write_text(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
        '#EXT-X-KEY:METHOD=AES-128,URI="k.key"\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n')
    # No segment yet: held for 1.5 target durations (3 s), then 503.
    (out / "live.m3u8").write_text("#EXTM3U\n#EXT-X-TARGETDURATION:2\n")
    return out


class Server:
    def __init__(self, folder, *args):
        self.proc = subprocess.Popen([SERVE_FOLDER, "--port", "0", "--deadline", str(DEADLINE), *map(str, args),
                                      str(folder)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on port (\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("serve_folder did not start: " + line + self.proc.communicate()[1])
        self.port = int(m.group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def curl(url, *args):
    """(status line, {header: [values]}, body) as curl got them; names in lower case."""
    dump = [] if "-I" in args else ["-D", "-"]  # -I writes the head itself
    r = subprocess.run(["curl", "-sS", "-k", "--path-as-is", *dump, "-o", "-", "--max-time", "10", *args, url],
                       capture_output=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(f"curl {args} {url}: {r.stderr.decode()}")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], headers, body


def status_of(line):
    return int(line.split()[1])


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-tls-", dir=SCRATCH))
        cls.cert, cls.key = make_certificate(cls.tmp)
        cls.folder = make_folder(cls.tmp)
        cls.tls = Server(cls.folder, "--tls-cert", cls.cert, "--tls-key", cls.key)
        cls.plain = Server(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.tls.stop()
        cls.plain.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def https(self, path):
        return f"https://127.0.0.1:{self.tls.port}{path}"


class SameAnswers(Fixture):
    # (curl arguments, path)
    CASES = [
        ([], "/out/a.ts"),
        (["-r", "1000-1999"], "/out/a.ts"),
        (["-r", "400000-"], "/out/a.ts"),
        (["-I"], "/out/a.ts"),
        (["-H", "Accept-Encoding: gzip"], "/out/index.m3u8"),
        ([], "/out/index.m3u8"),
        (["-H", "If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT"], "/out/index.m3u8"),
        ([], "/out/k.key"),
        ([], "/out/b.ts"),
        ([], "/out/.part.ts"),
        ([], "/out/%2e%2e/out/a.ts"),
        ([], "/out/a.ts?x=1"),
        (["-X", "OPTIONS", "-H", "Access-Control-Request-Headers: range"], "/out/a.ts"),
        (["-X", "DELETE"], "/out/a.ts"),
        ([], "/"),
        ([], "/out/"),
        ([], "/player.html"),
        ([], "/nothing"),
    ]

    def test_http2_and_http1_over_tls_answer_as_plain_http1_does(self):
        for args, path in self.CASES:
            with self.subTest(args=args, path=path):
                line, plain, plain_body = curl(f"http://127.0.0.1:{self.plain.port}{path}", "--http1.1", *args)
                for proto, version in (("--http2", "HTTP/2"), ("--http1.1", "HTTP/1.1")):
                    got_line, got, body = curl(self.https(path), proto, *args)
                    self.assertTrue(got_line.startswith(version), got_line)
                    self.assertEqual(status_of(got_line), status_of(line))
                    self.assertEqual(body, plain_body)
                    want = {k: v for k, v in plain.items() if k not in FRAMING}
                    have = {k: v for k, v in got.items() if k not in FRAMING}
                    if status_of(line) == 304 and version == "HTTP/2":
                        want.pop("content-length", None)  # libmicrohttpd's 0 is not the length
                    self.assertEqual(have, want, f"{version} {path}")

    def test_a_conditional_request_over_http2_gets_304_with_the_validators(self):
        _, first, _ = curl(self.https("/out/a.ts"), "--http2")
        line, again, body = curl(self.https("/out/a.ts"), "--http2", "-H", f"If-None-Match: {first['etag'][0]}")
        self.assertEqual(status_of(line), 304)
        self.assertEqual(body, b"")
        self.assertEqual(again["etag"], first["etag"])
        self.assertEqual(again["access-control-allow-origin"], ["*"])


class Alpn(Fixture):
    def negotiated(self, *alpn):
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.tls.port}", *alpn],
                           input=b"", capture_output=True, timeout=20)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        m = re.search(r"ALPN protocol: (\S+)", out)
        return m.group(1) if m else ("alert" if "no application protocol" in out else None)

    def test_h2_first_then_http1_and_a_refusal_for_neither(self):
        self.assertEqual(self.negotiated("-alpn", "http/1.1,h2"), "h2")
        self.assertEqual(self.negotiated("-alpn", "h2"), "h2")
        self.assertEqual(self.negotiated("-alpn", "http/1.1"), "http/1.1")
        self.assertEqual(self.negotiated("-alpn", "h3,spdy/3"), "alert")
        self.assertIsNone(self.negotiated())

    def test_without_alpn_it_is_http1(self):
        line, _, body = curl(self.https("/out/a.ts"), "--http1.1", "--no-alpn")
        self.assertTrue(line.startswith("HTTP/1.1 200"), line)
        self.assertEqual(body, (self.folder / "a.ts").read_bytes())

    def test_plain_http_to_the_tls_port_is_not_served(self):
        with socket.create_connection(("127.0.0.1", self.tls.port), timeout=5) as s:
            s.sendall(b"GET /out/a.ts HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            try:
                while chunk := s.recv(65536):
                    data += chunk
            except OSError:
                pass
        self.assertNotIn(b"HTTP/1.1 200", data)


def nghttp(*args, timeout=30):
    """nghttp's per-request table: [(code, size, path, seconds from start to end)]."""
    r = subprocess.run(["nghttp", "-n", "-s", *args], capture_output=True, text=True, timeout=timeout)
    rows = []
    for line in r.stdout.splitlines():
        m = re.match(r"\s*\d+\s+\+([\d.]+)(us|ms|s)\s+\S+\s+\S+\s+(\d+)\s+(\S+)\s+(\S+)", line)
        if m:
            scale = {"us": 1e-6, "ms": 1e-3, "s": 1}[m.group(2)]
            rows.append((int(m.group(3)), m.group(4), m.group(5), float(m.group(1)) * scale))
    return rows


class Streams(Fixture):
    def test_many_concurrent_streams_on_one_connection(self):
        urls = [self.https(p) for p in ("/out/a.ts", "/out/index.m3u8", "/out/k.key", "/out/b.ts")]
        rows = nghttp("-m", "25", *urls)
        self.assertEqual(len(rows), 100)
        codes = sorted(code for code, *_ in rows)
        self.assertEqual(codes.count(200), 75)
        self.assertEqual(codes.count(404), 25)

    def test_a_held_playlist_holds_up_no_other_stream(self):
        rows = nghttp(self.https("/out/live.m3u8"), self.https("/out/a.ts"), self.https("/out/index.m3u8"))
        by_path = {path: (code, seconds) for code, _, path, seconds in rows}
        self.assertEqual(by_path["/out/live.m3u8"][0], 503)
        self.assertGreaterEqual(by_path["/out/live.m3u8"][1], 2.5)
        self.assertEqual(by_path["/out/a.ts"][0], 200)
        self.assertLess(by_path["/out/a.ts"][1], 2.0)
        self.assertEqual(by_path["/out/index.m3u8"][0], 200)

    def test_a_held_playlist_is_answered_once_it_lists_a_segment(self):
        held = self.folder / "held.m3u8"
        held.write_text("#EXTM3U\n#EXT-X-TARGETDURATION:4\n")
        self.addCleanup(held.unlink)
        timer = threading.Timer(1.0, lambda: held.write_text("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n"))
        timer.start()
        self.addCleanup(timer.cancel)
        rows = nghttp(self.https("/out/held.m3u8"))
        self.assertEqual(rows[0][0], 200)
        self.assertGreaterEqual(rows[0][3], 0.9)
        self.assertLess(rows[0][3], 5.0)

    def test_low_latency_renditions_held_on_one_connection_each_for_its_own_part(self):
        def text(parts):
            lines = ["#EXTM3U", "#EXT-X-VERSION:9", "#EXT-X-TARGETDURATION:1",
                     "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.000",
                     "#EXT-X-PART-INF:PART-TARGET=0.333", "#EXT-X-MEDIA-SEQUENCE:1"]
            lines += [f'#EXT-X-PART:DURATION=0.333,URI="a.ts"' for _ in range(3)] + ["#EXTINF:1.000,", "a.ts"]
            lines += ['#EXT-X-PART:DURATION=0.333,URI="a.ts"'] * parts
            return "\n".join(lines + ['#EXT-X-PRELOAD-HINT:TYPE=PART,URI="ll-next.ts"']) + "\n"
        names = [f"ll{i}.m3u8" for i in range(4)]
        for name in names:
            (self.folder / name).write_text(text(1))
            self.addCleanup((self.folder / name).unlink)
        timers = [threading.Timer(0.5, lambda: [(self.folder / n).write_text(text(2)) for n in names[:2]]),
                  threading.Timer(1.5, lambda: [(self.folder / n).write_text(text(2)) for n in names[2:]])]
        for t in timers:
            t.start()
            self.addCleanup(t.cancel)
        rows = nghttp(*(self.https(f"/out/{n}?_HLS_msn=2&_HLS_part=1") for n in names))
        by_path = {path.split("?")[0]: (code, seconds) for code, _, path, seconds in rows}
        for name in names:
            with self.subTest(name=name):
                code, seconds = by_path[f"/out/{name}"]
                self.assertEqual(code, 200)
                if name in names[:2]:
                    self.assertLess(seconds, 1.3)
                else:
                    self.assertGreaterEqual(seconds, 1.4)


# ---- a raw HTTP/2 client: frames as given ----

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS = 1, 1, 4
PROTOCOL_ERROR, ENHANCE_YOUR_CALM = 1, 11


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def header_block(path, extra=()):
    """Literal fields without indexing, no Huffman coding."""
    fields = [(":method", "GET"), (":scheme", "https"), (":path", path), (":authority", "127.0.0.1"), *extra]
    out = b""
    for name, value in fields:
        out += b"\x00" + hpack_int(len(name), 7) + name.encode() + hpack_int(len(value), 7) + value.encode()
    return out


class H2:
    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = ctx.wrap_socket(raw)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))
        self.buffer = b""
        self.closed = False

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def get(self, stream, path, extra=()):
        block = header_block(path, extra)
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        data = b""
        for i, piece in enumerate(pieces):
            last = END_HEADERS if i == len(pieces) - 1 else 0
            data += frame(HEADERS, END_STREAM | last, stream, piece) if i == 0 else frame(CONTINUATION, last, stream, piece)
        self.send(data)

    def frames(self, until, limit=10):
        """Reads frames until `until(frame)` is true or the connection closes; all read."""
        got = []
        end = time.monotonic() + limit
        while time.monotonic() < end:
            while len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) < 9 + length:
                    break
                kind, flags = self.buffer[3], self.buffer[4]
                stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                f = (kind, flags, stream, self.buffer[9:9 + length])
                self.buffer = self.buffer[9 + length:]
                if kind == SETTINGS and not flags & ACK:
                    self.send(frame(SETTINGS, ACK, 0))
                got.append(f)
                if until(f):
                    return got
            try:
                self.sock.settimeout(max(0.05, end - time.monotonic()))
                chunk = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                self.closed = True
                return got
            self.buffer += chunk
        return got

    def close(self):
        self.sock.close()


def goaway_code(frames):
    for kind, _, _, payload in frames:
        if kind == GOAWAY:
            return int.from_bytes(payload[4:8], "big")
    return None


def answered(frames, stream):
    return any(s == stream and kind in (HEADERS, DATA) and flags & END_STREAM for kind, flags, s, _ in frames)


class Limits(Fixture):
    def client(self):
        c = H2(self.tls.port)
        self.addCleanup(c.close)
        return c

    def test_ping_and_settings_floods_end_with_enhance_your_calm(self):
        for flood in (frame(PING, 0, 0, b"12345678"), frame(SETTINGS, 0, 0)):
            with self.subTest(kind=flood[3]):
                c = self.client()
                c.send(flood * 400)
                frames = c.frames(lambda f: f[0] == GOAWAY)
                self.assertEqual(goaway_code(frames), ENHANCE_YOUR_CALM)
                c.frames(lambda f: False, limit=5)
                self.assertTrue(c.closed)

    def test_a_few_pings_are_answered(self):
        c = self.client()
        c.send(frame(PING, 0, 0, b"abcdefgh") * 5)
        frames = c.frames(lambda f: False, limit=1)
        self.assertEqual(sum(1 for k, fl, _, p in frames if k == PING and fl & ACK and p == b"abcdefgh"), 5)
        self.assertIsNone(goaway_code(frames))

    def test_rapid_reset_closes_the_connection(self):
        c = self.client()
        burst = b""
        for i in range(1500):
            stream = 1 + 2 * i
            burst += frame(HEADERS, END_STREAM | END_HEADERS, stream, header_block("/out/live.m3u8"))
            burst += frame(RST_STREAM, 0, stream, struct.pack(">I", 8))  # CANCEL
        c.send(burst)
        frames = c.frames(lambda f: f[0] == GOAWAY, limit=15)
        self.assertIsNotNone(goaway_code(frames))
        self.assertNotEqual(goaway_code(frames), 0)

    def test_a_stream_past_the_concurrent_bound_ends_the_connection(self):
        c = self.client()
        c.frames(lambda f: f[0] == SETTINGS and not f[1] & ACK)  # the server's settings, acknowledged
        for i in range(100):
            c.get(1 + 2 * i, "/out/live.m3u8")  # each held for 3 s
        self.assertIsNone(goaway_code(c.frames(lambda f: False, limit=0.5)))
        c.get(201, "/out/live.m3u8")
        frames = c.frames(lambda f: f[0] == GOAWAY, limit=5)
        self.assertEqual(goaway_code(frames), PROTOCOL_ERROR)

    def test_a_head_past_16_kib_is_reset_and_the_connection_goes_on(self):
        c = self.client()
        c.get(1, "/out/a.ts", extra=[("x-big", "y" * 20000)])
        c.get(3, "/out/index.m3u8")
        frames = c.frames(lambda f: answered([f], 3))
        self.assertTrue(any(k == RST_STREAM and s == 1 for k, _, s, _ in frames))
        self.assertFalse(answered(frames, 1))
        self.assertTrue(answered(frames, 3))


def exchange(sock, data):
    """Everything the server sends back until it closes (or 5 s pass)."""
    sock.settimeout(5)
    sock.sendall(data)
    out = b""
    try:
        while chunk := sock.recv(65536):
            out += chunk
    except (OSError, ssl.SSLError):
        pass
    return out


class ContentLength(Fixture):
    GET = b"GET /out/index.m3u8 HTTP/1.1\r\nHost: x\r\n"
    # (head, what follows a sound request before it, the one status line wanted)
    CASES = [
        (b"Content-Length: abc\r\n\r\n", b"", b"HTTP/1.1 400 Bad Request"),
        (b"Content-Length: -1\r\n\r\n", b"", b"HTTP/1.1 400 Bad Request"),
        (b"Content-Length: 1 2\r\n\r\n", b"", b"HTTP/1.1 400 Bad Request"),
        (b"Content-Length: \r\n\r\n", b"", b"HTTP/1.1 400 Bad Request"),
        (b"Content-Length: 99999999999999999999999\r\n\r\n", b"", b"HTTP/1.1 413 Content Too Large"),
        (b"Content-Length: x\r\n\r\n", GET + b"Content-Length: 5\r\n\r\nabcde", b"HTTP/1.1 400 Bad Request"),
    ]

    def tls_socket(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.tls.port), timeout=5))

    def test_a_malformed_content_length_over_tls_gets_one_answer_that_closes(self):
        for head, before, wanted in self.CASES:
            with self.subTest(head=head, before=before):
                with self.tls_socket() as s:
                    reply = exchange(s, before + self.GET + head)
                statuses = re.findall(rb"HTTP/1\.1 \d{3}[^\r]*", reply)
                self.assertEqual(statuses, ([b"HTTP/1.1 200 OK"] if before else []) + [wanted])
                self.assertIn(b"Connection: close", reply)

    def test_a_sound_body_is_passed_over_and_the_next_request_answered(self):
        with self.tls_socket() as s:
            reply = exchange(s, self.GET + b"Content-Length: 3\r\n\r\nGET" + self.GET +
                             b"Connection: close\r\n\r\n")
        self.assertEqual(re.findall(rb"HTTP/1\.1 \d{3}", reply), [b"HTTP/1.1 200", b"HTTP/1.1 200"])

    def test_plain_http_a_malformed_content_length_gets_one_answer_that_closes(self):
        # libmicrohttpd 0.9.75 answers these itself, before any callback, with its status
        # line and headers twice; the front sees each head first.
        for head, before, wanted in self.CASES:
            with self.subTest(head=head, before=before):
                with socket.create_connection(("127.0.0.1", self.plain.port), timeout=5) as s:
                    reply = exchange(s, before + self.GET + head)
                statuses = re.findall(rb"HTTP/1\.1 \d{3}[^\r]*", reply)
                self.assertEqual(statuses, ([b"HTTP/1.1 200 OK"] if before else []) + [wanted])
                self.assertIn(b"Connection: close", reply)


class GoneClients(Fixture):
    def test_clients_that_leave_mid_answer_leave_the_server_serving(self):
        # h2load leaves with answers still coming: writing to those connections must
        # not raise SIGPIPE in the server.
        for protocol in ([], ["--h1"]):
            subprocess.run(["h2load", "-c", "20", "-m", "4", "-D", "2", *protocol, self.https("/out/a.ts")],
                           capture_output=True, timeout=60)
            time.sleep(0.2)
            self.assertIsNone(self.tls.proc.poll(), f"the server ended with {self.tls.proc.returncode}")
        line, _, _ = curl(self.https("/out/a.ts"), "--http2")
        self.assertEqual(status_of(line), 200)


class Deadlines(Fixture):
    def closed_after(self, sock):
        started = time.monotonic()
        sock.settimeout(DEADLINE + 8)
        try:
            while sock.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass
        return time.monotonic() - started

    def test_a_silent_connection_is_closed_at_the_deadline(self):
        with socket.create_connection(("127.0.0.1", self.tls.port)) as s:
            self.assertLess(self.closed_after(s), DEADLINE + 2)

    def test_a_head_that_never_ends_is_closed_at_the_deadline(self):
        c = H2(self.tls.port)
        self.addCleanup(c.close)
        c.send(frame(HEADERS, END_STREAM, 1, header_block("/out/a.ts")))  # no END_HEADERS, no CONTINUATION
        started = time.monotonic()
        c.frames(lambda f: False, limit=DEADLINE + 8)
        self.assertTrue(c.closed)
        self.assertLess(time.monotonic() - started, DEADLINE + 2)

    def test_a_trickled_http1_head_over_tls_is_closed_at_the_deadline(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.tls.port), timeout=10)) as s:
            s.sendall(b"GET /out/a.ts HTTP/1.1\r\n")
            self.assertLess(self.closed_after(s), DEADLINE + 2)


if __name__ == "__main__":
    unittest.main()
