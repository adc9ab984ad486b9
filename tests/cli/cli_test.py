#!/usr/bin/env python3
"""velomar-cli as a program: arguments, exit status, the output directory, names.

Environment: VELOMAR_CLI (the binary), VELOMAR_MEDIA_DIR (generated test media).
"""
import os
import pathlib
import pty
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

CLI = os.environ["VELOMAR_CLI"]
MEDIA = pathlib.Path(os.environ["VELOMAR_MEDIA_DIR"])
CLIP = MEDIA / "aac_only.mp4"  # 6 s of audio: quick to cut


def run(args, cwd=None):
    return subprocess.run([CLI, *map(str, args)], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def local_ipv4_addresses():
    """Every IPv4 address of this machine's own interfaces, loopback included."""
    text = pathlib.Path("/proc/net/fib_trie").read_text()
    return set(re.findall(r"\|-- (\d+\.\d+\.\d+\.\d+)\n\s+/32 host LOCAL", text))


def run_on_terminal(args):
    """Runs the program with standard error on a terminal: exit status, what the terminal
    showed, standard output."""
    primary, secondary = pty.openpty()
    try:
        with subprocess.Popen([CLI, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=secondary) as p:
            os.close(secondary)
            secondary = None
            seen = b""
            while True:
                try:
                    chunk = os.read(primary, 4096)
                except OSError:  # EIO: the terminal's last writer is gone
                    break
                if not chunk:
                    break
                seen += chunk
            stdout = p.stdout.read()
            return p.wait(timeout=120), seen, stdout
    finally:
        os.close(primary)
        if secondary is not None:
            os.close(secondary)


class Playlist:
    def __init__(self, path):
        lines = path.read_text(encoding="utf-8").splitlines()
        self.tags = dict(l[1:].split(":", 1) if ":" in l else (l[1:], "") for l in lines if l.startswith("#"))
        self.uris = [l for l in lines if l and not l.startswith("#")]


class CliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velomar-cli-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def argv(self, args, out):
        """IN and OUT in `args` stand for the clip and `out`."""
        return [CLIP if a == "IN" else out if a == "OUT" else a for a in args]

    def assert_done(self, result):
        self.assertEqual(result.returncode, 0, f"stdout: {result.stdout}\nstderr: {result.stderr}")

    def assert_complete_job(self, out, index="video_list", url_dir=None, server=None, port="80"):
        """A finished playlist lists exactly the segment files on disk, in order, under the
        expected URL prefix; returns it."""
        playlist = Playlist(out / f"{index}.m3u8")
        prefix = f"http://{server}:{port}/{url_dir or out.name}/{index}.ts-"
        numbers = []
        for uri in playlist.uris:
            name = urllib.parse.unquote(uri)
            self.assertTrue(name.startswith(prefix) and name.endswith(".ts"), f"{uri!r} is not under {prefix!r}")
            numbers.append(int(name[len(prefix):-3]))
        self.assertIn("EXT-X-ENDLIST", playlist.tags)
        first = int(playlist.tags.get("EXT-X-MEDIA-SEQUENCE", "1"))
        self.assertEqual(numbers, list(range(first, first + len(numbers))))
        on_disk = sorted(p.name for p in out.iterdir())
        self.assertEqual(on_disk, sorted([f"{index}.m3u8"] + [f"{index}.ts-{n}.ts" for n in numbers]))
        return playlist


class Arguments(CliTest):
    def test_usage_errors(self):
        # (arguments, text the one-line error must name)
        cases = [
            ([], "missing"),
            (["IN"], "missing"),
            (["IN", "OUT", "extra"], "extra"),
            (["--bogus", "IN", "OUT"], "--bogus"),
            (["IN", "OUT", "--port"], "--port"),
            (["--port", "65536", "IN", "OUT"], "65536"),
            (["--port=-1", "IN", "OUT"], "-1"),
            (["--port", "8o", "IN", "OUT"], "8o"),
            (["--port", "+80", "IN", "OUT"], "+80"),
            (["--port", " 80", "IN", "OUT"], " 80"),
            (["--port", "99999999999999999999", "IN", "OUT"], "99999999999999999999"),
            (["--port=", "IN", "OUT"], "--port"),
            (["--max-segments", "100001", "IN", "OUT"], "100001"),
            (["--max-segments=-1", "IN", "OUT"], "-1"),
            (["--duration", "0", "IN", "OUT"], "'0'"),
            (["--duration=14401", "IN", "OUT"], "14401"),
            (["--duration", "2.5", "IN", "OUT"], "2.5"),
            (["--index-name", "a/b", "IN", "OUT"], "--index-name"),
            (["--index-name=", "IN", "OUT"], "--index-name"),
            (["IN", ""], "OUTPUT_DIR"),
            # Values that would write lines or URLs of their own into the playlist.
            (["--server", "evil\r\n#EXT-X-ENDLIST\r\n", "IN", "OUT"], "--server"),
            (["--index-name", "a\nb", "IN", "OUT"], "--index-name"),
            (["--base-url", "http://x/\n", "IN", "OUT"], "--base-url"),
            (["IN", "bad\x1bdir"], "OUTPUT_DIR"),
            (["--server", "two words", "IN", "OUT"], "--server"),
            (["--server", "10.0.0.256", "IN", "OUT"], "--server"),
            (["--server", "[::1", "IN", "OUT"], "--server"),
            (["--server=", "IN", "OUT"], "--server"),
            (["--server", "a/b", "IN", "OUT"], "--server"),
            (["--listen", "127.0.0.1", "IN", "OUT"], "--listen"),
            (["--standard=yes", "IN", "OUT"], "--standard"),
            (["--realtime=", "IN", "OUT"], "--realtime"),
            (["--standard", "--segment-format", "mp4", "IN", "OUT"], "--segment-format"),
            (["--segment-format", "fmp4", "IN", "OUT"], "--segment-format"),
            (["--single-file", "IN", "OUT"], "--single-file"),
            (["", "OUT"], "INPUT"),
            (["-x", "IN", "OUT"], "-x"),
            (["--ladder", "720p", "IN", "OUT"], "--ladder"),
            (["--ladder", "720p:3000k,720p:2000k", "IN", "OUT"], "twice"),
            (["--ladder=", "IN", "OUT"], "--ladder"),
            (["--ladder", "auto", "--preset", "quick", "IN", "OUT"], "--preset"),
            (["--preset", "veryfast", "IN", "OUT"], "--preset goes with --ladder"),
            (["--ladder", "auto", "--single-file", "IN", "OUT"], "--single-file"),
            (["--dash", "IN", "OUT"], "--dash needs --standard --segment-format fmp4"),
            (["--standard", "--dash", "IN", "OUT"], "--dash needs --standard --segment-format fmp4"),
            (["--standard", "--segment-format", "fmp4", "--dash", "--single-file", "IN", "OUT"], "--single-file"),
            (["--standard", "--segment-format", "fmp4", "--dash", "--encrypt", "IN", "OUT"], "--encrypt"),
            (["--dash-utc-url", "http://a/t", "IN", "OUT"], "--dash-utc-url goes with --dash"),
            (["--standard", "--segment-format", "fmp4", "--dash", "--dash-utc-url", "ftp://a/t", "IN", "OUT"],
             "--dash-utc-url"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                out = self.tmp / "out"
                r = run(self.argv(args, out))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertTrue(lines and lines[0].startswith("velomar-cli: "), r.stderr)
                self.assertIn(named, lines[0])
                self.assertTrue(lines[1].startswith("usage: velomar-cli "), r.stderr)
                self.assertFalse(out.exists(), "a usage error must not start a job")

    def test_help_and_version(self):
        for args, expected in [(["--help"], "usage: velomar-cli "), (["-h"], "usage: velomar-cli "),
                               (["--version"], "velomar-cli 1.0.0.1\n"),
                               (["IN", "OUT", "--version"], "velomar-cli 1.0.0.1\n")]:
            with self.subTest(args=args):
                out = self.tmp / "out"
                r = run(self.argv(args, out))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith(expected), r.stdout)
                self.assertFalse(out.exists())
        help_text = run(["--help"]).stdout
        for option in ["--server", "--port", "--max-segments", "--duration", "--index-name", "--version",
                       "--segment-format", "--single-file", "--dash", "--dash-utc-url"]:
            self.assertIn(option, help_text)

    def test_options_reach_the_playlist(self):
        # (arguments, expected: server, port, TARGETDURATION, MEDIA-SEQUENCE or None, index name,
        # segments listed). The 6 s clip cut into 1 s segments makes 6 of them.
        cases = [
            (["IN", "OUT"], dict()),
            (["--server", "10.1.2.3", "--port", "8081", "IN", "OUT"], dict(server="10.1.2.3", port="8081")),
            (["--server=media.example", "--port=0", "IN", "OUT"], dict(server="media.example", port="0")),
            (["IN", "--port", "65535", "OUT"], dict(port="65535")),
            (["IN", "OUT", "--duration", "1"], dict(target="1", segments=6)),
            (["--duration=14400", "IN", "OUT"], dict(target="14400", segments=1)),
            (["--duration", "1", "--max-segments", "0", "IN", "OUT"], dict(target="1", sequence=None, segments=6)),
            (["--duration", "1", "--max-segments=2", "IN", "OUT"], dict(target="1", sequence="5", segments=2)),
            (["--max-segments", "100000", "IN", "OUT"], dict(segments=1)),
            (["--index-name", "clip", "--index-name=take2", "IN", "OUT"], dict(index="take2")),
            (["--", "IN", "OUT"], dict()),
        ]
        addresses = local_ipv4_addresses()
        for args, want in cases:
            with self.subTest(args=args):
                out = self.tmp / "out"
                shutil.rmtree(out, ignore_errors=True)
                r = run(self.argv(args, out))
                self.assert_done(r)
                self.assertEqual(r.stdout, "", "a good job prints no diagnostics")
                self.assertNotIn("Segmenting:", r.stderr, "progress is for terminals only")
                index = want.get("index", "video_list")
                server = want.get("server")
                if server is None:
                    # The machine's own address; loopback only when it has no other.
                    server = urllib.parse.urlsplit(Playlist(out / f"{index}.m3u8").uris[0]).hostname
                    self.assertIn(server, addresses)
                    if any(not a.startswith("127.") for a in addresses):
                        self.assertFalse(server.startswith("127."), server)
                playlist = self.assert_complete_job(out, index, server=server, port=want.get("port", "80"))
                self.assertEqual(playlist.tags["EXT-X-TARGETDURATION"], want.get("target", "10"))
                self.assertEqual(playlist.tags.get("EXT-X-MEDIA-SEQUENCE"), want.get("sequence", "1"))
                if "segments" in want:
                    self.assertEqual(len(playlist.uris), want["segments"])

    def test_urls_in_the_playlist(self):
        # (arguments, output folder name, expected first URL, file name on disk)
        cases = [
            (["--server", "::1"], "out", "http://[::1]:80/out/video_list.ts-1.ts", "video_list.ts-1.ts"),
            (["--server", "[fe80::1]", "--port", "8080"], "out", "http://[fe80::1]:8080/out/video_list.ts-1.ts",
             "video_list.ts-1.ts"),
            (["--server", "media.example"], "o#1 ?%", "http://media.example:80/o%231 %3F%25/video_list.ts-1.ts",
             "video_list.ts-1.ts"),
            (["--server", "127.0.0.1", "--index-name", "a#b?c%d"], "out",
             "http://127.0.0.1:80/out/a%23b%3Fc%25d.ts-1.ts", "a#b?c%d.ts-1.ts"),
            (["--base-url", ""], "out", "video_list.ts-1.ts", "video_list.ts-1.ts"),
            (["--base-url", "https://cdn.example/v/", "--standard"], "out", "https://cdn.example/v/video_list.ts-1.ts",
             "video_list.ts-1.ts"),
        ]
        for args, folder, url, name in cases:
            with self.subTest(args=args, folder=folder):
                out = self.tmp / folder
                shutil.rmtree(out, ignore_errors=True)
                r = run([*args, "--duration", "4", "--max-segments", "0", CLIP, out])
                self.assert_done(r)
                # The media playlist, not the multivariant one --standard adds.
                index = next(p for p in out.glob("*.m3u8") if p.name != "master.m3u8" and "-iframes" not in p.name)
                uris = Playlist(index).uris
                self.assertEqual(uris[0], url)
                self.assertEqual([u.rsplit("-", 1)[1] for u in uris], ["1.ts", "2.ts"])
                self.assertTrue((out / name).is_file())
        # Exact lines: bare names, CR LF, the classic tags.
        out = self.tmp / "bare"
        self.assert_done(run(["--base-url", "", "--duration", "4", CLIP, out]))
        self.assertEqual((out / "video_list.m3u8").read_bytes(),
                         b"#EXTM3U\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n"
                         b"#EXTINF:4,\r\nvideo_list.ts-1.ts\r\n#EXTINF:2,\r\nvideo_list.ts-2.ts\r\n"
                         b"#EXT-X-ENDLIST\r\n")

    def test_progress_on_a_terminal(self):
        # Progress goes to standard error, and only when that is a terminal.
        status, seen, stdout = run_on_terminal(["--server", "127.0.0.1", CLIP, self.tmp / "out"])
        self.assertEqual(status, 0, seen)
        self.assertIn(b"Segmenting: 100.0%", seen)
        self.assertEqual(stdout, b"")


class Messages(CliTest):
    """What a job says on standard error: the closing line, the window's note, the
    library's own lines only with -v, and an input that cannot be opened."""

    def test_messages_and_exit_statuses(self):
        engine_open_failed = "Call avformat_open_input function failed!"
        # (arguments, exit status, lines standard error must hold (regular expressions,
        # OUT for the output folder), texts it must not hold, text standard output must hold)
        cases = [
            (["IN", "OUT"], 0, [r"velomar-cli: done: open OUT/video_list\.m3u8"], ["Input #", "Output #"], ""),
            (["--standard", "IN", "OUT"], 0, [r"velomar-cli: done: open OUT/master\.m3u8"], ["Input #"], ""),
            (["--standard", "--base-url", "", "--index-name", "clip", "IN", "OUT"], 0,
             [r"velomar-cli: done: open OUT/master\.m3u8"], ["multivariant playlist:"], ""),
            (["--index-name", "clip", "IN", f"{self.tmp}/out/"], 0, [r"velomar-cli: done: open OUT/clip\.m3u8"], [],
             ""),
            # The window dropped the first 4 of 6 segments: said once, before the closing line.
            (["--duration", "1", "--max-segments", "2", "IN", "OUT"], 0,
             [r"velomar-cli: the playlist lists only the last 2 of 6 segments \(--max-segments 2\); "
              r"--max-segments 0 keeps all\nvelomar-cli: done: open OUT/video_list\.m3u8"], [], ""),
            (["--duration", "1", "--max-segments", "6", "IN", "OUT"], 0, [r"done: open"], ["lists only"], ""),
            (["--duration", "1", "--max-segments", "0", "IN", "OUT"], 0, [r"done: open"], ["lists only"], ""),
            # The library's stream descriptions and warnings only with -v; its errors always.
            (["-v", "IN", "OUT"], 0, [r"Input #-1, mov", r"Output #0, mpegts", r"done: open"], [], ""),
            (["--verbose", MEDIA / "restart.ts", "OUT"], 0, [r"out of order", r"done: open"], [], ""),
            ([MEDIA / "restart.ts", "OUT"], 0, [r"done: open"], ["out of order", "Input #"], ""),
            # Missing or unreadable: exit 1; the engine's own lines stay on standard output.
            ([self.tmp / "nosuch.mp4", "OUT"], 1,
             [r"^velomar-cli: cannot open the input '.*nosuch\.mp4': No such file or directory$"],
             ["unsupported", "done:"], engine_open_failed),
            ([MEDIA, "OUT"], 1, [r"^velomar-cli: cannot open the input '.*': Is a directory$"], ["unsupported"],
             engine_open_failed),
            ([self.tmp / "gone" / "x.mp4", "OUT"], 1, [r"cannot open the input .*No such file"], [], ""),
            # Readable but not media: still unsupported, exit 3.
            ([MEDIA / "not_media.bin", "OUT"], 3, [r"^velomar-cli: unsupported input '.*not_media\.bin'"],
             ["done:"], engine_open_failed),
        ]
        if os.geteuid() != 0:  # root reads every file
            locked = self.tmp / "locked.mp4"
            shutil.copy(CLIP, locked)
            locked.chmod(0)
            cases.append(([locked, "OUT"], 1, [r"cannot open the input .*Permission denied"], [], ""))
        for args, status, said, unsaid, stdout in cases:
            with self.subTest(args=args):
                out = self.tmp / "out"
                shutil.rmtree(out, ignore_errors=True)
                r = run(["--server", "127.0.0.1", *self.argv(args, out)])
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for pattern in said:
                    self.assertRegex(r.stderr, "(?m)" + pattern.replace("OUT", re.escape(str(out))))
                for text in unsaid:
                    self.assertNotIn(text, r.stderr)
                self.assertIn(stdout, r.stdout)
                if status == 0:
                    closing = r.stderr.splitlines()[-1]
                    self.assertTrue(closing.startswith("velomar-cli: done: open "), r.stderr)
                    self.assertTrue(pathlib.Path(closing.split("open ", 1)[1]).is_file(), closing)
                    self.assertEqual(r.stderr.count("velomar-cli: done:"), 1)
                else:
                    self.assertFalse(out.exists(), "nothing is left of a job whose input cannot be read")

    def test_ladder_names_its_multivariant_playlist(self):
        out = self.tmp / "out"
        r = run(["--ladder", "120p:100k", "--duration", "1", "--max-segments", "3", MEDIA / "h264_only.mp4", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.splitlines()[-2:],
                         ["velomar-cli: the playlist lists only the last 3 of 6 segments (--max-segments 3); "
                          "--max-segments 0 keeps all", f"velomar-cli: done: open {out}/master.m3u8"])


class ExitStatus(CliTest):
    def test_unsupported_input_exits_3(self):
        # (input, what the engine reports on standard output)
        cases = [
            (MEDIA / "not_media.bin", "avformat_open_input"),
            (MEDIA / "subtitle_only.mkv", "have no audio and video"),
            # WMV2 and WMA2 would be muxed as private data, which no player decodes.
            (MEDIA / "wmv2_wma.wmv", "have no audio and video"),
        ]
        for source, engine_says in cases:
            with self.subTest(input=source.name):
                out = self.tmp / "out"
                shutil.rmtree(out, ignore_errors=True)
                r = run([source, out])
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(engine_says, r.stdout)
                self.assertNotIn(engine_says, r.stderr)
                self.assertRegex(r.stderr, r"(?m)^velomar-cli: .*unsupported input.*" + re.escape(source.name))
                self.assertNotIn("velomar-cli:", r.stdout)
                self.assertFalse(out.exists(), "nothing is left of a job whose input cannot be read")
        self.assertRegex(r.stderr, r"(?m)^Leaving out video stream 0: .*codec wmv2")
        self.assertRegex(r.stderr, r"(?m)^Leaving out audio stream 1: .*codec wmav2")

    def test_refused_input_takes_back_only_the_folders_it_made(self):
        # (folders there before, OUTPUT_DIR, folders there after the refused job)
        cases = [
            ([], "a/b/hls", []),
            ([], "x/../hls/", []),
            (["a"], "a/b/hls", ["a"]),
            (["a/b/hls"], "a/b/hls", ["a", "a/b", "a/b/hls"]),
        ]
        for before, given, after in cases:
            with self.subTest(before=before, output_dir=given):
                root = self.tmp / "root"
                shutil.rmtree(root, ignore_errors=True)
                root.mkdir()
                for folder in before:
                    (root / folder).mkdir(parents=True)
                r = run([MEDIA / "not_media.bin", given], cwd=root)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertEqual(sorted(str(p.relative_to(root)) for p in root.rglob("*")), after)

    def test_uncarriable_stream_is_left_out(self):
        out = self.tmp / "out"
        r = run(["--server", "127.0.0.1", MEDIA / "h264_wma.mkv", out])
        self.assert_done(r)
        self.assertRegex(r.stderr, r"(?m)^Leaving out audio stream 1: .*codec wmav2")
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                out / "video_list.ts-1.ts"], capture_output=True, text=True)
        self.assertEqual(set(probe.stdout.split()), {"h264"})  # programs list the stream again

    def test_unwritable_output_exits_1(self):
        # Directories squatting on the names the job writes make each write fail in turn
        # (CI runs as root, so permissions cannot). (squatter, --duration, engine's message,
        # segments the final playlist may list; None: no playlist)
        cases = [
            ("video_list.ts-1.ts", "2", "Could not open", None),
            ("video_list.ts-2.ts", "2", "Could not open", [1]),
            ("video_list.m3u8", "2", "index file", None),
            (".velomar-index.tmp", "2", "index file", None),
        ]
        for squatter, duration, engine_says, listed in cases:
            with self.subTest(squatter=squatter):
                out = self.tmp / "out"
                shutil.rmtree(out, ignore_errors=True)
                (out / squatter).mkdir(parents=True)
                r = run(["--server", "127.0.0.1", "--duration", duration, CLIP, out])
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(engine_says, r.stdout)
                self.assertNotIn(engine_says, r.stderr)
                self.assertRegex(r.stderr, r"(?m)^velomar-cli: .*" + re.escape(str(out)))
                index = out / "video_list.m3u8"
                if listed is None:
                    self.assertFalse(index.is_file() and Playlist(index).uris, "a failed index must not list segments")
                else:
                    self.assertEqual(Playlist(index).uris,
                                     [f"http://127.0.0.1:80/out/video_list.ts-{n}.ts" for n in listed])

    def test_output_dir_that_cannot_be_created_exits_1(self):
        blocker = self.tmp / "plain_file"
        blocker.write_text("x")
        for out in [blocker, blocker / "hls"]:
            with self.subTest(out=out.name):
                r = run([CLIP, out])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, r"(?m)^velomar-cli: .*" + re.escape(str(out)))
                self.assertEqual(blocker.read_text(), "x")

    def test_root_is_refused(self):
        before = set(os.listdir("/"))
        r = run([CLIP, "/"])
        created = set(os.listdir("/")) - before
        for name in created:
            os.remove(os.path.join("/", name))
        self.assertEqual(created, set(), "nothing may be written at the root")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)


