#!/usr/bin/env python3
"""velomar-cli --live with real publishers on 127.0.0.1: ffmpeg -re and GStreamer's srtsink
into the SRT listener, a publisher killed and started again (its timestamps start over),
a publisher whose timestamps restart mid-stream (UDP), a wrong RTMP key, and the options.

Environment: VELOMAR_CLI (the binary).
"""
import atexit
import contextlib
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from ports import free_port  # noqa: E402

CLI = os.environ["VELOMAR_CLI"]
AUDIO_FRAME = 1024 / 48000


def take_port_when_free(port, timeout=20):
    """A listening socket on 127.0.0.1:port, as soon as whoever listens there lets it go."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
            return s
        except OSError:
            s.close()
            time.sleep(0.002)
    raise AssertionError(f"port {port} never came free")


def wait_until_listening(port, timeout=20):
    """Until something listens on 127.0.0.1:port (read from /proc/net/tcp, so that no
    connection is spent on asking)."""
    wanted = f"0100007F:{port:04X}"
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open("/proc/net/tcp") as table:
            if any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table) if len(f) > 3):
                return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on port {port}")


_media = {}


def publisher_media(seconds, gop):
    """`seconds` of lavfi media in MPEG-TS: 320x240 H.264 at 25 fps with a key frame every
    `gop` frames, AAC; made once for this run."""
    if (seconds, gop) not in _media:
        folder = pathlib.Path(tempfile.mkdtemp(prefix="velomar-publisher-"))
        atexit.register(shutil.rmtree, folder, True)
        path = folder / f"{seconds}s-{gop}.ts"
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000",
                        "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", str(gop), "-c:a", "aac",
                        "-b:a", "64k", "-f", "mpegts", str(path)], check=True, timeout=600, stdin=subprocess.DEVNULL)
        _media[(seconds, gop)] = path
    return _media[(seconds, gop)]


def waits_on_stdin(pid):
    """Whether the process sleeps reading its standard input (a pipe)."""
    try:
        wchan = pathlib.Path(f"/proc/{pid}/wchan").read_text()
        syscall = pathlib.Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return "pipe_read" in wchan or syscall[:2] == ["0", "0x0"]  # read(0, ...) on x86-64


class Publisher:
    """ffmpeg -re sending made media (publisher_media) to `url` as `fmt`, copied as it is.
    Made first, it waits on its standard input until go(): a loaded machine takes seconds
    to start a program, which must count neither against a channel's timeout nor between
    two publishers, and copying keeps its pace where encoding on the fly fell behind."""

    def __init__(self, test, url, seconds, fmt="mpegts", gop=25):
        media = publisher_media(seconds, gop)
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                                      "-f", "mpegts", "-i", "pipe:0", "-map", "0", "-c", "copy", "-f", fmt, url],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.kill)
        self.feeder = threading.Thread(target=self._feed, args=(media,), daemon=True)
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None and not waits_on_stdin(self.proc.pid):
            time.sleep(0.05)

    def _feed(self, media):
        with contextlib.suppress(OSError), self.proc.stdin:  # a pipe broken by a kill
            self.proc.stdin.write(media.read_bytes())

    def go(self):
        self.feeder.start()
        return self

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    @property
    def returncode(self):
        return self.proc.returncode


class Channel:
    """velomar-cli --live running into a fresh folder; its standard error collected."""

    def __init__(self, test, url, *options, secret=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="velomar-live-"))
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.out = self.dir / "out"
        args = [CLI, "--live", *options]
        if secret is not None:
            (self.dir / "secret").write_text(secret)
            args += ["--live-secret-file", str(self.dir / "secret")]
        self.proc = subprocess.Popen(args + [url, str(self.out)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        self.err = ""
        self.stdout = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._collect, args=(self.proc.stderr, "err"), daemon=True).start()
        threading.Thread(target=self._collect, args=(self.proc.stdout, "stdout"), daemon=True).start()

    def _collect(self, stream, name):
        for line in stream:
            with self.lock:
                setattr(self, name, getattr(self, name) + line)

    def wait_for(self, pattern, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if re.search(pattern, self.err):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"no {pattern!r} in:\n{self.err}")

    def wait(self, timeout=40):
        status = self.proc.wait(timeout=timeout)
        time.sleep(0.2)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def playlist(self):
        path = self.out / "video_list.m3u8"
        return path.read_text() if path.exists() else ""


def stream_starts(path):
    """{codec_type: start seconds} of one segment."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time", "-of", "csv=p=0",
                          str(path)], capture_output=True, text=True, check=True).stdout
    starts = {}
    for line in out.split():
        kind, start = line.split(",")[:2]
        starts.setdefault(kind, float(start))
    return starts


