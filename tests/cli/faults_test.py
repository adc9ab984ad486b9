#!/usr/bin/env python3
"""velomar-cli meeting real faults: a tmpfs that fills, a cut-off input, two jobs in one
folder, files an earlier job left, planted links, signals to a job fed through a FIFO.

One table: each row names a set-up, the exit status, the cause the one "velomar-cli: "
line on standard error must name, and what the playlist must show. After every row the
folder must hold exactly the playlist and the segments it lists (plus files the set-up
put there for the job to leave alone), each listed segment whole.

Environment: as cli_test.py. The tmpfs rows mount one and need root; they are skipped
otherwise.
"""
import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Optional

from cli_test import CLI, MEDIA, Playlist

SHORT = MEDIA / "aac_only.mp4"  # 6 s of audio
LONG = MEDIA / "worked_example.flv"  # 45 s of video and audio, 4.6 MB
STREAMED = MEDIA / "h264_aac.flv"  # 12 s, fed through a FIFO as MPEG-TS
TS_PACKET = 188


@dataclass
class Job:
    """What a set-up hands back: the finished job and what to check in its folder."""
    out: pathlib.Path
    status: int
    stderr: str
    index: str = "video_list"
    keep: dict = field(default_factory=dict)  # path -> bytes it must still hold
    min_listed: int = 0


def cli(args, out, **kw):
    """Runs velomar-cli to the end and returns its Job."""
    r = subprocess.run([CLI, "--server", "127.0.0.1", *map(str, args), str(out)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=300)
    return Job(out, r.returncode, r.stderr, **kw)


def start_cli(stack, args, out, log):
    """Starts velomar-cli with standard error going to `log` (a pipe nobody reads could stall it)."""
    with open(log, "wb") as stderr:
        job = subprocess.Popen([CLI, "--server", "127.0.0.1", *map(str, args), str(out)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    stack.callback(stop, job)
    return job


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def fifo_fed(stack, path, rate):
    """A FIFO that ffmpeg fills with STREAMED as MPEG-TS at `rate` times its pace."""
    os.mkfifo(path)
    feeder = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-readrate", str(rate), "-i", str(STREAMED),
                               "-map", "0", "-c", "copy", "-f", "mpegts", "-y", str(path)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stack.callback(stop, feeder)
    return path


def mount_tmpfs(test, stack, where, options):
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    where.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "velomar-test", str(where)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        test.skipTest(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    stack.callback(subprocess.run, ["umount", "-l", str(where)])
    return where


# Set-ups: each gets the test, a fresh directory and an exit stack for clean-up.

def plain(*args, index="video_list"):
    def setup(test, tmp, stack):
        return cli([*args, "--index-name", index], tmp / "out", index=index)
    return setup


def on_tmpfs(options, clip, *args, min_listed=0):
    def setup(test, tmp, stack):
        out = mount_tmpfs(test, stack, tmp / "out", options)
        return cli([*args, clip], out, min_listed=min_listed)
    return setup


def truncated_input(test, tmp, stack):
    # Index first, so that the cut-off file still opens and its header promises 12 s.
    whole = tmp / "whole.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(MEDIA / "h264_aac.mp4"), "-map", "0",
                    "-c", "copy", "-movflags", "+faststart", str(whole)], check=True)
    cut = tmp / "cut.mp4"
    subprocess.run(f"head -c {whole.stat().st_size // 2} '{whole}' > '{cut}'", shell=True, check=True)
    return cli(["--duration", "1", cut], tmp / "out", min_listed=1)


def late_subtitles(test, tmp, stack):
    # 10 s of video and audio whose last cue ends at 14 s: the file states 14 s, and ends
    # there, so it is read whole, not taken for one cut off.
    srt = tmp / "late.srt"
    srt.write_text("1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:09,000 --> 00:00:14,000\nlast\n")
    mkv = tmp / "late.mkv"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(MEDIA / "h264_aac.mp4"), "-i", str(srt), "-t", "10",
                    "-map", "0", "-map", "1", "-c", "copy", "-c:s", "srt", str(mkv)], check=True)
    return cli(["--duration", "2", mkv], tmp / "out", min_listed=5)


