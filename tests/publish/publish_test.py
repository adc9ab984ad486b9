#!/usr/bin/env python3
"""velomar-cli --publish against nginx as a WebDAV origin (origin.sh), on 127.0.0.1:
what a finished job leaves on the origin, and real faults: no origin, 401 and 403, an
origin that accepts and never answers, an origin stopped and started again under a
live job.

Environment: VELOMAR_CLI, VELOMAR_MEDIA_DIR, VELOMAR_ORIGIN (origin.sh).
"""
import contextlib
import datetime
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from ports import free_port  # noqa: E402

CLI = os.environ["VELOMAR_CLI"]
MEDIA = pathlib.Path(os.environ["VELOMAR_MEDIA_DIR"])
ORIGIN = os.environ["VELOMAR_ORIGIN"]
CLIP = MEDIA / "h264_aac.mp4"  # 12 s


class Origin:
    """nginx from origin.sh on a port of its own; stop() and start() keep its files."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.port = free_port()
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["bash", ORIGIN, str(self.prefix), str(self.port)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A loaded machine may take seconds to start it.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.process.poll() is None:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return
            time.sleep(0.05)
        raise RuntimeError(f"nginx did not start: {(self.prefix / 'error.log').read_text()}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def files(self, path):
        root = self.prefix / "www" / path
        return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()) if root.exists() else []

    def requests(self):
        """(connection, method, uri, status, seconds) per request."""
        log = self.prefix / "access.log"
        return [tuple(l.split()) for l in log.read_text().splitlines()] if log.exists() else []


class Silent:
    """A server that accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.accepted = []  # monotonic seconds of each connection
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        with contextlib.suppress(OSError):
            while True:
                self.held.append(self.sock.accept()[0])
                self.accepted.append(time.monotonic())

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class SlowOrigin:
    """An origin of our own on 127.0.0.1 whose uplink is `rate` bytes a second: it reads
    request bodies at that pace, one request at a time, keeps the files in memory, and
    notes when each whole request arrived and what each playlist listed then."""

    def __init__(self, rate):
        import http.server
        origin = self
        self.rate = rate
        self.files = {}
        self.log = []  # (seconds since the epoch, method, path, listed names or None, missing names)
        self.texts = {}  # playlist path: [(seconds since the epoch, text)]
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status):
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_PUT(self):
                length = int(self.headers["Content-Length"])
                body, started = b"", time.monotonic()
                while len(body) < length:
                    body += self.rfile.read(min(4096, length - len(body)))
                    time.sleep(max(0.0, started + len(body) / origin.rate - time.monotonic()))
                path = urllib.parse.unquote(self.path)
                with origin.lock:
                    listed = missing = None
                    if path.endswith(".m3u8"):
                        folder = path.rsplit("/", 1)[0]
                        uris = [l for l in body.decode().splitlines() if l and not l.startswith("#")]
                        listed = [folder + "/" + urllib.parse.unquote(u.rsplit("/", 1)[-1]) for u in uris]
                        missing = [name for name in listed if name not in origin.files]
                    origin.files[path] = body
                    origin.log.append((time.time(), "PUT", path, listed, missing))
                    if listed is not None:
                        origin.texts.setdefault(path, []).append((time.time(), body.decode()))
                self.answer(201)

            def do_DELETE(self):
                path = urllib.parse.unquote(self.path)
                with origin.lock:
                    origin.files.pop(path, None)
                    origin.log.append((time.time(), "DELETE", path, None, None))
                self.answer(204)

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-publish-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.origin = Origin(self.tmp / "origin")
        self.addCleanup(self.origin.stop)

    def cli(self, args, out, **kw):
        return subprocess.run([CLI, "--server", "127.0.0.1", *map(str, args), CLIP, out], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120, **kw)

    def assert_origin_holds_folder(self, out, path):
        """The origin holds the files of the local folder, byte for byte, and nothing else;
        the media playlists there have their end tag."""
        local = sorted(p.name for p in out.iterdir())
        self.assertEqual(self.origin.files(path), local)
        for name in local:
            self.assertEqual((self.origin.prefix / "www" / path / name).read_bytes(), (out / name).read_bytes(), name)
        media = [(out / n).read_text() for n in local if n.endswith(".m3u8")]
        media = [text for text in media if "#EXTINF" in text]
        self.assertTrue(media)
        for text in media:
            self.assertIn("#EXT-X-ENDLIST", text)