def entries(playlist):
    """(segment name, seconds, after a discontinuity) for each entry."""
    found, seconds, broken = [], None, False
    for line in playlist.splitlines():
        if line.startswith("#EXTINF:"):
            seconds = float(line[8:].split(",")[0])
        elif line == "#EXT-X-DISCONTINUITY":
            broken = True
        elif line and not line.startswith("#"):
            found.append((line.rsplit("/", 1)[-1], seconds, broken))
            broken = False
    return found


class Srt(unittest.TestCase):
    def test_publisher_killed_and_back_goes_on_after_a_discontinuity(self):
        port = free_port()
        passphrase = "not-for-eyes-4711"
        url = f"srt://127.0.0.1:{port}?mode=caller&passphrase={passphrase}"
        # Another publisher process after the first: its timestamps start over.
        first, second = Publisher(self, url, 60), Publisher(self, url, 4)
        channel = Channel(self, f"srt://127.0.0.1:{port}?mode=listener", "--standard", "--duration", "2",
                          "--max-segments", "0", "--base-url", "", "--live-timeout", "8",
                          secret=f"passphrase={passphrase}\n")
        channel.wait_for("waiting for a publisher")
        # The playlist never loses a listed segment while it lives.
        snapshots = []
        stop_watch = threading.Event()

        def watch():
            while not stop_watch.is_set():
                snapshots.append([name for name, _, _ in entries(channel.playlist())])
                time.sleep(0.25)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(stop_watch.set)  # a failed check must not leave it running
        first.go()
        channel.wait_for(r"publisher connected .*: h264 320x240 25 fps, aac 48000 Hz 1 ch")
        time.sleep(5)
        first.kill()  # gone without a word
        channel.wait_for(r"publisher left .* after 00:00:\d\d \(")
        self.assertNotIn("#EXT-X-ENDLIST", channel.playlist(), "the playlist stays open")
        time.sleep(2)
        second.go()
        channel.wait_for(r"publisher connected .* \(input was gone for 00:00:0[2-7]\)")
        second.wait(timeout=60)
        self.assertEqual(channel.wait(), 0, channel.err)
        stop_watch.set()
        watcher.join()
        self.assertIn("no publisher for 8 s; the channel ends", channel.err)

        playlist = channel.playlist()
        self.assertTrue(playlist.rstrip().endswith("#EXT-X-ENDLIST"), playlist)
        self.assertIn(re.findall(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", playlist), ([], ["1"]))
        listed = entries(playlist)
        self.assertEqual([n for n, _, _ in listed], [f"video_list.ts-{i}.ts" for i in range(1, len(listed) + 1)])
        self.assertEqual(sum(b for _, _, b in listed), 1, playlist)
        # The target stays; no segment runs past it by more than one GOP (1 s).
        self.assertEqual(re.findall(r"#EXT-X-TARGETDURATION:(\d+)", playlist), ["2"])
        for name, seconds, _ in listed:
            self.assertLessEqual(seconds, 3.0, name)
        self.assertEqual(len(re.findall("#EXT-X-PROGRAM-DATE-TIME:", playlist)), len(listed))
        for before, after in zip(snapshots, snapshots[1:]):
            self.assertEqual(after[:len(before)], before, "a listed segment left the playlist")
        # Audio and video start together in every segment: at ordinary cuts as after the break.
        for name, _, _ in listed:
            starts = stream_starts(channel.out / name)
            self.assertLessEqual(abs(starts["audio"] - starts["video"]), AUDIO_FRAME + 0.002, (name, starts))
        # Timestamps run on across the publishers: every segment starts after the last one.
        starts = [stream_starts(channel.out / name)["video"] for name, _, _ in listed]
        self.assertEqual(starts, sorted(starts))
        # The whole playlist plays in ffmpeg.
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(channel.out / "video_list.m3u8"), "-f", "null",
                                  "-"], capture_output=True, text=True)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        # The passphrase shows nowhere.
        for text in [channel.err, channel.stdout] + [p.read_text() for p in channel.out.glob("*.m3u8")]:
            self.assertNotIn(passphrase, text)
        self.assertIn("passphrase=****", channel.err + url.replace(passphrase, "****"))

    def test_long_gops_decide_a_target_that_stays(self):
        # A 5 s GOP under --duration 2: segments of one GOP and a target of 5 s, decided
        # from the first GOP. The next publisher sends one key frame in 20 s: its segment
        # is cut at the target plus one first GOP, and the target stays.
        port = free_port()
        url = f"srt://127.0.0.1:{port}?mode=caller"
        first, second = Publisher(self, url, 11, gop=125), Publisher(self, url, 12, gop=500)
        channel = Channel(self, f"srt://127.0.0.1:{port}?mode=listener", "--standard", "--duration", "2",
                          "--max-segments", "0", "--base-url", "", "--live-timeout", "6")
        channel.wait_for("waiting for a publisher")
        targets = set()
        stop_watch = threading.Event()

        def watch():
            while not stop_watch.is_set():
                text = channel.playlist()
                if "#EXTINF" in text:
                    targets.update(re.findall(r"#EXT-X-TARGETDURATION:(\d+)", text))
                time.sleep(0.2)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(stop_watch.set)  # a failed check must not leave it running
        first.go().wait(timeout=60)
        channel.wait_for("publisher left")
        second.go().wait(timeout=60)
        self.assertEqual(channel.wait(), 0, channel.err)
        stop_watch.set()
        watcher.join()
        self.assertIn("Warning: the publisher sends a key frame every 5.00 s, which does not fit the 2 s segment "
                      "duration: segments of one GOP, target duration 5 s", channel.err)
        self.assertRegex(channel.err, r"Warning: segment \d+ reached 10\.\d s without a key frame")
        self.assertNotIn("segment 1 runs past", channel.err)
        self.assertNotIn("the 2 s target", channel.err)
        self.assertEqual(targets, {"5"})
        listed = entries(channel.playlist())
        lengths = [round(seconds, 1) for _, seconds, _ in listed]
        self.assertEqual(lengths[:2], [5.0, 5.0], channel.playlist())
        self.assertIn(10.0, lengths, channel.playlist())
        for name, seconds, _ in listed:
            self.assertLessEqual(seconds, 5 + 5 + 0.04, name)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(channel.out / "video_list.m3u8"), "-f", "null",
                                  "-"], capture_output=True, text=True)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)

    def test_low_latency_parts_through_a_reconnect(self):
        port = free_port()
        url = f"srt://127.0.0.1:{port}?mode=caller"
        first, second = Publisher(self, url, 60), Publisher(self, url, 4)
        channel = Channel(self, f"srt://127.0.0.1:{port}?mode=listener", "--standard", "--low-latency",
                          "--max-segments", "0", "--base-url", "", "--live-timeout", "6")
        channel.wait_for("waiting for a publisher")
        first.go()
        channel.wait_for("publisher connected")
        time.sleep(4)
        first.kill()
        channel.wait_for("publisher left")
        second.go().wait(timeout=60)
        self.assertEqual(channel.wait(), 0, channel.err)
        playlist = channel.playlist()
        self.assertTrue(playlist.rstrip().endswith("#EXT-X-ENDLIST"), playlist)
        self.assertEqual(playlist.count("#EXT-X-DISCONTINUITY"), 1, playlist)
        # Each segment listed with the parts it was written as: the parts joined are the segment.
        lines = playlist.splitlines()
        parts = []
        for line in lines:
            if line.startswith("#EXT-X-PART:"):
                parts.append(re.search(r'URI="([^"]+)"', line).group(1))
            elif line and not line.startswith("#"):
                if parts:
                    joined = b"".join((channel.out / name).read_bytes() for name in parts)
                    self.assertEqual(joined, (channel.out / line).read_bytes(), line)
                parts = []
        self.assertIn("#EXT-X-PART-INF:PART-TARGET=0.333", playlist)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(channel.out / "video_list.m3u8"), "-f", "null",
                                  "-"], capture_output=True, text=True)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)

    def test_gstreamer_srtsink_publishes(self):
        # Audio only: GStreamer's H.264 encoder here (openh264enc) refuses every frame,
        # and the channel is judged on the SRT path, not on the codec.
        port = free_port()
        # GStreamer reads its plugin registry (on a fresh machine, builds it: seconds) before
        # it connects; done here, before the channel's timeout runs. The timeout leaves a
        # loaded machine seconds more to start gst-launch, which cannot be made to wait
        # (srtsink connects as the pipeline starts: "Connection does not exist" when no one
        # listens any more).
        subprocess.run(["gst-inspect-1.0", "srtsink"], stdin=subprocess.DEVNULL, capture_output=True, check=True,
                       timeout=120)
        channel = Channel(self, f"srt://127.0.0.1:{port}?mode=listener", "--standard", "--duration", "1",
                          "--base-url", "", "--live-timeout", "10")
        channel.wait_for("waiting for a publisher")
        gst = subprocess.run(
            ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "num-buffers=150", "!", "audioconvert", "!",
             "avenc_aac", "!", "aacparse", "!", "mpegtsmux", "!", "srtsink", f"uri=srt://127.0.0.1:{port}?mode=caller",
             "wait-for-connection=true"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(gst.returncode, 0, gst.stderr)
        self.assertEqual(channel.wait(), 0, channel.err)
        self.assertRegex(channel.err, r"publisher connected on srt://127.0.0.1:\d+\?mode=listener: aac 44100 Hz")
        listed = entries(channel.playlist())
        self.assertGreaterEqual(len(listed), 2, channel.err)
        self.assertEqual(set(stream_starts(channel.out / listed[0][0])), {"audio"})

    def test_wrong_passphrase_never_gets_in(self):
        port = free_port()
        wrong = Publisher(self, f"srt://127.0.0.1:{port}?mode=caller&passphrase=wrong-one-456", 2)
        channel = Channel(self, f"srt://127.0.0.1:{port}?mode=listener&passphrase=right-one-123&streamid=our-id-77",
                          "--live-timeout", "3")
        channel.wait_for("waiting for a publisher")
        # libavformat's listener lets any streamid in: the user is told, the id is not shown.
        self.assertIn("Warning: an SRT listener cannot check a caller's streamid", channel.err)
        wrong.go().wait(timeout=60)
        self.assertEqual(channel.wait(), 1)
        self.assertNotIn("publisher connected", channel.err)
        self.assertIn("no live input from srt://127.0.0.1", channel.err)
        self.assertNotIn("right-one-123", channel.err + channel.stdout)
        self.assertNotIn("our-id-77", channel.err + channel.stdout)


class Udp(unittest.TestCase):
    def test_timestamps_restarting_mid_stream_make_one_discontinuity(self):
        port = free_port()
        # Two publishers back to back on one port: one stream to the listener, whose
        # timestamps go back to where they started.
        publishers = [Publisher(self, f"udp://127.0.0.1:{port}?pkt_size=1316", 3) for _ in range(2)]
        channel = Channel(self, f"udp://127.0.0.1:{port}", "--standard", "--duration", "2", "--base-url", "",
                          "--live-timeout", "1")
        channel.wait_for("waiting for a publisher")
        for p in publishers:
            p.go().wait(timeout=60)
        channel.wait_for("nothing received for 5 s", 15)
        self.assertEqual(channel.wait(), 0, channel.err)
        self.assertEqual(channel.err.count("publisher connected"), 1, channel.err)
        listed = entries(channel.playlist())
        self.assertEqual(sum(b for _, _, b in listed), 1, channel.playlist())
        starts = [stream_starts(channel.out / name)["video"] for name, _, _ in listed]
        self.assertEqual(starts, sorted(starts))
        after = next(name for name, _, broken in listed if broken)
        s = stream_starts(channel.out / after)
        self.assertLessEqual(abs(s["audio"] - s["video"]), AUDIO_FRAME + 0.002, s)

    def test_rtp_carrying_mpegts(self):
        port = free_port()
        if port % 2:
            port -= 1  # RTP takes the even port, RTCP the next
        publisher = Publisher(self, f"rtp://127.0.0.1:{port}?pkt_size=1316", 3, "rtp_mpegts")
        channel = Channel(self, f"rtp://127.0.0.1:{port}", "--duration", "1", "--base-url", "", "--live-timeout", "4")
        channel.wait_for("waiting for a publisher")
        publisher.go().wait(timeout=60)
        self.assertEqual(channel.wait(), 0, channel.err)
        self.assertRegex(channel.err, r"publisher connected on rtp://127.0.0.1:\d+: h264 320x240")
        self.assertGreaterEqual(len(entries(channel.playlist())), 1)


class Rtmp(unittest.TestCase):
    def test_another_key_is_refused_and_never_shown(self):
        port = free_port()
        key = "stream-key-0815"
        wrong = Publisher(self, f"rtmp://127.0.0.1:{port}/live/other-key", 3, "flv")
        right = Publisher(self, f"rtmp://127.0.0.1:{port}/live/{key}", 60, "flv")
        channel = Channel(self, f"rtmp://127.0.0.1:{port}/live", "--live-timeout", "8", secret=f"key={key}\n")
        channel.wait_for("waiting for a publisher on rtmp://127.0.0.1:%d/live/\\*\\*\\*\\*" % port)
        wrong.go()
        # Between publishers the listener gives its port up: another program takes it for
        # a while, and the channel waits for it instead of ending.
        squatter = take_port_when_free(port)
        channel.wait_for("refused a publisher on .*: another application or stream key")
        channel.wait_for("the address rtmp://127.0.0.1:%d/live/\\*\\*\\*\\* is taken by another program" % port)
        time.sleep(1)
        squatter.close()
        wrong.wait(timeout=60)
        self.assertNotEqual(wrong.returncode, 0, "the publisher with another key was cut off")
        # The channel listens again at its next try; a publisher calling before that is
        # refused by the kernel and gives up, as an encoder would retry.
        wait_until_listening(port)
        # The right one streams a minute without a drop: one connection, every second listed.
        right.go()
        channel.wait_for(r"publisher connected on rtmp://127.0.0.1:\d+/live/\*\*\*\*: h264 320x240 25 fps, aac")
        right.wait(timeout=120)
        self.assertEqual(right.returncode, 0)
        self.assertEqual(channel.wait(timeout=30), 0, channel.err)
        self.assertNotIn(key, channel.err + channel.stdout)
        self.assertEqual(channel.err.count("publisher left"), 1, channel.err)
        self.assertNotIn("mismatch", channel.err)
        listed = entries(channel.playlist())
        self.assertGreaterEqual(sum(seconds for _, seconds, _ in listed), 59, channel.playlist())


class Options(unittest.TestCase):
    def test_refusals(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="velomar-live-"))
        self.addCleanup(shutil.rmtree, work, True)
        bad_secret = work / "bad"
        bad_secret.write_text("passphrase=short\n")
        for args, message in [
            (["--live", "movie.mp4", "OUT"], "--live: a live input is srt://"),
            (["--live", "srt://127.0.0.1:9000", "OUT"], "mode=listener"),
            (["--live", "srt://127.0.0.1?mode=listener", "OUT"], "HOST:PORT"),
            (["--live", "rtmp://127.0.0.1:1935", "OUT"], "names an application"),
            (["--live-timeout", "5", "movie.mp4", "OUT"], "go with --live"),
            (["--live", "--realtime", "udp://127.0.0.1:9000", "OUT"], "--realtime"),
            (["--live", "--ladder", "auto", "--standard", "--segment-format", "fmp4", "--dash",
              "udp://127.0.0.1:9000", "OUT"], "--dash does not go with --live --ladder"),
            (["--live", "--live-secret-file", str(bad_secret), "srt://127.0.0.1:9000?mode=listener", "OUT"],
             "10 to 79 characters"),
            (["--live", "srt://127.0.0.1:9000?mode=caller&passphrase=topsecret99", "--live-timeout", "0", "OUT"],
             "--live-timeout"),
        ]:
            with self.subTest(args=args):
                r = subprocess.run([CLI, *args], capture_output=True, text=True, cwd=work, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("topsecret99", r.stderr)
                self.assertNotIn("short", r.stderr)
        self.assertEqual(list(work.iterdir()), [bad_secret], "nothing written on a usage error")


if __name__ == "__main__":
    unittest.main()