class Ladder(CliTest):
    def test_audio_only_input_gives_one_audio_variant(self):
        out = self.tmp / "out"
        r = run(["--ladder", "720p:2000k,360p:600k", "--duration", "2", "--max-segments", "0", "--base-url", "",
                 MEDIA / "audio_only.mp3", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("audio only", r.stderr)
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["audio", "master.m3u8"])
        top = (out / "master.m3u8").read_text()
        inf = [l for l in top.splitlines() if l.startswith("#EXT-X-STREAM-INF:")]
        self.assertEqual(len(inf), 1, top)
        self.assertIn('CODECS="mp4a.40.2"', inf[0])
        self.assertNotIn("RESOLUTION", inf[0])
        self.assertIn("audio/video_list.m3u8", top.splitlines())
        media = Playlist(out / "audio" / "video_list.m3u8")
        self.assertIn("EXT-X-ENDLIST", media.tags)
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                "stream=codec_name,profile,channels",
                                "-of", "csv=p=0", out / "audio" / media.uris[0]], capture_output=True, text=True)
        # A mono input stays mono; listed again under its program.
        self.assertEqual(set(probe.stdout.split()), {"aac,LC,1"})

    def test_all_audio_renditions_are_cut_with_the_rungs(self):
        """--all-audio: both audio streams copied and both SubRip tracks as WebVTT beside the
        rungs, every track cut at the same times, every packet kept; with --dash the same
        files in one video set of both rungs, an audio set per language and a text set each."""
        source = MEDIA / "tracks.mkv"
        def probe(args, path):
            return subprocess.run(["ffprobe", "-v", "error", *args, "-of", "csv=p=0", path],
                                  capture_output=True, text=True, check=True).stdout.split()
        packets_in = [int(n) for n in probe(["-count_packets", "-select_streams", "a",
                                             "-show_entries", "stream=nb_read_packets"], source)]
        # fMP4 rungs keep MPEG-TS audio renditions, as the copy job's; with --dash they are fMP4 too.
        for fmt, extra in [("ts", []), ("fmp4", ["--segment-format", "fmp4"]),
                           ("dash", ["--segment-format", "fmp4", "--dash"])]:
            with self.subTest(format=fmt):
                out = self.tmp / fmt
                r = run(["--ladder", "240p:500k,120p:150k", "--preset", "ultrafast", "--all-audio", "--duration", "2",
                         "--max-segments", "0", "--base-url", "", "--index-name", "clip", *extra, source, out])
                self.assert_done(r)
                top = (out / "master.m3u8").read_text()
                media = re.findall(r"#EXT-X-MEDIA:TYPE=(\w+),GROUP-ID=\"(\w+)\",LANGUAGE=\"(\w+)\".*URI=\"([^\"]+)\"", top)
                self.assertEqual([m[:3] for m in media], [("AUDIO", "audio", "en"), ("AUDIO", "audio", "de"),
                                                          ("SUBTITLES", "subs", "en"), ("SUBTITLES", "subs", "fr")])
                inf = [l for l in top.splitlines() if l.startswith("#EXT-X-STREAM-INF:")]
                self.assertEqual(len(inf), 2, top)
                for line in inf:
                    self.assertIn('AUDIO="audio",SUBTITLES="subs"', line)
                    self.assertRegex(line, r'CODECS="avc1\.[0-9A-F]+,mp4a\.40\.2"')
                rungs = {name: Playlist(out / name / "clip.m3u8") for name in ["240p", "120p"]}
                tracks = {uri: Playlist(out / uri) for *_, uri in media}
                # Every playlist lists the same durations.
                def extinf(path):
                    return re.findall(r"#EXTINF:([\d.]+)", path.read_text())
                lists = {str(p): extinf(out / p) for p in ["240p/clip.m3u8", "120p/clip.m3u8", *tracks]}
                self.assertEqual(len(set(map(tuple, lists.values()))), 1, lists)
                self.assertEqual(len(lists["240p/clip.m3u8"]), 6)
                # Each audio segment starts at the first packet at or past its rung's cut.
                def start(folder, uri):
                    path = out / folder / uri
                    if uri.endswith(".m4s"):
                        joined = self.tmp / "joined.mp4"
                        joined.write_bytes((path.parent / (uri.rsplit("-", 1)[0] + "-init.mp4")).read_bytes()
                                           + path.read_bytes())
                        path = joined
                    return float(probe(["-show_entries", "stream=start_time"], path)[0])
                audio = [uri for kind, _, _, uri in media if kind == "AUDIO"]
                for k, video_uri in enumerate(rungs["240p"].uris):
                    cut = start("240p", video_uri)
                    self.assertAlmostEqual(start("120p", rungs["120p"].uris[k]), cut, delta=0.001)
                    for a in audio:
                        lead = start(".", tracks[a].uris[k]) - cut
                        if k > 0:
                            self.assertTrue(0 <= lead < 0.024, f"{a} segment {k + 1} starts {lead:.3f} s after the cut")
                # Copied, not encoded: every packet of each audio stream, in its own codec.
                for a, expected in zip(audio, packets_in):
                    concat = "concat:" + "|".join(str(out / u) for u in tracks[a].uris)
                    if fmt == "dash":
                        concat = "concat:" + "|".join(str(out / n) for n in
                                                      [a.replace(".m3u8", "-init.mp4"), *tracks[a].uris])
                    self.assertEqual(int(probe(["-count_packets", "-show_entries", "stream=nb_read_packets"],
                                               concat)[0]), expected, a)
                cues = "".join((out / u).read_text() for uri in media[2:] for u in tracks[uri[3]].uris)
                for text in ["one", "four", "un", "quatre"]:
                    self.assertIn(f"\n{text}\n", cues)
                if fmt == "dash":
                    mpd = (out / "clip.mpd").read_text()
                    attr = lambda tag, name: (re.findall(rf' {name}="(\w*)"', tag) or [""])[0]
                    sets = [(attr(t, "contentType"), attr(t, "lang")) for t in re.findall(r"<AdaptationSet [^>]*>", mpd)]
                    self.assertEqual(sets, [("video", ""), ("audio", "en"), ("audio", "de"), ("text", "en"),
                                            ("text", "fr")])
                    self.assertEqual(re.findall(r'<Representation id="(\w+)"[^>]* width=', mpd), ["240p", "120p"])
                    self.assertIn('initialization="clip.audio1-init.mp4"', mpd)

    def test_all_audio_cellular_rung_leaves_room_for_the_copied_audio(self):
        # tracks.mkv states no audio bit rate: 128 kbit/s is counted, so the rung of at
        # most 192 kbit/s gets 64 kbit/s of video, not all of it.
        out = self.tmp / "out"
        r = run(["--ladder", "auto", "--preset", "ultrafast", "--all-audio", "--duration", "2", "--max-segments", "0",
                 MEDIA / "tracks.mkv", out])
        self.assert_done(r)
        self.assertEqual(sorted(p.name for p in out.iterdir() if p.is_dir()), ["234p-145k", "234p-64k"])

    def test_unsupported_input_exits_3_and_leaves_no_folder(self):
        out = self.tmp / "made" / "out"
        r = run(["--ladder", "auto", MEDIA / "not_media.bin", out])
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("unsupported input", r.stderr)
        self.assertFalse((self.tmp / "made").exists())

    def test_progress_on_a_terminal(self):
        # One line rewritten in place: share done, frames per second, speed, time left.
        status, seen, _ = run_on_terminal(["--ladder", "240p:300k,120p:100k", MEDIA / "h264_aac.mp4",
                                           self.tmp / "out"])
        self.assertEqual(status, 0, seen)
        self.assertRegex(seen, rb"\rTranscoding: +100\.0%  \d+ fps  \d+\.\d\dx  00:00:00 left")


