#!/usr/bin/env python3
"""Low-Latency HLS from velomar-cli over real sockets on 127.0.0.1: the tags of a live
low-latency job, blocking playlist reloads and preload hints against the job as it
writes, and the server's rules (400, 503, delta updates, the whole playlist for a
segment that left) against a folder whose playlist the test writes itself.

Environment: VELOMAR_CLI (the binary), VELOMAR_MEDIA_DIR (generated test media).
"""
import datetime
import gzip
import http.client
import os
import pathlib
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from ports import free_port  # noqa: E402

CLI = os.environ["VELOMAR_CLI"]
MEDIA = pathlib.Path(os.environ["VELOMAR_MEDIA_DIR"])
CLIP = MEDIA / "h264_aac.mp4"  # 12 s, key frames every 2 s


def get(port, path, headers=None, timeout=15):
    """(status, headers, body, seconds taken)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    started = time.monotonic()
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body, time.monotonic() - started
    finally:
        conn.close()


def attributes(line):
    return dict(re.findall(r'([A-Z0-9-]+)=("[^"]*"|[^,]*)', line.split(":", 1)[1]))


class Playlist:
    """What a low-latency media playlist lists: whole segments with their parts, then
    the parts of the segment in hand."""

    def __init__(self, text):
        self.text = text
        self.lines = text.splitlines()
        self.segments = []  # (msn, extinf, [part attribute dicts], pdt)
        self.in_hand = []
        sequence = int(self.tag("#EXT-X-MEDIA-SEQUENCE:") or 0)
        parts, extinf, pdt = [], None, None
        for line in self.lines:
            if line.startswith("#EXT-X-PART:"):
                parts.append(attributes(line))
            elif line.startswith("#EXTINF:"):
                extinf = float(line[8:].split(",")[0])
            elif line.startswith("#EXT-X-PROGRAM-DATE-TIME:"):
                pdt = line
            elif line and not line.startswith("#"):
                self.segments.append((sequence + len(self.segments), extinf, parts, pdt))
                parts, pdt = [], None
        self.in_hand = parts
        self.in_hand_msn = sequence + len(self.segments)

    def tag(self, prefix):
        for line in self.lines:
            if line.startswith(prefix):
                return line[len(prefix):]
        return None


class LiveJob(unittest.TestCase):
    """One live low-latency job served by the program itself."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-ll-"))
        cls.out = cls.tmp / "live"
        cls.port = free_port()
        cls.proc = subprocess.Popen(
            [CLI, "--standard", "--realtime", "--low-latency", "--serve", "--listen", "127.0.0.1", "--server",
             "127.0.0.1", "--port", str(cls.port), "--base-url", "", str(CLIP), str(cls.out)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.path = "/live/video_list.m3u8"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                status, _, body, _ = get(cls.port, cls.path)
                if status == 200 and len(Playlist(body.decode()).segments) >= 1:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("no playlist with a segment within 30 s")

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.communicate(timeout=20)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def playlist(self, query=""):
        status, headers, body, seconds = get(self.port, self.path + query)
        self.assertEqual(status, 200, body)
        return Playlist(body.decode()), seconds

    def test_a_01_tags_follow_the_low_latency_rules(self):
        p, _ = self.playlist()
        self.assertEqual(p.tag("#EXT-X-VERSION:"), "9")
        target = float(p.tag("#EXT-X-TARGETDURATION:"))
        part_target = float(attributes("X:" + p.tag("#EXT-X-PART-INF:"))["PART-TARGET"])
        self.assertAlmostEqual(part_target, 0.333)
        control = attributes("X:" + p.tag("#EXT-X-SERVER-CONTROL:"))
        self.assertEqual(control["CAN-BLOCK-RELOAD"], "YES")
        self.assertGreaterEqual(float(control["PART-HOLD-BACK"]) + 1e-9, 3 * part_target)
        self.assertGreaterEqual(float(control["HOLD-BACK"]), 3 * target)
        self.assertGreaterEqual(float(control["CAN-SKIP-UNTIL"]), 6 * target)
        self.assertIn('#EXT-X-MAP:URI="video_list-init.mp4"', p.lines)
        for msn, extinf, parts, pdt in p.segments:
            self.assertIsNotNone(pdt, f"segment {msn} without EXT-X-PROGRAM-DATE-TIME")
            if not parts:
                continue
            self.assertEqual(parts[0].get("INDEPENDENT"), "YES", f"segment {msn} starts on a key frame")
            self.assertAlmostEqual(sum(float(a["DURATION"]) for a in parts), extinf, delta=0.002)
            for k, a in enumerate(parts):
                seconds = float(a["DURATION"])
                self.assertLessEqual(seconds, part_target + 1e-9)
                if k < len(parts) - 1 and a.get("INDEPENDENT") != "YES":
                    self.assertGreaterEqual(seconds, 0.85 * part_target, f"part {msn}.{k}")
                self.assertEqual(a["URI"], f'"video_list-{msn}.{k}.m4s"')
            # A segment is its parts, one after another.
            whole = (self.out / f"video_list-{msn}.m4s").read_bytes()
            joined = b"".join((self.out / f"video_list-{msn}.{k}.m4s").read_bytes() for k in range(len(parts)))
            self.assertEqual(joined, whole)
        hint = p.tag("#EXT-X-PRELOAD-HINT:")
        self.assertEqual(attributes("X:" + hint)["TYPE"], "PART")
        self.assertEqual(attributes("X:" + hint)["URI"], f'"video_list-{p.in_hand_msn}.{len(p.in_hand)}.m4s"')

    def test_b_blocking_reload_answers_once_the_part_is_listed(self):
        p, _ = self.playlist()
        msn, part = p.in_hand_msn, len(p.in_hand)  # the next part, not written yet
        q, seconds = self.playlist(f"?_HLS_msn={msn}&_HLS_part={part}")
        # Held until written: at most about one part later (and a margin for a loaded machine).
        self.assertLess(seconds, 2.0)
        listed = q.in_hand if q.in_hand_msn == msn else dict((s[0], s[2]) for s in q.segments).get(msn, [])
        self.assertGreater(len(listed), part, f"part {msn}.{part} is listed:\n{q.text}")
        # A part past the last one of a whole segment is part 0 of the next.
        q, _ = self.playlist(f"?_HLS_msn={q.segments[-1][0]}&_HLS_part=99")
        self.assertTrue(q.in_hand or q.segments[-1][0] > msn)

    def test_c_preload_hint_is_answered_with_the_whole_part(self):
        p, _ = self.playlist()
        uri = attributes("X:" + p.tag("#EXT-X-PRELOAD-HINT:"))["URI"].strip('"')
        status, headers, body, seconds = get(self.port, "/live/" + uri)
        self.assertEqual(status, 200)
        self.assertEqual(body, (self.out / uri).read_bytes())
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertLess(seconds, 2.0)

    def test_e_dates_follow_the_media(self):
        # Players place segments by their dates: consecutive ones differ by the duration
        # listed, not by when each happened to be written.
        deadline = time.monotonic() + 30
        while True:
            p, _ = self.playlist()
            if len(p.segments) >= 3 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertGreaterEqual(len(p.segments), 3, p.text)
        dates = [datetime.datetime.fromisoformat(pdt.split(":", 1)[1].replace("Z", "+00:00")) for _, _, _, pdt in p.segments]
        for (msn, extinf, _, _), date, next_date in zip(p.segments, dates, dates[1:]):
            self.assertAlmostEqual((next_date - date).total_seconds(), extinf, delta=0.0015, msg=f"after segment {msn}")

    def test_d_playlists_go_gzip_compressed(self):
        status, headers, body, _ = get(self.port, self.path + "?_HLS_msn=1", {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertTrue(gzip.decompress(body).startswith(b"#EXTM3U"))


class ChannelJob:
    """A live low-latency job with several media playlists, served by the program: each
    playlist with parts blocks for its own next part, and reports every other playlist of
    the job where it stands, in step within one part target. Set by the subclasses:
    ARGS, MEDIUM, PARTS (playlists with parts, below the folder), WHOLE (without)."""

    WHOLE = []

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-ll-channel-"))
        cls.out = cls.tmp / "ch"
        cls.port = free_port()
        cls.proc = subprocess.Popen(
            [CLI, "--realtime", "--low-latency", *cls.ARGS, "--serve", "--listen", "127.0.0.1", "--server",
             "127.0.0.1", "--port", str(cls.port), "--base-url", "", str(MEDIA / cls.MEDIUM), str(cls.out)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            try:
                if all(len(cls.playlist(name)[0].segments) >= 2 for name in cls.PARTS):
                    return
            except (OSError, AssertionError):
                pass
            time.sleep(0.2)
        cls.tearDownClass()
        raise AssertionError("no playlist with two segments within 40 s")

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.communicate(timeout=20)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def playlist(cls, name, query=""):
        status, _, body, seconds = get(cls.port, f"/ch/{name}{query}")
        assert status == 200, (name, status, body)
        return Playlist(body.decode()), seconds

    @staticmethod
    def positions(p):
        """Every part the playlist lists, in order, as (msn, k)."""
        listed = [(msn, k) for msn, _, parts, _ in p.segments for k in range(len(parts))]
        return listed + [(p.in_hand_msn, k) for k in range(len(p.in_hand))]

    @staticmethod
    def time_of(p, msn, k):
        """Where part k of segment msn ends, from the start of segment 0 (every segment
        but the last lasts the target duration)."""
        parts = dict((s[0], s[2]) for s in p.segments).get(msn, p.in_hand if msn == p.in_hand_msn else [])
        target = float(p.tag("#EXT-X-TARGETDURATION:"))
        return msn * target + sum(float(a["DURATION"]) for a in parts[:k + 1])

    SLACK = 0.002  # between a segment's EXTINF and its parts' durations
    FIRST_TIMED = 1  # the first segment held to it

    def test_parts_make_the_segments(self):
        for name in self.PARTS:
            p, _ = self.playlist(name)
            folder = self.out / posixpath.dirname(name)
            self.assertEqual(p.tag("#EXT-X-VERSION:"), "9")
            self.assertIsNotNone(p.tag("#EXT-X-PART-INF:PART-TARGET="))
            self.assertIn("CAN-BLOCK-RELOAD=YES", p.tag("#EXT-X-SERVER-CONTROL:"))
            self.assertTrue(any(s[2] for s in p.segments), p.text)
            for msn, extinf, parts, pdt in p.segments:
                self.assertIsNotNone(pdt, f"{name}: segment {msn} without EXT-X-PROGRAM-DATE-TIME")
                if not parts:
                    continue
                with self.subTest(playlist=name, msn=msn):
                    self.assertEqual(parts[0].get("INDEPENDENT"), "YES")
                    if msn >= self.FIRST_TIMED:
                        self.assertAlmostEqual(sum(float(a["DURATION"]) for a in parts), extinf, delta=self.SLACK)
                    segment = [l for l in p.lines if l and not l.startswith("#")][[s[0] for s in p.segments].index(msn)]
                    joined = b"".join((folder / a["URI"].strip('"')).read_bytes() for a in parts)
                    self.assertEqual(joined, (folder / segment).read_bytes())
            hint = attributes("X:" + p.tag("#EXT-X-PRELOAD-HINT:"))["URI"].strip('"')
            status, _, body, seconds = get(self.port, f"/ch/{posixpath.join(posixpath.dirname(name), hint)}")
            self.assertEqual(status, 200)
            self.assertLess(seconds, 2.0)
            self.assertEqual(body, (folder / hint).read_bytes())

    def test_every_playlist_dates_its_segments_alike(self):
        dated = {}
        for name in self.PARTS + self.WHOLE:
            for msn, _, _, pdt in self.playlist(name)[0].segments:
                self.assertIsNotNone(pdt, f"{name}: segment {msn} without EXT-X-PROGRAM-DATE-TIME")
                self.assertEqual(dated.setdefault(msn, pdt), pdt, f"{name}: segment {msn}")

    def test_each_playlist_blocks_for_its_next_part_and_reports_the_others_in_step(self):
        every = self.PARTS + self.WHOLE
        for name in self.PARTS:
            with self.subTest(playlist=name):
                p, _ = self.playlist(name)
                msn, part = p.in_hand_msn, len(p.in_hand)
                q, seconds = self.playlist(name, f"?_HLS_msn={msn}&_HLS_part={part}")
                self.assertLess(seconds, 2.0)
                self.assertIn((msn, part), self.positions(q), q.text)
                part_target = float(attributes("X:" + q.tag("#EXT-X-PART-INF:"))["PART-TARGET"])
                # Every other playlist reported, by the URI that reaches it from here.
                reports = {posixpath.normpath(posixpath.join(posixpath.dirname(name), a["URI"].strip('"'))): a
                           for a in (attributes(l) for l in q.lines if l.startswith("#EXT-X-RENDITION-REPORT:"))}
                self.assertEqual(sorted(reports), sorted(n for n in every if n != name))
                mine = self.time_of(q, *self.positions(q)[-1])
                whole = q.segments[-1][0]
                for other, a in reports.items():
                    at = (int(a["LAST-MSN"]), int(a.get("LAST-PART", -1)))
                    # What it reports that playlist lists (or will at once).
                    r, seconds = self.playlist(other, f"?_HLS_msn={at[0]}&_HLS_part={max(at[1], 0)}"
                                               if other in self.PARTS else "")
                    self.assertLess(seconds, 2.0)
                    if other in self.PARTS:
                        self.assertIn(at, self.positions(r), other)
                        self.assertLessEqual(abs(self.time_of(r, *at) - mine), part_target + 0.05, f"{other}: {a}")
                    else:
                        # Whole segments alone: its last, listed at the same cuts.
                        self.assertEqual(at[1], -1)
                        self.assertLessEqual(at[0], r.segments[-1][0], other)
                        self.assertLessEqual(abs(at[0] - whole), 1, other)


class LadderJob(ChannelJob, unittest.TestCase):
    """A ladder: every rung's playlist has its own parts, cut at the same times."""

    MEDIUM = "h264_aac.mp4"
    ARGS = ["--ladder", "240p:300k,180p:150k", "--preset", "ultrafast"]
    PARTS = ["240p/video_list.m3u8", "180p/video_list.m3u8"]

    def test_rungs_are_cut_into_the_same_parts(self):
        first, second = (self.playlist(name)[0] for name in self.PARTS)
        common = sorted(set(s[0] for s in first.segments) & set(s[0] for s in second.segments))
        self.assertTrue(common)
        for msn in common:
            durations = [[a["DURATION"] for a in dict((s[0], s[2]) for s in p.segments)[msn]] for p in (first, second)]
            self.assertEqual(durations[0], durations[1], f"segment {msn}")


class AllAudioJob(ChannelJob, unittest.TestCase):
    """--all-audio: the audio renditions have parts of their own; the WebVTT ones are
    whole segments, reported by their last."""

    MEDIUM = "tracks.mkv"  # two audio streams, two SubRip tracks
    ARGS = ["--standard", "--all-audio"]
    PARTS = ["video_list.m3u8", "video_list.audio1.m3u8", "video_list.audio2.m3u8"]
    WHOLE = ["video_list.sub1.m3u8", "video_list.sub2.m3u8"]
    # An audio rendition's segment ends at its first packet past the video's cut: its
    # parts may differ from the EXTINF it shares with the video by an audio frame. The
    # first segments start apart (the audio before the video's first frame; a Matroska
    # input gives the first video packet no decode time, which times its parts).
    SLACK = 0.03
    FIRST_TIMED = 2


class LadderAllAudioJob(ChannelJob, unittest.TestCase):
    """--ladder with --all-audio: the rungs in their folders and the renditions beside
    master.m3u8 report one another, each by the URI that reaches it from the reporter."""

    MEDIUM = "tracks.mkv"
    ARGS = ["--standard", "--ladder", "240p:300k,180p:150k", "--preset", "ultrafast", "--all-audio"]
    PARTS = ["240p/video_list.m3u8", "180p/video_list.m3u8", "video_list.audio1.m3u8", "video_list.audio2.m3u8"]
    WHOLE = AllAudioJob.WHOLE
    SLACK = AllAudioJob.SLACK
    FIRST_TIMED = AllAudioJob.FIRST_TIMED


def playlist_text(first, whole, parts_in_hand, target=1, end=False):
    """A low-latency playlist: `whole` segments of `target` s from `first`, three parts
    each, then `parts_in_hand` parts of the next."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:9", f"#EXT-X-TARGETDURATION:{target}",
             f"#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL={6 * target}.000,PART-HOLD-BACK=1.000",
             f"#EXT-X-PART-INF:PART-TARGET={target / 3:.3f}", f"#EXT-X-MEDIA-SEQUENCE:{first}",
             '#EXT-X-MAP:URI="v-init.mp4"']
    for n in range(first, first + whole):
        lines.append(f"#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:{n % 60:02d}.000Z")
        lines += [f'#EXT-X-PART:DURATION={target / 3:.3f},URI="v-{n}.{k}.m4s"' for k in range(3)]
        lines += [f"#EXTINF:{target}.000,", f"v-{n}.m4s"]
    n = first + whole
    lines += [f'#EXT-X-PART:DURATION={target / 3:.3f},URI="v-{n}.{k}.m4s"' for k in range(parts_in_hand)]
    if end:
        lines.append("#EXT-X-ENDLIST")
    else:
        lines.append(f'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="v-{n}.{parts_in_hand}.m4s"')
    return "\r\n".join(lines) + "\r\n"


class ServerRules(unittest.TestCase):
    """The rules of blocking reloads over a folder served alone; the test is the job."""

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-ll-rules-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.dir = self.tmp / "ch"
        self.dir.mkdir()
        self.write(playlist_text(1, 20, 1))
        self.port = free_port()
        proc = subprocess.Popen([CLI, "--serve", "--listen", "127.0.0.1", "--port", str(self.port), str(self.dir)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            proc.terminate()
            proc.communicate(timeout=20)
        self.addCleanup(stop)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if get(self.port, "/ch/v.m3u8")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        self.fail("the server did not answer")

    def write(self, text, name="v.m3u8"):
        temp = self.dir / f".{name}.tmp"
        temp.write_text(text)
        os.replace(temp, self.dir / name)

    def status(self, query):
        status, _, body, seconds = get(self.port, "/ch/v.m3u8" + query)
        return status, body.decode(errors="replace"), seconds

    def test_answers_at_once(self):
        # 20 whole segments 1-20 and part 0 of segment 21.
        cases = [
            ("?_HLS_part=0", 400),                   # a part without a segment
            ("?_HLS_msn=x", 400),
            ("?_HLS_msn=1&_HLS_part=-1", 400),
            ("?_HLS_skip=NO", 400),
            ("?_HLS_msn=23", 400),                   # more than two segments ahead
            ("?_HLS_msn=21&_HLS_part=4", 400),       # more than three parts ahead
            ("?_HLS_msn=22&_HLS_part=3", 400),
            ("?_HLS_msn=20", 200),                   # whole
            ("?_HLS_msn=21&_HLS_part=0", 200),       # listed
            ("?_HLS_msn=20&_HLS_part=3", 200),       # past the last: part 0 of 21, listed
            ("?_HLS_msn=20&_HLS_part=99", 200),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                status, body, seconds = self.status(query)
                self.assertEqual(status, expected, body)
                self.assertLess(seconds, 1.0)

    def test_other_playlists_ignore_the_query(self):
        self.write("#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXTINF:1,\r\nv-1.m4s\r\n", "plain.m3u8")
        for query in ("?_HLS_part=1", "?_HLS_msn=99", "?_HLS_msn=99&_HLS_part=0", "?_HLS_skip=YES"):
            with self.subTest(query=query):
                status, _, body, seconds = get(self.port, "/ch/plain.m3u8" + query)
                self.assertEqual(status, 200)
                self.assertLess(seconds, 1.0)
                self.assertEqual(body, b"#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXTINF:1,\r\nv-1.m4s\r\n")

    def test_a_segment_that_left_gets_the_whole_playlist(self):
        self.write(playlist_text(10, 11, 1))
        status, body, seconds = self.status("?_HLS_msn=3&_HLS_part=1")
        self.assertEqual(status, 200)
        self.assertLess(seconds, 1.0)
        self.assertIn("#EXT-X-MEDIA-SEQUENCE:10", body)

    def test_held_until_the_part_is_listed(self):
        def later():
            time.sleep(0.6)
            self.write(playlist_text(1, 20, 2))
        threading.Thread(target=later, daemon=True).start()
        status, body, seconds = self.status("?_HLS_msn=21&_HLS_part=1")
        self.assertEqual(status, 200)
        self.assertIn('URI="v-21.1.m4s"', body)
        self.assertGreater(seconds, 0.5)
        self.assertLess(seconds, 2.0)

    def test_each_playlist_held_for_its_own_parts(self):
        # Renditions of one channel, each asked for its next part at once: a part on one
        # answers that one alone; the others stay held until theirs comes.
        names = [f"r{i}.m3u8" for i in range(6)]
        for name in names:
            self.write(playlist_text(1, 20, 1), name)
        answers = {}
        # When each part was written and each answer came, on one clock: what is judged
        # does not hang on when a loaded machine let each asking thread run.
        written = {}

        def ask(name):
            status, _, body, _ = get(self.port, f"/ch/{name}?_HLS_msn=21&_HLS_part=1")
            answers[name] = (status, body.decode(), time.monotonic())

        def give_part(name):
            written[name] = time.monotonic()
            self.write(playlist_text(1, 20, 2), name)
        threads = [threading.Thread(target=ask, args=(name,), daemon=True) for name in names]
        for t in threads:
            t.start()
        time.sleep(0.5)
        for name in names[:3]:
            give_part(name)
        time.sleep(1.0)
        # Meanwhile the others' playlists change without their part.
        for name in names[3:]:
            self.write(playlist_text(1, 20, 1).replace("PART-HOLD-BACK=1.000", "PART-HOLD-BACK=1.001"), name)
        time.sleep(0.3)
        early = dict(answers)
        for name in names[3:]:
            give_part(name)
        for t in threads:
            t.join(10)
        self.assertEqual(sorted(early), names[:3])
        for name in names:
            with self.subTest(name=name):
                status, body, answered = answers[name]
                self.assertEqual(status, 200)
                self.assertIn('URI="v-21.1.m4s"', body)
                self.assertGreater(answered, written[name])
                self.assertLess(answered - written[name], 0.9)

    def test_503_after_three_target_durations(self):
        status, body, seconds = self.status("?_HLS_msn=21&_HLS_part=2")
        self.assertEqual(status, 503, body)
        self.assertGreater(seconds, 2.9)
        self.assertLess(seconds, 5.0)

    def test_an_ended_playlist_blocks_no_more(self):
        self.write(playlist_text(1, 20, 0, end=True))
        self.assertEqual(self.status("?_HLS_msn=21&_HLS_part=2")[0], 200)

    def test_delta_update_skips_what_ends_before_the_skip_boundary(self):
        full = self.status("")[1]
        for query, extra in (("?_HLS_skip=YES", ""), ("?_HLS_skip=v2", ',RECENTLY-REMOVED-DATERANGES=""'),
                             ("?_HLS_msn=21&_HLS_part=0&_HLS_skip=YES", "")):
            with self.subTest(query=query):
                status, body, _ = self.status(query)
                self.assertEqual(status, 200)
                # 20 segments of 1 s and CAN-SKIP-UNTIL=6: segments 1-14 end 6 s or more before the end.
                self.assertIn("#EXT-X-SKIP:SKIPPED-SEGMENTS=14" + extra + "\r\n", body)
                self.assertNotIn("v-14.m4s", body)
                self.assertIn("#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:15.000Z\r\n#EXT-X-PART", body)
                self.assertTrue(full.endswith(body[body.index("v-15.0.m4s"):]))
                self.assertTrue(body.startswith(full[:full.index("#EXT-X-PROGRAM-DATE-TIME")]))
        tag_full = get(self.port, "/ch/v.m3u8")[1]["etag"]
        tag_delta = get(self.port, "/ch/v.m3u8?_HLS_skip=YES")[1]["etag"]
        self.assertNotEqual(tag_full, tag_delta)

    def test_preload_hint_held_until_its_file_is_whole(self):
        get(self.port, "/ch/v.m3u8")  # the server learns the hint
        payload = os.urandom(50000)

        def later():
            time.sleep(0.5)
            temp = self.dir / ".v-21.1.m4s.part"
            temp.write_bytes(payload)
            os.replace(temp, self.dir / "v-21.1.m4s")
        threading.Thread(target=later, daemon=True).start()
        status, headers, body, seconds = get(self.port, "/ch/v-21.1.m4s")
        self.assertEqual(status, 200)
        self.assertEqual(body, payload)
        self.assertGreater(seconds, 0.4)
        # A name no playlist hints at is not waited for.
        status, _, _, seconds = get(self.port, "/ch/v-21.2.m4s")
        self.assertEqual(status, 404)
        self.assertLess(seconds, 1.0)


class Options(unittest.TestCase):
    def test_usage_errors(self):
        base = ["--standard", "--realtime", "--low-latency"]
        cases = [
            (["--realtime", "--low-latency"], "needs --standard"),
            (["--standard", "--low-latency"], "needs a live job"),
            (base + ["--segment-format", "ts"], "needs --segment-format fmp4"),
            (base + ["--single-file"], "--single-file"),
            (base + ["--encrypt"], "--encrypt"),
            (["--standard", "--part-duration", "0.5"], "--part-duration goes with --low-latency"),
            (base + ["--part-duration", "0.05"], "from 0.1 to 5"),
            (base + ["--part-duration", "1e-1"], "from 0.1 to 5"),
            (base + ["--part-duration", "2"], "below --duration"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([CLI, *args, str(CLIP), "/nonexistent/out"], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
