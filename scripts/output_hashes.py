#!/usr/bin/env python3
"""Hashes every file velomar-cli writes for each test medium under each option set, so
that two builds can be compared folder by folder.

    scripts/output_hashes.py CLI MEDIA_DIR WORK_DIR > hashes.txt
    scripts/output_hashes.py --compare before.txt after.txt

Each line is "SET MEDIUM FILE SHA256" (or "SET MEDIUM exit N"). Encrypted segments are
hashed decrypted and their random IVs and keys left out, so that runs compare. The
ladder's rungs are small enough for one x264 thread each on two cores, which keeps
their encoding the same from run to run (with more threads it is not).
"""
import hashlib
import pathlib
import re
import subprocess
import sys

KEY_HEX = "00112233445566778899aabbccddeeff"
LADDER_MEDIA = ["h264_aac.mp4", "h264_only.mp4", "aac_only.mp4", "two_audio_sub.mkv"]
SETS = {
    "default": [],
    "standard": ["--standard"],
    "fmp4": ["--standard", "--segment-format", "fmp4"],
    "single-file": ["--standard", "--single-file"],
    "single-file-fmp4": ["--standard", "--single-file", "--segment-format", "fmp4"],
    "all-audio": ["--standard", "--all-audio"],
    "all-audio-fmp4": ["--standard", "--all-audio", "--segment-format", "fmp4"],
    "encrypt": ["--standard", "--encrypt", "--key-file", "KEY", "--key-rotation", "2"],
    "dash": ["--standard", "--segment-format", "fmp4", "--dash", "--max-segments", "0"],
    "window": ["--standard", "--duration", "2", "--max-segments", "3"],
    "ladder": ["--ladder", "240p:300k,180p:150k", "--duration", "2"],
    "ladder-fmp4": ["--ladder", "240p:300k,180p:150k", "--duration", "2", "--standard", "--segment-format", "fmp4"],
    "ladder-dash": ["--ladder", "240p:300k,180p:150k", "--duration", "2", "--standard", "--segment-format", "fmp4",
                    "--dash", "--max-segments", "0"],
    "ladder-window": ["--ladder", "240p:300k,180p:150k", "--duration", "2", "--max-segments", "2"],
}
COMMON = ["--server", "127.0.0.1", "--port", "8080"]
IV = re.compile(r",IV=0x[0-9A-Fa-f]{32}")


def decrypt(data, key_hex, iv_hex):
    r = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", key_hex, "-iv", iv_hex],
                       input=data, capture_output=True)
    return r.stdout if r.returncode == 0 else b"undecryptable"


def segment_keys(folder):
    """Segment file -> (key, IV) in hex, from the media playlists and the key files."""
    keys = {}
    for pl in folder.rglob("*.m3u8"):
        key = None
        for line in pl.read_text(errors="replace").splitlines():
            if line.startswith("#EXT-X-KEY"):
                iv = re.search(r"IV=0x([0-9A-Fa-f]{32})", line)
                uri = re.search(r'URI="([^"]*)"', line)
                key_file = pl.parent / uri.group(1).rsplit("/", 1)[-1] if uri else None
                key = (key_file.read_bytes().hex(), iv.group(1)) if iv and key_file and key_file.is_file() else None
            elif line and not line.startswith("#") and key:
                keys[pl.parent / line.rsplit("/", 1)[-1]] = key
    return keys


def hash_folder(folder, encrypted):
    keys = segment_keys(folder) if encrypted else {}
    for f in sorted(p for p in folder.rglob("*") if p.is_file()):
        data = f.read_bytes()
        if encrypted and f.suffix == ".m3u8":
            data = IV.sub(",IV=*", data.decode()).encode()
        elif encrypted and f in keys:
            data = decrypt(data, *keys[f])
        elif encrypted and f.suffix == ".key":
            data = b"key"  # random but the given first one
        yield f.relative_to(folder), hashlib.sha256(data).hexdigest()


def run_all(cli, media_dir, work):
    work.mkdir(parents=True, exist_ok=True)
    key = work / "key.hex"
    key.write_text(KEY_HEX + "\n")
    media = sorted(p for p in media_dir.iterdir() if p.suffix in {".mp4", ".mkv", ".flv", ".mov", ".ts", ".avi",
                                                                 ".wmv", ".mp3"})
    for name, opts in SETS.items():
        opts = [str(key) if o == "KEY" else o for o in opts]
        for m in media:
            if name.startswith("ladder") and m.name not in LADDER_MEDIA:
                continue
            out = work / name / m.stem
            subprocess.run(["rm", "-rf", str(out)])
            r = subprocess.run([cli, *COMMON, *opts, str(m), str(out)], capture_output=True)
            print(f"{name} {m.name} exit {r.returncode}")
            if out.is_dir():
                for rel, h in hash_folder(out, name == "encrypt"):
                    print(f"{name} {m.name} {rel} {h}")
            sys.stdout.flush()


def compare(before, after):
    def load(path):
        sets = {}
        for line in pathlib.Path(path).read_text().splitlines():
            s, rest = line.split(" ", 1)
            sets.setdefault(s, set()).add(rest)
        return sets
    a, b = load(before), load(after)
    same = True
    for s in sorted(set(a) | set(b)):
        diff = a.get(s, set()) ^ b.get(s, set())
        print(f"{s}: {'identical' if not diff else 'DIFFERENT'} ({len(b.get(s, ()))} lines)")
        for line in sorted(diff)[:20]:
            print(f"   {'-' if line in a.get(s, ()) else '+'} {line}")
        same = same and not diff
    return 0 if same else 1


if __name__ == "__main__":
    if sys.argv[1] == "--compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    run_all(sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
