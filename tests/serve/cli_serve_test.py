#!/usr/bin/env python3
"""velomar-cli --serve as a program, on 127.0.0.1: the playlist's URLs resolve through
it, a bind failure stops it before anything is cut, signals end it with status 0.

Environment: VELOMAR_CLI (the binary), VELOMAR_MEDIA_DIR (generated test media).
"""
import http.client
import os
import pty
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from ports import free_port  # noqa: E402

CLI = os.environ["VELOMAR_CLI"]
MEDIA = pathlib.Path(os.environ["VELOMAR_MEDIA_DIR"])
CLIP = MEDIA / "aac_only.mp4"  # 6 s of audio: quick to cut


def get(port, path, method="GET"):
    """(status, headers, body), or None when nothing answers."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    except OSError:
        return None
    finally:
        conn.close()


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-serve-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def start(self, *args):
        proc = subprocess.Popen([CLI, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

        def reap():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.addCleanup(reap)
        return proc

    def wait_for(self, port, path, proc, done=lambda reply: reply and reply[0] == 200, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            reply = get(port, path)
            if done(reply):
                return reply
            if proc.poll() is not None:
                self.fail(f"velomar-cli exited {proc.returncode}: {proc.communicate()}")
            time.sleep(0.1)
        self.fail(f"no answer for {path} within {limit} s")

    def stop(self, proc, signum):
        """Sends `signum`; returns the exit status and how long the program took."""
        started = time.monotonic()
        proc.send_signal(signum)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail(f"still running 10 s after signal {signum}")
        return proc.returncode, time.monotonic() - started


class CutAndServe(ServeTest):
    def test_every_url_the_playlist_lists_resolves_until_a_signal(self):
        port = free_port()
        out = self.tmp / "site" / "hls"
        proc = self.start("--serve", "--listen", "127.0.0.1", "--server", "127.0.0.1", "--port", port,
                          "--duration", "2", CLIP, out)
        status, headers, body = self.wait_for(port, "/hls/video_list.m3u8", proc,
                                              lambda r: r and r[0] == 200 and b"#EXT-X-ENDLIST" in r[2])
        self.assertEqual(headers["content-type"], "application/vnd.apple.mpegurl")
        uris = [line for line in body.decode().splitlines() if line and not line.startswith("#")]
        self.assertGreaterEqual(len(uris), 2)
        for uri in uris:
            url = urllib.parse.urlsplit(uri)
            self.assertEqual(url.netloc, f"127.0.0.1:{port}")
            status, headers, data = get(port, url.path)
            self.assertEqual(status, 200, uri)
            self.assertEqual(headers["content-type"], "video/mp2t")
            self.assertEqual(data, (out / urllib.parse.unquote(url.path.rsplit("/", 1)[1])).read_bytes())
        # Kept serving after the job.
        time.sleep(0.5)
        self.assertIsNone(proc.poll())
        self.assertEqual(get(port, "/hls/video_list.m3u8")[0], 200)
        code, _ = self.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0)

    def test_keys_are_never_cached_and_never_served_under_key_url(self):
        """A key the playlist names here goes out `no-store`; with --key-url it stays off this server."""
        for key_url in (None, "https://keys.example.invalid/k/"):
            with self.subTest(key_url=key_url):
                port = free_port()
                out = self.tmp / ("elsewhere" if key_url else "here") / "hls"
                extra = ["--key-url", key_url] if key_url else []
                proc = self.start("--serve", "--listen", "127.0.0.1", "--server", "127.0.0.1", "--port", port,
                                  "--standard", "--encrypt", *extra, "--duration", "2", CLIP, out)
                self.wait_for(port, "/hls/video_list.m3u8", proc,
                              lambda r: r and r[0] == 200 and b"#EXT-X-ENDLIST" in r[2])
                self.assertTrue((out / "video_list-1.key").exists())
                reply = get(port, "/hls/video_list-1.key")
                if key_url:
                    self.assertEqual(reply[0], 404)
                    self.assertNotIn((out / "video_list-1.key").read_bytes(), reply[2])
                else:
                    self.assertEqual(reply[0], 200)
                    self.assertEqual(reply[2], (out / "video_list-1.key").read_bytes())
                    self.assertEqual(reply[1]["cache-control"], "no-store")
                self.stop(proc, signal.SIGTERM)

    def test_no_playlist_body_without_a_segment(self):
        """Live: from the first answer on, every playlist lists a segment."""
        port = free_port()
        out = self.tmp / "site" / "live"
        proc = self.start("--serve", "--listen", "127.0.0.1", "--server", "127.0.0.1", "--port", port,
                          "--realtime", "--duration", "2", CLIP, out)
        bodies = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(bodies) < 3:
            reply = get(port, "/live/video_list.m3u8")
            if reply and reply[0] == 200:
                bodies.append(reply[2].decode())
            elif proc.poll() is not None:
                self.fail(f"velomar-cli exited {proc.returncode}: {proc.communicate()}")
            else:
                time.sleep(0.05)
        self.assertEqual(len(bodies), 3, "no playlist within 30 s")
        for body in bodies:
            self.assertIn("video_list.ts-1.ts", body)

    def test_bind_failure_is_one_line_exit_1_and_cuts_nothing(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            out = self.tmp / "site" / "hls"
            existing = self.tmp / "existing"
            existing.mkdir()
            for args, cut_into in [
                (["--serve", "--listen", "127.0.0.1", "--port", port, CLIP, out], out),
                (["--serve", "--listen", "127.0.0.1", "--port", port, "--realtime", CLIP, out], out),
                (["--serve", "--listen", "127.0.0.1", "--port", port, existing], None),
            ]:
                with self.subTest(args=args):
                    r = subprocess.run([CLI, *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    lines = r.stderr.splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn(str(port), lines[0])
                    self.assertIn("in use", lines[0])
                    if cut_into and cut_into.exists():
                        self.assertEqual(sorted(p.name for p in cut_into.iterdir()), [])
            self.assertEqual(list(existing.iterdir()), [])


class ServeFolder(ServeTest):
    def test_serves_an_output_folder_until_a_signal_then_exits_0(self):
        """DIR alone is an output folder, served at /DIR/ as while cutting; nothing beside it."""
        site = self.tmp / "site"
        (site / "hls").mkdir(parents=True)
        (site / "secret.ts").write_bytes(b"parent")
        (site / "hls" / ".env").write_text("TOKEN=1\n")
        playlist = b"#EXTM3U\n#EXTINF:2,\nvideo_list.ts-1.ts\n#EXT-X-ENDLIST\n"
        (site / "hls" / "video_list.m3u8").write_bytes(playlist)
        # Of a kind a job writes, but named by no playlist: a TLS key beside the output.
        (site / "hls" / "tls").mkdir()
        (site / "hls" / "tls" / "server.key").write_text("PRIVATE\n")
        (site / "hls" / "video_list.ts-1.ts").write_bytes(bytes(range(256)) * 8)
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                port = free_port()
                proc = self.start("--serve", "--listen", "127.0.0.1", "--port", port, site / "hls")
                _, headers, body = self.wait_for(port, "/hls/video_list.m3u8", proc)
                self.assertEqual(body, playlist)
                self.assertEqual(headers["access-control-allow-origin"], "*")
                self.assertEqual(get(port, "/hls/video_list.ts-1.ts")[2], bytes(range(256)) * 8)
                self.assertEqual(get(port, "/hls/video_list.m3u8", "PUT")[0], 405)
                for path in ("/secret.ts", "/hls/.env", "/hls/../secret.ts", "/hls/tls/server.key"):
                    self.assertIn(get(port, path)[0], (400, 404), path)
                # A client in the middle of a request does not hold the exit up.
                stalled = socket.create_connection(("127.0.0.1", port))
                self.addCleanup(stalled.close)
                stalled.sendall(b"GET /hls/video_list.ts-1.ts HTTP/1.1\r\nHost: x\r\n")
                code, took = self.stop(proc, signum)
                self.assertEqual(code, 0, proc.communicate())
                self.assertLess(took, 3)
                self.assertIsNone(get(port, "/hls/video_list.m3u8"), "still answering after exit")
        self.assertEqual(sorted(p.name for p in (site / "hls").iterdir()),
                         [".env", "tls", "video_list.m3u8", "video_list.ts-1.ts"])

    def test_a_signal_right_after_the_url_is_shown_still_ends_in_order(self):
        """Whoever reads the URL may stop the program at once: status 0, not death by the signal."""
        hls = self.tmp / "hls"
        hls.mkdir()
        # A long playlist keeps the program busy reading it just after the URL line.
        (hls / "video_list.m3u8").write_text(
            "#EXTM3U\n" + "".join(f"#EXTINF:2,\nvideo_list.ts-{i}.ts\n" for i in range(300000)) + "#EXT-X-ENDLIST\n")
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                proc = self.start("--serve", "--listen", "127.0.0.1", "--port", free_port(), hls)
                self.assertIn("velomar-cli: serving", proc.stderr.readline())
                code, _ = self.stop(proc, signum)
                self.assertEqual(code, 0, proc.communicate())

    def test_a_terminal_gets_the_playlist_url_as_a_qr_code(self):
        """On a terminal the playlist's URL is followed by its QR code, rows of one width."""
        (self.tmp / "hls").mkdir()
        port = free_port()
        main, side = pty.openpty()
        self.addCleanup(os.close, main)
        proc = subprocess.Popen([CLI, "--serve", "--listen", "127.0.0.1", "--server", "127.0.0.1", "--port", str(port),
                                 self.tmp / "hls"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=side)
        os.close(side)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        shown = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and shown.count("\u2580".encode()) < 10:
            shown += os.read(main, 4096)
        # A terminal keeps reading: once its buffer is full, the program's next line would wait for ever.
        rest = []

        def drain():
            try:
                while chunk := os.read(main, 4096):
                    rest.append(chunk)
            except OSError:
                pass  # the program has closed its end

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        self.stop(proc, signal.SIGTERM)
        reader.join(timeout=5)
        shown += b"".join(rest)
        text = shown.decode()
        self.assertIn(f"http://127.0.0.1:{port}/hls/video_list.m3u8", text)
        rows = [line for line in text.splitlines() if "\u2588" in line]
        self.assertGreaterEqual(len(rows), 10, text)  # at least 21 modules, two per row
        self.assertEqual(len({len(row) for row in rows}), 1, "rows of different widths")


def listed(body):
    """[(extinf seconds, uri)] of a media playlist."""
    entries, extinf = [], None
    for line in body.decode().splitlines():
        if line.startswith("#EXTINF:"):
            extinf = float(line[8:].split(",")[0])
        elif line and not line.startswith("#"):
            entries.append((extinf, urllib.parse.urlsplit(line).path))
    return entries


class LiveWindow(ServeTest):
    """A live sliding window as players read it: a slid-out segment stays while a player
    may still ask for it, the segment being cut is not there until listed."""

    def test_slid_out_segments_stay_and_the_next_is_404_until_listed(self):
        port = free_port()
        out = self.tmp / "site" / "hls"
        proc = self.start("--serve", "--listen", "127.0.0.1", "--server", "127.0.0.1", "--port", port,
                          "--realtime", "--max-segments", "3", "--duration", "2", "--standard",
                          MEDIA / "worked_example.flv", out)
        playlist = "/hls/video_list.m3u8"
        self.wait_for(port, playlist, proc, lambda r: r and r[0] == 200 and len(listed(r[2])) == 3)
        unlisted_checks = 0
        for _ in range(3):
            seconds, first = listed(get(port, playlist)[2])[0]
            time.sleep(seconds + 0.05)
            status, _, data = get(port, first)
            self.assertEqual(status, 200, f"{first} gone {seconds} s after it was listed first")
            self.assertEqual(len(data) % 188, 0)
            # The next segment, still being cut: 404 as long as no playlist lists it.
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                before = listed(get(port, playlist)[2])
                last = before[-1][1]
                number = int(last.rsplit("-", 1)[1][:-3])
                following = last.rsplit("-", 1)[0] + f"-{number + 1}.ts"
                reply = get(port, following)
                if reply[0] == 200:
                    # Named just before the playlist lists it: whole, and listed at once.
                    self.assertEqual(len(reply[2]) % 188, 0)
                    self.wait_for(port, playlist, proc, lambda r: r and following in [u for _, u in listed(r[2])],
                                  limit=2)
                else:
                    self.assertEqual(reply[0], 404, f"{following} while it is being cut")
                    unlisted_checks += 1
                time.sleep(0.1)
        self.assertGreater(unlisted_checks, 10)
        # Once slid out, still there for a player that read an older playlist.
        seconds, first = listed(get(port, playlist)[2])[0]
        self.wait_for(port, playlist, proc, lambda r: r and first not in [uri for _, uri in listed(r[2])], limit=10)
        self.assertEqual(get(port, first)[0], 200)
        time.sleep(seconds + 0.05)
        self.assertEqual(get(port, first)[0], 200)
        # The end of the job removes what no playlist lists any more.
        code, _ = self.stop(proc, signal.SIGINT)
        self.assertEqual(code, 128 + signal.SIGINT)
        final = [uri.rsplit("/", 1)[1] for _, uri in listed((out / "video_list.m3u8").read_bytes())]
        playlists = ["video_list.m3u8", "video_list-iframes.m3u8", "master.m3u8"]
        self.assertEqual(sorted(p.name for p in out.iterdir()), sorted(final + playlists))

    def test_slid_out_segments_keep_their_grace_while_serving_after_the_job(self):
        """A segment a player saw listed just before the end is there after it until its grace
        is over, then gone while the server goes on."""
        port = free_port()
        out = self.tmp / "site" / "hls"
        proc = self.start("--serve", "--listen", "127.0.0.1", "--server", "127.0.0.1", "--port", port,
                          "--realtime", "--standard", "--max-segments", "2", "--duration", "2",
                          MEDIA / "h264_aac.mp4", out)
        seen = set()
        reply = self.wait_for(port, "/hls/video_list.m3u8", proc,
                              lambda r: r and r[0] == 200 and (seen.update(u for _, u in listed(r[2])) or
                                                               b"#EXT-X-ENDLIST" in r[2]))
        ended = time.monotonic()
        final = [uri for _, uri in listed(reply[2])]
        number = lambda uri: int(uri.rsplit("-", 1)[1][:-3])
        slid_out = sorted((u for u in seen if u not in final), key=number)
        self.assertTrue(slid_out, "no segment seen sliding out")
        slid = slid_out[-1]
        status, _, data = get(port, slid)
        self.assertEqual(status, 200, f"{slid} gone with the end of the job")
        self.assertEqual(len(data) % 188, 0)
        while time.monotonic() < ended + 30 and get(port, slid)[0] == 200:
            time.sleep(0.2)
        self.assertEqual(get(port, slid)[0], 404, "still there 30 s after the end")
        self.assertIsNone(proc.poll())
        self.assertFalse((out / slid.rsplit("/", 1)[1]).exists())
        code, _ = self.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0)
        playlists = ["video_list.m3u8", "video_list-iframes.m3u8", "master.m3u8"]
        self.assertEqual(sorted(p.name for p in out.iterdir()),
                         sorted([uri.rsplit("/", 1)[1] for uri in final] + playlists))


if __name__ == "__main__":
    unittest.main()
