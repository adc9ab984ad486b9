#!/usr/bin/env python3
"""What velomar-cli --serve says, on 127.0.0.1: the playlist to open at the address the
server is bound to, and a warning when a served folder's playlists point elsewhere.

Environment: VELOMAR_CLI (the binary), VELOMAR_MEDIA_DIR (generated test media).
"""
import os
import select
import signal
import subprocess
import time
import unittest

from cli_serve_test import CLI, CLIP, ServeTest, free_port


class Messages(ServeTest):
    def said(self, *args, until, after=1.0, limit=60):
        """Runs velomar-cli, collects standard error until a line holds `until` and `after`
        seconds more, then ends it with SIGTERM; returns what it said."""
        proc = self.start(*args)
        fd = proc.stderr.fileno()
        os.set_blocking(fd, False)
        text, deadline, seen_at = "", time.monotonic() + limit, None
        while time.monotonic() < deadline and (seen_at is None or time.monotonic() < seen_at + after):
            if select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                text += chunk.decode()
            if seen_at is None and until in text:
                seen_at = time.monotonic()
        self.assertIsNotNone(seen_at, f"never said {until!r}: {text}")
        code, _ = self.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, text)
        return text

    def folder(self, name, playlists):
        """A served folder under the test's own folder, from {relative path: text}."""
        root = self.tmp / name
        for path, text in playlists.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        return root

    def test_a_served_folder_names_its_entry_and_warns_of_urls_elsewhere(self):
        port = free_port()
        here = f"http://127.0.0.1:{port}"
        media = lambda prefix: f"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n{prefix}seg-1.ts\n#EXT-X-ENDLIST\n"
        ladder = lambda prefix: {
            "master.m3u8": "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nv/video_list.m3u8\n",
            "v/video_list.m3u8": media(prefix),
            "v/video_list-iframes.m3u8": "#EXTM3U\n#EXT-X-I-FRAMES-ONLY\n",
        }
        # (folder, its playlists, the playlist to open, the warning's playlist and origin or None)
        cases = [
            ("relative", ladder(""), "master.m3u8", None),
            ("same", ladder(f"{here}/same/v/"), "master.m3u8", None),
            ("port80", ladder("http://127.0.0.1/port80/v/"), "master.m3u8", ("v/video_list.m3u8", "http://127.0.0.1:80")),
            ("host", ladder(f"http://10.11.12.13:{port}/host/v/"), "master.m3u8",
             ("v/video_list.m3u8", f"http://10.11.12.13:{port}")),
            ("https", ladder(f"https://127.0.0.1:{port}/https/v/"), "master.m3u8",
             ("v/video_list.m3u8", f"https://127.0.0.1:{port}")),
            ("key", {"video_list.m3u8": '#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI="http://127.0.0.1:9/k.key"\n'
                                        + media("")}, "video_list.m3u8", ("video_list.m3u8", "http://127.0.0.1:9")),
            ("classic", {"video_list.m3u8": media(f"{here}/classic/")}, "video_list.m3u8", None),
            ("named", {"clip.m3u8": media("")}, "clip.m3u8", None),
            ("empty", {}, "video_list.m3u8", None),
        ]
        for name, playlists, entry, warning in cases:
            with self.subTest(folder=name):
                root = self.folder(name, playlists)
                root.mkdir(exist_ok=True)
                text = self.said("--serve", "--listen", "127.0.0.1", "--port", port, root, until="playlist:")
                self.assertIn(f"velomar-cli: playlist: {here}/{name}/{entry}\n", text)
                warnings = [line for line in text.splitlines() if "warning" in line]
                if warning is None:
                    self.assertEqual(warnings, [])
                else:
                    self.assertEqual(len(warnings), 1, text)
                    self.assertTrue(warnings[0].startswith(f"velomar-cli: warning: {warning[0]} points at {warning[1]}, "
                                                           f"which is not this server ({here})"), warnings[0])

    def test_a_job_names_the_playlist_at_the_bound_address(self):
        # The playlist's URLs name another host; the server listens on 127.0.0.1 only.
        for extra, entry in [([], "video_list.m3u8"), (["--standard"], "master.m3u8")]:
            with self.subTest(extra=extra):
                port = free_port()
                out = self.tmp / "site" / "hls"
                text = self.said("--serve", "--listen", "127.0.0.1", "--server", "10.11.12.13", "--port", port,
                                 "--duration", "2", *extra, CLIP, out, until="(serving until Ctrl-C)\n", after=0)
                url = f"http://127.0.0.1:{port}/hls/{entry}"
                self.assertIn(f"velomar-cli: playlist: {url}\n", text)
                self.assertTrue(text.endswith(f"velomar-cli: done: open {url} (serving until Ctrl-C)\n"), text)
                self.assertNotIn("10.11.12.13", text)


if __name__ == "__main__":
    unittest.main()