def two_jobs(test, tmp, stack):
    # Both read for three seconds, so the first to take the folder still holds it when
    # the other tries.
    out = tmp / "out"
    jobs = [start_cli(stack, ["--duration", "1", fifo_fed(stack, tmp / name, rate=4)], out, tmp / f"{name}.log")
            for name in ["a", "b"]]
    results = sorted((p.wait(timeout=120), (tmp / f"{name}.log").read_text()) for p, name in zip(jobs, "ab"))
    test.assertEqual([status for status, _ in results], [0, 1], results)
    test.assertEqual([l for l in results[0][1].splitlines() if l.startswith("velomar-cli: ")],
                     [f"velomar-cli: done: open {out}/video_list.m3u8"], "the winner fails nothing")
    return Job(out, *results[1], min_listed=1)


def earlier_job_left_files(test, tmp, stack):
    out = tmp / "out"
    out.mkdir()
    for n in [*range(1, 10), 120]:
        (out / f"video_list.ts-{n}.ts").write_bytes(b"earlier job")
    keep = {out / "keep.txt": b"mine", out / "other.ts-1.ts": b"another index's segment",
            out / "video_list.ts-2.ts.orig": b"not a segment name"}
    for path, data in keep.items():
        path.write_bytes(data)
    return cli(["--duration", "2", SHORT], out, keep=keep, min_listed=3)


def planted_links(test, tmp, stack):
    out = tmp / "out"
    out.mkdir()
    keep = {}
    for name in ["video_list.ts-1.ts", ".velomar-index.tmp"]:
        target = tmp / f"outside {name}"
        target.write_bytes(b"not the job's to write")
        keep[target] = target.read_bytes()
        (out / name).symlink_to(target)
    return cli(["--duration", "2", SHORT], out, keep=keep, min_listed=3)


def interrupted(signum, times=1):
    def setup(test, tmp, stack):
        out = tmp / "out"
        job = start_cli(stack, ["--duration", "1", fifo_fed(stack, tmp / "fifo", rate=1)], out, tmp / "log")
        index = out / "video_list.m3u8"
        deadline = time.monotonic() + 30
        while not (index.exists() and len(Playlist(index).uris) >= 2):
            test.assertIsNone(job.poll(), "the job ended before it was signalled")
            test.assertLess(time.monotonic(), deadline, "no two segments listed within 30 s")
            time.sleep(0.05)
        for _ in range(times):
            job.send_signal(signum)
        try:
            status = job.wait(timeout=5)
        except subprocess.TimeoutExpired:
            test.fail("the job did not end within 5 s of the signal")
        return Job(out, status, (tmp / "log").read_text(), min_listed=2)
    return setup


def refused_value(test, tmp, stack):
    job = cli(["--server", "evil\r\n#EXT-X-ENDLIST", SHORT], tmp / "out")
    test.assertFalse(job.out.exists(), "a refused value must not start a job")
    return job


@dataclass
class Fault:
    name: str
    setup: Callable
    status: int
    says: Optional[str]  # pattern the "velomar-cli: " line must match; None: not checked
    endlist: Optional[bool] = None  # the playlist's end tag: there, absent, or either
    whole: bool = False  # ffprobe reads packets from each listed segment without an error


FAULTS = [
    Fault("disk fills", on_tmpfs("size=1m", LONG, "--duration", "1", "--max-segments", "0", min_listed=1),
          1, "No space left on device", whole=True),
    Fault("inodes run out", on_tmpfs("size=64m,nr_inodes=6", SHORT, "--duration", "1", "--max-segments", "3",
                                     min_listed=1),
          1, "No space left on device"),
    Fault("index name too long", plain(SHORT, index="v" * 300), 1, "File name too long"),
    Fault("index name that just fits", plain("--duration", "2", SHORT, index="v" * 247), 0, None, endlist=True),
    Fault("truncated input", truncated_input, 1, r"reading the input failed.*\d s", endlist=False, whole=True),
    Fault("subtitles outlast the video", late_subtitles, 0, None, endlist=True, whole=True),
    Fault("two jobs in one folder", two_jobs, 1, "another job", endlist=True, whole=True),
    Fault("earlier job's segments", earlier_job_left_files, 0, None, endlist=True),
    Fault("planted links", planted_links, 0, None, endlist=True),
    Fault("SIGINT", interrupted(signal.SIGINT), 130, None, endlist=True, whole=True),
    Fault("SIGTERM", interrupted(signal.SIGTERM), 143, None, endlist=True, whole=True),
    # The second ends it at once, wherever the first left it: still nothing partial.
    Fault("SIGINT twice", interrupted(signal.SIGINT, times=2), 130, None, whole=True),
    Fault("control characters", refused_value, 2, "--server"),
]