class OutputDirectory(CliTest):
    def test_created_and_named_by_its_last_component(self):
        (self.tmp / "cwd" / "here").mkdir(parents=True)
        # (OUTPUT_DIR as given, run from, where the files land, URL directory)
        cases = [
            ("a/b/hls", "cwd", "cwd/a/b/hls", "hls"),
            ("hls/", "cwd", "cwd/hls", "hls"),
            ("x/../hls2", "cwd", "cwd/hls2", "hls2"),
            (".", "cwd/here", "cwd/here", "here"),
            (str(self.tmp / "abs" / "deep"), "cwd", "abs/deep", "deep"),
            ("Vidéo Ω 01", "cwd", "cwd/Vidéo Ω 01", "Vidéo Ω 01"),
            ("[take,1]", "cwd", "cwd/[take,1]", "[take,1]"),
        ]
        for given, cwd, lands, url_dir in cases:
            with self.subTest(output_dir=given):
                r = run(["--server", "127.0.0.1", CLIP, given], cwd=self.tmp / cwd)
                self.assert_done(r)
                self.assert_complete_job(self.tmp / lands, url_dir=url_dir, server="127.0.0.1")
                shutil.rmtree(self.tmp / lands)
                (self.tmp / "cwd" / "here").mkdir(exist_ok=True)

    def test_existing_directory_keeps_other_files(self):
        out = self.tmp / "out"
        out.mkdir()
        (out / "keep.txt").write_text("mine")
        r = run(["--server", "127.0.0.1", CLIP, out])
        self.assert_done(r)
        (out / "keep.txt").unlink()
        self.assert_complete_job(out, server="127.0.0.1")

    def test_space_and_non_ascii_names(self):
        for url_dir, index in [("my dir", "video list"), ("Vidéo Ω 01", "клип ü 2"), ("日本 語", "名前")]:
            with self.subTest(dir=url_dir, index=index):
                out = self.tmp / url_dir
                r = run(["--server", "127.0.0.1", "--duration", "2", "--index-name", index, CLIP, out])
                self.assert_done(r)
                playlist = self.assert_complete_job(out, index=index, server="127.0.0.1")
                self.assertEqual(len(playlist.uris), 3)