class Arguments(unittest.TestCase):
    def test_usage_errors(self):
        # (arguments, text the error must name); nothing secret may be repeated.
        cases = [
            (["--publish-header", "Authorization: Bearer s3cret"], "go with --publish"),
            (["--publish-timeout", "5"], "go with --publish"),
            (["--publish", "ftp://someone:s3cret@127.0.0.1/x/"], "http:// or https://"),
            (["--publish", "http://someone:s3cret@127.0.0.1/x/?a=b"], "query"),
            (["--publish", "http://127.0.0.1/", "--publish-header", "Authorization Bearer s3cret"], "'NAME: VALUE'"),
            (["--publish", "http://127.0.0.1/", "--publish-header", "Authorization: s3cret\r\nX-Evil: 1"],
             "control characters"),
            (["--publish", "http://127.0.0.1/", "--publish-timeout", "0"], "1 to 600"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            # --publish-header-file: a line that is no header (named by its number, its value
            # never), a FIFO (once waited for a writer for ever), a file that is missing.
            bad = pathlib.Path(tmp) / "headers"
            bad.write_text("# for the origin\n\nAuthorization: Bearer s3cret\r\nX-Token s3cret\n")
            fifo = pathlib.Path(tmp) / "fifo"
            os.mkfifo(fifo)
            publish = ["--publish", "http://127.0.0.1/"]
            cases += [
                ([*publish, "--publish-header-file", bad], f"--publish-header-file '{bad}', line 4 must be 'NAME: VALUE'"),
                ([*publish, "--publish-header-file", fifo], f"--publish-header-file '{fifo}' is not a regular file"),
                ([*publish, "--publish-header-file", pathlib.Path(tmp) / "none"], "No such file"),
                (["--publish-header-file", bad], "go with --publish"),
            ]
            for args, named in cases:
                with self.subTest(args=args):
                    r = subprocess.run([CLI, *args, CLIP, pathlib.Path(tmp) / "out"], stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(named, r.stderr)
                    self.assertNotIn("s3cret", r.stderr + r.stdout)


class Finished(PublishTest):
    def test_vod_job_leaves_the_folder_on_the_origin(self):
        # (arguments, segments deleted): names that need escaping, a header the origin
        # demands, a sliding window; and the same without DELETE.
        header = ["--publish-header", "Authorization: Bearer good-token"]
        cases = [
            ([*header, "--index-name", "clip ü #1"], 3),
            ([*header, "--index-name", "kept", "--publish-no-delete"], 0),
        ]
        for args, deleted in cases:
            with self.subTest(args=args):
                out = self.tmp / f"out{deleted}"
                path = f"token/chan {deleted}"
                before = len(self.origin.requests())
                r = self.cli(["--max-segments", "3", "--duration", "2", "--publish",
                              self.origin.url(urllib.parse.quote(path) + "/"), *args], out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("good-token", r.stderr)
                requests = self.origin.requests()[before:]
                self.assertEqual(sum(1 for q in requests if q[1] == "DELETE"), deleted)
                self.assertTrue(all(q[3] in ("201", "204") for q in requests), requests)
                # One persistent connection for the whole job.
                self.assertEqual(len({q[0] for q in requests}), 1, requests)
                if deleted:
                    self.assert_origin_holds_folder(out, path)
                else:
                    self.assertEqual(len(self.origin.files(path)), 7)  # six segments and the playlist


    def test_keys_stay_off_the_origin_with_a_key_url_and_go_uncached_without(self):
        # (key URL, keys on the origin): with --key-url the keys (one a segment, so that
        # some leave the folder) are neither sent nor deleted, stay in the folder (0600)
        # and the job says where they are and where the playlist expects them.
        key = "00112233445566778899aabbccddeeff"
        (self.tmp / "key").write_text(key + "\n")
        for key_url in ("https://keys.example.invalid/k/", None):
            with self.subTest(key_url=key_url):
                out = self.tmp / f"keys{bool(key_url)}"
                path = f"keys{bool(key_url)}"
                args = ["--key-url", key_url] if key_url else []
                r = self.cli(["--standard", "--encrypt", "--key-file", self.tmp / "key", "--key-rotation", "1",
                              "--max-segments", "2", "--duration", "2", *args, "--publish",
                              self.origin.url(path + "/")], out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(key, (r.stdout + r.stderr).lower())
                local_keys = sorted(p.name for p in out.glob("*.key"))
                self.assertEqual(local_keys, ["video_list-5.key", "video_list-6.key"])
                for name in local_keys:
                    self.assertEqual((out / name).stat().st_mode & 0o777, 0o600)
                key_requests = [line.split() for line in (self.origin.prefix / "headers.log").read_text().splitlines()
                                if line.split()[1].startswith(f"/{path}/") and line.split()[1].endswith(".key")]
                if key_url:
                    self.assertEqual(key_requests, [])
                    self.assertIn(f"velomar-cli: keys stay in {out} (video_list-1.key, video_list-2.key, ..., mode "
                                  f"0600), never published; the playlist expects them at "
                                  f"{key_url}video_list-1.key, ...\n", r.stderr)
                    self.assertEqual([n for n in self.origin.files(path) if n.endswith(".key")], [])
                else:
                    # Every key went, and every PUT of one said that no cache may keep it.
                    self.assertEqual(sorted({uri for method, uri, _ in key_requests if method == "PUT"}),
                                     [f"/{path}/video_list-{n}.key" for n in range(1, 7)])
                    self.assertTrue(all(cache == "no-store" for method, _, cache in key_requests if method == "PUT"),
                                    key_requests)
                    self.assertIn(["DELETE", f"/{path}/video_list-1.key", "-"], key_requests)
                    self.assertNotIn("keys stay in", r.stderr)
                    self.assert_origin_holds_folder(out, path)

    def test_secrets_come_from_files_rather_than_the_command_line(self):
        # (name, path on the origin, arguments, environment): a header file for a bearer
        # token; ~/.netrc, $NETRC and a URL's own user for a user name and password.
        headers = self.tmp / "headers"
        headers.write_text("# the origin's token\n\nAuthorization: Bearer good-token\r\n")
        home = self.tmp / "home"
        home.mkdir()
        (home / ".netrc").write_text("machine 127.0.0.1 login netrc-user password netrc-pass\n")
        other = self.tmp / "other-netrc"
        other.write_text("machine 127.0.0.1 login netrc-user password netrc-pass\n")
        empty = self.tmp / "empty-home"
        empty.mkdir()
        cases = [
            ("header file", "token/h/", ["--publish-header-file", headers], {"HOME": str(empty)}, 0),
            ("~/.netrc", "basic/home/", [], {"HOME": str(home)}, 0),
            ("$NETRC", "basic/env/", [], {"HOME": str(empty), "NETRC": str(other)}, 0),
            ("no netrc", "basic/none/", [], {"HOME": str(empty)}, 1),
        ]
        for name, path, args, env, status in cases:
            with self.subTest(name):
                environment = {k: v for k, v in os.environ.items() if k not in ("HOME", "NETRC")}
                r = self.cli(["--max-segments", "3", "--duration", "2", "--publish", self.origin.url(path), *args],
                             self.tmp / name.replace("/", "_"), env={**environment, **env})
                self.assertEqual(r.returncode, status, r.stderr)
                for secret in ("good-token", "netrc-pass"):
                    self.assertNotIn(secret, r.stdout + r.stderr)
                if status:
                    self.assertIn("HTTP 401", r.stderr)
                else:
                    self.assert_origin_holds_folder(self.tmp / name.replace("/", "_"), path)

    def test_ladder_job_leaves_its_tree_on_the_origin(self):
        # Each variant's folder, windowed, and the multivariant playlist above them.
        out = self.tmp / "ladder"
        r = self.cli(["--ladder", "234p:145k,144p:90k", "--preset", "ultrafast", "--max-segments", "2", "--duration",
                      "2", "--publish", self.origin.url("ladder/")], out)
        self.assertEqual(r.returncode, 0, r.stderr)
        local = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
        self.assertIn("234p/video_list-iframes.m3u8", local)
        self.assertEqual(self.origin.files("ladder"), local)
        for name in local:
            self.assertEqual((self.origin.prefix / "www" / "ladder" / name).read_bytes(), (out / name).read_bytes(), name)
        self.assertTrue(any(q[1] == "DELETE" for q in self.origin.requests()))

    def test_live_job_deletes_one_grace_after_a_segment_leaves(self):
        # A live job, run side by side: as cut, and in standards mode, which keeps a segment
        # that left the window in the folder for its grace and rewrites a multivariant
        # playlist (with no grace of its own) with every segment. Either way the origin
        # deletes a segment one grace after the first playlist without it is there.
        cases = {"plain": [], "standard": ["--standard"]}
        jobs = {name: subprocess.Popen([CLI, "--server", "127.0.0.1", "--realtime", "--max-segments", "1", "--duration",
                                        "2", *args, "--publish", self.origin.url(name + "/"), CLIP, self.tmp / name],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
                for name, args in cases.items()}
        for name, job in jobs.items():
            self.assertEqual(job.wait(120), 0, job.stderr.read())
            job.stderr.close()
        segment = lambda uri: int(re.search(r"-(\d+)\.ts$", uri)[1])
        for name in cases:
            with self.subTest(name):
                out = self.tmp / name
                self.assert_origin_holds_folder(out, name)
                playlist = (out / "video_list.m3u8").read_text()
                grace = float(re.search(r"#EXT-X-TARGETDURATION:(\d+)", playlist)[1]) + \
                    sum(map(float, re.findall(r"#EXTINF:([\d.]+)", playlist)))
                requests = [(method, uri, float(at)) for _, method, uri, _, at in self.origin.requests()
                            if uri.startswith(f"/{name}/")]
                deletes = {segment(uri): at for method, uri, at in requests if method == "DELETE"}
                self.assertEqual(sorted(deletes), [1, 2, 3, 4, 5])
                for number, deleted in deletes.items():
                    # The first playlist after the next segment is the first without this one.
                    added = next(i for i, (method, uri, _) in enumerate(requests) if uri.endswith(f"-{number + 1}.ts"))
                    left = next(at for _, uri, at in requests[added:] if uri.endswith("/video_list.m3u8"))
                    self.assertGreaterEqual(deleted - left, grace - 0.05, number)
                    self.assertLess(deleted - left, grace + 1.0, number)

    def test_low_latency_job_sends_each_part_before_a_playlist_lists_it(self):
        # The origin (nginx, which cannot hold a request) is read as a player polling it
        # would: every playlist it serves lists only parts and segments it already has,
        # a blocking-reload query gets the playlist as it is, and at the end it holds the
        # job's folder (the parts that left deleted there too).
        out = self.tmp / "ll"
        job = subprocess.Popen([CLI, "--server", "127.0.0.1", "--standard", "--realtime", "--low-latency", "--publish",
                                self.origin.url("ll/"), CLIP, out], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        www = self.origin.prefix / "www" / "ll"
        seen_parts, missing, answered = set(), [], set()
        while job.poll() is None:
            time.sleep(0.1)
            with contextlib.suppress(OSError):
                query = f"?_HLS_msn={len(seen_parts)}&_HLS_part=0" if len(seen_parts) % 2 else ""
                with urllib.request.urlopen(self.origin.url("ll/video_list.m3u8" + query), timeout=5) as r:
                    answered.add(r.status)
                    text = r.read().decode()
                uris = re.findall(r'URI="([^"]+\.m4s)"', text) + re.findall(r"^([^#\s]\S*)$", text, re.M)
                for uri in uris:
                    name = uri.rsplit("/", 1)[-1]
                    if not (www / name).exists() and "PRELOAD-HINT" not in next(
                            l for l in text.splitlines() if uri in l):
                        missing.append(name)
                    if re.search(r"-\d+\.\d+\.m4s$", name):
                        seen_parts.add(name)
        self.assertEqual(job.wait(), 0, job.stderr.read())
        job.stderr.close()
        self.assertEqual(missing, [], "listed on the origin before it was there")
        self.assertEqual(answered, {200})
        self.assertGreater(len(seen_parts), 12, "parts read from the origin's playlists")
        self.assert_origin_holds_folder(out, "ll")
        # The playlist goes again with each part: a few times a second.
        puts = [uri for _, method, uri, _, _ in self.origin.requests() if method == "PUT" and uri == "/ll/video_list.m3u8"]
        self.assertGreater(len(puts), 2 * 12)
        deleted = [uri for _, method, uri, _, _ in self.origin.requests() if method == "DELETE"]
        self.assertTrue(any(re.search(r"-\d+\.\d+\.m4s$", uri) for uri in deleted), deleted)


class LiveEdge(unittest.TestCase):
    def test_the_origin_follows_the_live_edge_and_stays_whole(self):
        """A live job publishing over an uplink 1.3 times the stream's rate and one at 0.6
        times it, side by side: no playlist before it lists a segment, none listing a file
        the origin does not have, and the origin's media playlist close behind the edge,
        or a line saying that the uplink is too slow."""
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-edge-"))
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        # 24 s of input; the stream's rate: what a job writes for each second of it.
        clip = tmp / "clip.mp4"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", "1", "-i", CLIP, "-c", "copy",
                        clip], check=True, timeout=60)
        subprocess.run([CLI, "--server", "127.0.0.1", "--standard", "--duration", "2", clip, tmp / "vod"],
                       capture_output=True, check=True, timeout=60)
        stream = sum(p.stat().st_size for p in (tmp / "vod").glob("*.ts")) / 24.0
        jobs = {}
        for name, ratio in (("fast", 1.3), ("slow", 0.6)):
            origin = SlowOrigin(ratio * stream)
            self.addCleanup(origin.close)
            log = open(tmp / f"{name}.txt", "w+")
            self.addCleanup(log.close)
            job = subprocess.Popen([CLI, "--server", "127.0.0.1", "--realtime", "--standard", "--max-segments", "3",
                                    "--duration", "2", "--publish", f"http://127.0.0.1:{origin.port}/live/", clip,
                                    tmp / name], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            self.addCleanup(lambda job=job: job.poll() is None and job.kill())
            jobs[name] = (origin, job, log)
        for name, (origin, job, log) in jobs.items():
            with self.subTest(name):
                self.assertEqual(job.wait(120), 0)
                log.seek(0)
                said = log.read()
                playlists = [(path, listed, missing) for _, _, path, listed, missing in origin.log if listed is not None]
                for path, listed, missing in playlists:
                    self.assertEqual(missing, [], f"{path} went before a file it lists")
                    self.assertTrue(listed, f"{path} went before it listed a segment")
                # The origin ends with the job's last window.
                final = (tmp / name / "video_list.m3u8").read_bytes()
                self.assertEqual(origin.files["/live/video_list.m3u8"], final)
                if name == "slow":
                    self.assertIn("the uplink to the origin is slower than the stream", said)
                    # What goes is listed: a segment is skipped before it is sent, not after.
                    sent = {path for _, method, path, _, _ in origin.log if method == "PUT" and path.endswith(".ts")}
                    ever_listed = {n for path, listed, _ in playlists if path == "/live/video_list.m3u8" for n in listed}
                    self.assertEqual(sent - ever_listed, set())
                    continue
                self.assertNotIn("slower than the stream", said)
                # How long after a segment was cut a playlist listing it reached the origin
                # (the cut: its EXT-X-PROGRAM-DATE-TIME plus its duration): about one target
                # duration and the segment's upload at most, with room for a busy machine.
                cut, listed_at = {}, {}
                for at, text in origin.texts["/live/video_list.m3u8"]:
                    for when, seconds, uri in re.findall(r"#EXT-X-PROGRAM-DATE-TIME:(\S+)\s+#EXTINF:([\d.]+),\s+(\S+)",
                                                         text):
                        segment = "/live/" + uri.rsplit("/", 1)[-1]
                        cut[segment] = datetime.datetime.fromisoformat(when.replace("Z", "+00:00")).timestamp() + \
                            float(seconds)
                        listed_at.setdefault(segment, at)
                self.assertEqual(len(listed_at), 12)
                lags = {segment: round(listed_at[segment] - cut[segment], 2) for segment in cut}
                for segment, lag in lags.items():
                    upload = len(origin.files.get(segment, b"")) / origin.rate or 100000 / origin.rate
                    self.assertLess(lag, 2 * (2 + upload), lags)
                print(f"lag of the origin's playlist behind each cut at 1.3x: {lags}", file=sys.stderr)


class Faults(PublishTest):
    def test_vod_job_fails_clearly(self):
        silent = Silent()
        self.addCleanup(silent.close)
        down = free_port()
        # (name, URL, extra arguments, what stderr must say, requests the origin may see).
        # The first request is for a segment, the one the newest playlist lists first: no
        # playlist goes before it lists one. Which segment that is depends on how far the
        # job has cut when the upload begins (the first, unless a loaded machine held the
        # upload back while the window slid); the message names it and its URL.
        failed = r"could not publish '(video_list\.ts-\d+\.ts)' at {}\1: "
        cases = [
            ("no origin", f"http://127.0.0.1:{down}/live/", [],
             [failed.format(re.escape(f"http://127.0.0.1:{down}/live/")) + r"Couldn't connect.*\(5 tries\)"], None),
            ("403", self.origin.url("denied/"), [],
             [failed.format(re.escape(self.origin.url("denied/"))) + "HTTP 403"], 1),
            ("401", f"http://someone:url-secret@127.0.0.1:{self.origin.port}/token/",
             ["--publish-header", "Authorization: Bearer header-secret"],
             [failed.format(re.escape(self.origin.url("token/"))) + "HTTP 401"], 1),
            ("silent origin", f"http://127.0.0.1:{silent.port}/live/", ["--publish-timeout", "1"],
             [failed.format(re.escape(f"http://127.0.0.1:{silent.port}/live/")) + r"Timeout.*\(5 tries\)"], None),
        ]
        for name, url, args, named, requests in cases:
            with self.subTest(name):
                before = len(self.origin.requests())
                r = self.cli(["--max-segments", "3", "--duration", "2", "--publish", url, *args], self.tmp / "out")
                ended = time.monotonic()
                self.assertEqual(r.returncode, 1, r.stderr)
                if name == "silent origin":
                    # Each of the five tries stalls for about the timeout, and waits no longer
                    # than it before the next (a 1 s timeout once let each last 7 s, 39 s in all).
                    # Timed from the first try: starting the program and cutting are not its.
                    gaps = [b - a for a, b in zip(silent.accepted, silent.accepted[1:])]
                    self.assertEqual(len(silent.accepted), 5, gaps)
                    self.assertTrue(all(gap < 4.5 for gap in gaps), gaps)
                    self.assertLess(ended - silent.accepted[0], 16, gaps)
                for pattern in named:
                    self.assertRegex(r.stderr, pattern)
                for secret in ("url-secret", "header-secret", "someone"):
                    self.assertNotIn(secret, r.stderr)
                if requests is not None:  # no retries on a 4xx
                    self.assertEqual(len(self.origin.requests()) - before, requests)
                # The local folder is written as without publishing.
                self.assertIn("#EXT-X-ENDLIST", (self.tmp / "out" / "video_list.m3u8").read_text())

    def test_live_job_outlasts_an_origin_restart(self):
        out = self.tmp / "live"
        log = self.tmp / "stderr.txt"
        with open(log, "w") as stderr:
            job = subprocess.Popen([CLI, "--server", "127.0.0.1", "--realtime", "--max-segments", "3", "--duration", "1",
                                    "--publish", self.origin.url("live/"), CLIP, out],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        while not any(n.endswith(".ts") for n in self.origin.files("live")):
            self.assertIsNone(job.poll(), log.read_text())
            time.sleep(0.1)
        self.origin.stop()
        time.sleep(4)
        self.assertIsNone(job.poll(), "the job ended while the origin was down: " + log.read_text())
        self.origin.start()
        self.assertEqual(job.wait(60), 0, log.read_text())
        said = log.read_text()
        self.assertIn("unreachable", said)
        self.assertRegex(said, r"answers again after [0-9.]+ s")
        self.assert_origin_holds_folder(out, "live")


if __name__ == "__main__":
    unittest.main()