class Faults(unittest.TestCase):
    def test_faults(self):
        for fault in FAULTS:
            with self.subTest(fault.name), contextlib.ExitStack() as stack:
                tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-faults-"))
                stack.callback(shutil.rmtree, tmp, ignore_errors=True)
                job = fault.setup(self, tmp, stack)
                # Each of the three is reported on its own.
                with self.subTest(fault.name, checking="exit status"):
                    self.assertEqual(job.status, fault.status, job.stderr)
                with self.subTest(fault.name, checking="message"):
                    lines = [l for l in job.stderr.splitlines() if l.startswith("velomar-cli: ")]
                    if fault.status == 0:  # only the closing line
                        self.assertEqual(lines, [f"velomar-cli: done: open {job.out}/{job.index}.m3u8"])
                    if fault.says is not None:
                        self.assertEqual(len(lines), 1, f"one line naming the cause:\n{job.stderr}")
                        self.assertRegex(lines[0], fault.says)
                with self.subTest(fault.name, checking="folder"):
                    self.assert_folder(job, fault)

    def assert_folder(self, job, fault):
        """The folder holds exactly the playlist, the segments it lists and the files kept."""
        on_disk = set(os.listdir(job.out)) if job.out.exists() else set()
        index = job.out / f"{job.index}.m3u8"
        names = []
        if index.name in on_disk:
            playlist = Playlist(index)
            prefix = f"http://127.0.0.1:80/{job.out.name}/"
            for uri in playlist.uris:
                name = urllib.parse.unquote(uri)
                self.assertTrue(name.startswith(prefix), uri)
                names.append(name[len(prefix):])
            if fault.endlist is not None:
                self.assertEqual("EXT-X-ENDLIST" in playlist.tags, fault.endlist, index.read_text())
        else:
            self.assertNotEqual(fault.endlist, True, "no playlist")
        numbers = [int(m.group(1)) for m in (re.fullmatch(re.escape(job.index) + r"\.ts-(\d+)\.ts", n)
                                              for n in names) if m]
        self.assertEqual(len(numbers), len(names), names)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))) if numbers else [])
        self.assertGreaterEqual(len(names), job.min_listed, "segments listed")
        for path, data in job.keep.items():
            self.assertFalse(path.is_symlink(), path)
            self.assertEqual(path.read_bytes(), data, path)

        expected = set(names) | {p.name for p in job.keep if p.parent == job.out}
        if index.name in on_disk:
            expected.add(index.name)
        self.assertEqual(sorted(on_disk), sorted(expected), "unlisted, temporary or missing files")
        for name in names:
            segment = job.out / name
            self.assertFalse(segment.is_symlink(), name)
            data = segment.read_bytes()
            self.assertTrue(data and len(data) % TS_PACKET == 0, f"{name}: {len(data)} bytes, not whole TS packets")
            self.assertEqual(data[::TS_PACKET], b"\x47" * (len(data) // TS_PACKET), f"{name}: TS sync lost")
            if fault.whole:
                # Only the reader's word counts: a segment cut between key frames makes the
                # decoder and parser that ffprobe runs on its first frames complain about
                # missing parameter sets, which says nothing about the file.
                r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                    "stream=nb_read_packets", "-of", "csv=p=0", str(segment)],
                                   capture_output=True, text=True)
                complaints = [l for l in r.stderr.splitlines()
                              if not re.match(r"\[(?!mpegts )\w+ @|\s+Last message repeated", l)]
                self.assertEqual((r.returncode, complaints), (0, []), name)
                self.assertTrue(any(int(n) > 0 for n in r.stdout.split() if n.isdigit()), f"{name}: no packets")


if __name__ == "__main__":
    unittest.main()