class Tracks(CliTest):
    KEY = "00112233445566778899aabbccddeeff"

    def test_usage_errors(self):
        """Option rules and bad key files: exit 2, one line naming the cause, no job, no key shown."""
        files = {"short": b"0123456789abcde", "not_hex": b"zz" + self.KEY[2:].encode() + b"\n",
                 "raw_and_newline": bytes(range(16)) + b"\n", "good": self.KEY.encode() + b"\n"}
        for name, content in files.items():
            (self.tmp / name).write_bytes(content)
        key = lambda name: str(self.tmp / name)
        os.mkfifo(self.tmp / "fifo")  # opening it once waited for a writer for ever
        enc = ["--standard", "--encrypt"]
        cases = [
            (["--encrypt", "IN", "OUT"], "--standard"),
            (["--all-audio", "IN", "OUT"], "--standard"),
            # The ladder would write its variants in the clear.
            (["--ladder", "auto", "--encrypt", "IN", "OUT"], "--encrypt does not go with --ladder"),
            (["--live", "--ladder", "auto", "--all-audio", "IN", "OUT"], "--all-audio does not go with --live --ladder"),
            (["--standard", "--key-file", key("good"), "IN", "OUT"], "--encrypt"),
            (["--standard", "--key-rotation", "2", "IN", "OUT"], "--encrypt"),
            (enc + ["--key-rotation", "0", "IN", "OUT"], "'0'"),
            (enc + ["--key-file", key("short"), "IN", "OUT"], key("short")),
            (enc + ["--key-file", key("not_hex"), "IN", "OUT"], key("not_hex")),
            (enc + ["--key-file", key("raw_and_newline"), "IN", "OUT"], key("raw_and_newline")),
            (enc + ["--key-file", key("missing"), "IN", "OUT"], key("missing")),
            (enc + ["--key-file", str(self.tmp), "IN", "OUT"], "regular file"),
            (enc + ["--key-file", key("fifo"), "IN", "OUT"], f"the key file '{key('fifo')}' is not a regular file"),
            (enc + ["--key-url", 'https://k/"x"', "IN", "OUT"], "--key-url"),
            (enc + ["--key-url", "https://k/one", "--key-rotation", "2", "IN", "OUT"], "--key-url"),
            (enc + ["--single-file", "IN", "OUT"], "--single-file"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                out = self.tmp / "out"
                r = run(self.argv(args, out))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(named, r.stderr.splitlines()[0])
                self.assertNotIn("zz112233", r.stderr)
                self.assertFalse(out.exists(), "a usage error must not start a job")

    def test_encrypted_job_uses_the_given_key_and_prints_it_nowhere(self):
        (self.tmp / "k").write_text(self.KEY.upper() + "\n")
        out = self.tmp / "out"
        r = run(["--server", "127.0.0.1", "--duration", "2", "--standard", "--encrypt", "--key-file",
                 self.tmp / "k", CLIP, out])
        self.assert_done(r)
        self.assertEqual((out / "video_list-1.key").read_bytes(), bytes.fromhex(self.KEY))
        self.assertEqual((out / "video_list-1.key").stat().st_mode & 0o777, 0o600)
        for text in (r.stdout, r.stderr):
            self.assertNotIn(self.KEY, text.lower())
        playlist = (out / "video_list.m3u8").read_text()
        self.assertEqual(playlist.count('#EXT-X-KEY:METHOD=AES-128,URI="video_list-1.key",IV=0x'),
                         len(Playlist(out / "video_list.m3u8").uris))


if __name__ == "__main__":
    unittest.main()
