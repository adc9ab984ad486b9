// Encryption and extra tracks with real clients: cuts INPUT into a fresh directory,
// serves it on 127.0.0.1 and checks it.
//
// --mode encrypt (cut with --standard --encrypt --key-rotation 2 --duration 2):
//   playlist  an #EXT-X-KEY (AES-128, explicit IV) before every segment, a new key
//             every 2 segments, one key file of 16 bytes and mode 0600 per key; an
//             EXT-X-MAP before the first key;
//   sealed    no segment on disk is readable on its own (fMP4: not even after its
//             init segment, which is plain);
//   ffmpeg, hlsjs, shaka, videojs  play the multivariant playlist to the end;
//   wrong key with every key file replaced by other bytes, ffmpeg, hls.js and Shaka
//             Player all fail.
// --mode tracks (cut with --standard --all-audio --duration 2; INPUT is tracks.mkv):
//   stderr    the PGS stream is left out with one line;
//   playlist  2 AUDIO renditions (en stereo, de mono) and 2 SUBTITLES renditions
//             (en, fr; ISO 639-2 in the input), the variant naming both groups;
//   ffmpeg    reads the multivariant playlist with nothing on standard error;
//   audio     every audio rendition's packets run on without a gap across its segments;
//   hlsjs, shaka  list the same audio and subtitle tracks, switch the audio track
//             mid-play and play on to the end without a stall (but hls.js waiting for
//             the new track's first segment), and show the cues of one subtitle track
//             (hls.js English, Shaka French) at their times (±0.1 s);
//   videojs   video.js plays the multivariant playlist to the end.
//
//   node tracks.mjs --cli BIN --input FILE --work DIR --mode encrypt|tracks
//                   [--segment-format ts|fmp4] [--checks LIST]
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, ffmpegFaults, HLSJS_SCRIPT, hlsJsFaults, hlsJsSummary, parsePlaylist, playWithHlsJs,
  playWithShaka, requireModule, run, SHAKA_SCRIPT, shakaFaults, shakaSummary, startServer, stopServer,
  finishRun, runMain, VIDEOJS_SCRIPT, playWithVideoJs, videoJsFaults, videoJsSummary,
} from './lib.mjs';

const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' },
    input: { type: 'string' },
    work: { type: 'string' },
    mode: { type: 'string' },
    'segment-format': { type: 'string', default: 'ts' },
    checks: { type: 'string' },
  },
});
for (const name of ['cli', 'input', 'work', 'mode'])
  if (!opt[name]) fail(`--${name} is required`);
if (!['encrypt', 'tracks'].includes(opt.mode)) fail(`--mode must be encrypt or tracks, not '${opt.mode}'`);
requireModule(HLSJS_SCRIPT);
requireModule(SHAKA_SCRIPT);
requireModule(VIDEOJS_SCRIPT);
const ALL_CHECKS = opt.mode === 'encrypt' ? ['playlist', 'sealed', 'ffmpeg', 'hlsjs', 'shaka', 'videojs', 'wrongkey']
  : ['stderr', 'playlist', 'ffmpeg', 'hlsjs', 'shaka', 'videojs'];
const checks = new Set((opt.checks ?? ALL_CHECKS.join(',')).split(','));
for (const c of checks) if (!ALL_CHECKS.includes(c)) fail(`unknown check '${c}' (known: ${ALL_CHECKS.join(', ')})`);

const INDEX = 'video_list';
const DURATION = 2;
// The cues of tracks_en.srt and tracks_fr.srt (tests/media/make_media.sh).
const CUES = {
  eng: [[0.5, 1.5, 'one'], [2.5, 3.5, 'two'], [4.2, 6.8, 'three'], [9.0, 9.9, 'four']],
  fra: [[1.0, 2.0, 'un'], [3.0, 4.5, 'deux'], [7.0, 8.0, 'trois'], [10.0, 11.0, 'quatre']],
};

// The attributes of a tag's value: KEY=VALUE or KEY="VALUE", comma separated.
function attributes(value) {
  const out = {};
  for (const m of value.matchAll(/([A-Z0-9-]+)=("[^"]*"|[^,]*)/g)) out[m[1]] = m[2].replace(/^"|"$/g, '');
  return out;
}

function tagLines(text, name) {
  return text.split(/\r?\n/).filter((l) => l.startsWith(name + ':')).map((l) => attributes(l.slice(name.length + 1)));
}

// The media playlist of the (single) variant of a multivariant playlist.
function variantUri(multivariant) {
  const lines = multivariant.split(/\r?\n/);
  const at = lines.findIndex((l) => l.startsWith('#EXT-X-STREAM-INF:'));
  return at < 0 ? null : lines[at + 1];
}

async function cut(outDir, port, extra) {
  fs.mkdirSync(outDir, { recursive: true });
  const cmd = [opt.cli, '--server', '127.0.0.1', '--port', String(port), '--standard', '--max-segments', '0',
    '--duration', String(DURATION), ...(opt['segment-format'] !== 'ts' ? ['--segment-format', opt['segment-format']] : []),
    ...extra, '--index-name', INDEX, path.resolve(opt.input), outDir];
  console.log(cmd.map((a) => (/^[\w./:=-]+$/.test(a) ? a : `'${a}'`)).join(' '));
  const r = await run(cmd[0], cmd.slice(1));
  if (r.code !== 0) fail(`velomar-cli exit ${r.code}\n${r.stdout}${r.stderr}`);
  if (r.stderr.trim()) console.log(`stderr: ${r.stderr.trim()}`);
  return r;
}

// The playlist to open, as the command's closing line names it in the output folder.
function playlistUrl(r, origin) {
  const named = r.stderr.match(/^velomar-cli: done: open .*\/([^/\n]+)$/m);
  if (!named) fail(`no closing line naming the playlist to open:\n${r.stderr}`);
  return `${origin}/hls/${encodeURIComponent(named[1])}`;
}

function encryptionPlaylistFaults(mediaText, outDir) {
  const faults = [];
  const lines = mediaText.split(/\r?\n/);
  const keyOf = [];
  let key = null;
  for (const line of lines) {
    if (line.startsWith('#EXT-X-KEY:')) {
      key = attributes(line.slice(11));
      if (key.METHOD !== 'AES-128') faults.push(`METHOD ${key.METHOD}`);
      if (!/^0x[0-9a-f]{32}$/i.test(key.IV ?? '')) faults.push(`IV '${key.IV}' is not 128 bits in hex`);
    } else if (line && !line.startsWith('#')) {
      if (!key) faults.push(`segment ${line} has no key`);
      keyOf.push(key);
      key = null; // every segment carries its own IV, so its own tag
    }
  }
  // A key applies to a map that follows it: the init segment must come before the first key.
  const firstKey = lines.findIndex((l) => l.startsWith('#EXT-X-KEY:'));
  const map = lines.findIndex((l) => l.startsWith('#EXT-X-MAP:'));
  if (map > firstKey) faults.push('EXT-X-MAP after the first EXT-X-KEY: the init segment would be decrypted');
  const uris = keyOf.map((k) => k?.URI);
  const expected = keyOf.map((_, i) => `${INDEX}-${Math.floor(i / 2) + 1}.key`);
  if (uris.join() !== expected.join()) faults.push(`key URIs ${uris.join(' ')}, expected ${expected.join(' ')}`);
  if (new Set(keyOf.map((k) => k?.IV)).size !== keyOf.length) faults.push('an IV repeats');
  const keyFiles = fs.readdirSync(outDir).filter((n) => n.endsWith('.key')).sort();
  if (keyFiles.join() !== [...new Set(expected)].sort().join()) faults.push(`key files ${keyFiles.join(' ')}`);
  for (const name of keyFiles) {
    const st = fs.statSync(path.join(outDir, name));
    if ((st.mode & 0o777) !== 0o600) faults.push(`${name}: mode ${(st.mode & 0o777).toString(8)}, not 600`);
    if (st.size !== 16) faults.push(`${name}: ${st.size} bytes`);
  }
  return { faults, segments: keyOf.length };
}

// No segment file gives media to ffprobe on its own (for fMP4, not even with its init
// segment before it), while an fMP4 init segment is plain: ffprobe reads its streams.
async function sealedFaults(outDir, segments, initUri) {
  const faults = [];
  // Playlist URIs may be absolute: the file is the last part of the path.
  const fileOf = (uri) => path.join(outDir, decodeURIComponent(new URL(uri, 'http://h/').pathname.split('/').at(-1)));
  const init = initUri ? fileOf(initUri) : null;
  if (init) {
    const r = await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', init]);
    if (r.code !== 0 || !/h264/.test(r.stdout)) faults.push(`${initUri}: ffprobe cannot read it (${r.stderr.trim()})`);
  }
  for (const seg of segments) {
    let file = fileOf(seg.uri);
    if (!fs.existsSync(file)) {
      faults.push(`${seg.uri}: no such file ${file}`);
      continue;
    }
    if (init) {
      const joined = path.join(outDir, `joined-${path.basename(file)}`);
      fs.writeFileSync(joined, Buffer.concat([fs.readFileSync(init), fs.readFileSync(file)]));
      file = joined;
    }
    // Probed as the container it claims to be: left to guess, ffprobe now and then takes
    // random bytes for another format with a packet.
    const r = await run('ffprobe', ['-v', 'error', '-f', init ? 'mp4' : 'mpegts', '-count_packets', '-show_entries',
      'stream=codec_type,nb_read_packets', '-of', 'csv=p=0', file]);
    const packets = r.stdout.split('\n').map((l) => l.split(','))
      .filter(([type]) => type === 'video' || type === 'audio').reduce((a, [, n]) => a + (Number(n) || 0), 0);
    if (init) fs.rmSync(file);
    if (r.code === 0 && packets > 0) faults.push(`${seg.uri}: ffprobe reads ${packets} packets from it alone`);
  }
  return faults;
}

async function encryptMode(work, origin, port, check) {
  const outDir = path.join(work, 'hls');
  const r = await cut(outDir, port, ['--encrypt', '--key-rotation', '2']);
  const url = playlistUrl(r, origin);
  const top = await (await fetch(url)).text();
  const mediaUrl = new URL(variantUri(top) ?? url, url).href;
  const mediaText = fs.readFileSync(path.join(outDir, decodeURIComponent(new URL(mediaUrl).pathname.split('/').at(-1))), 'utf8');
  const { segments } = parsePlaylist(mediaText, mediaUrl);
  const map = tagLines(mediaText, '#EXT-X-MAP')[0];
  console.log(`playlist: ${segments.length} segments`);
  const expectedEnd = await durationOf(opt.input);
  // Secrets on the terminal: the command prints no key.
  const keys = fs.readdirSync(outDir).filter((n) => n.endsWith('.key'))
    .map((n) => fs.readFileSync(path.join(outDir, n)).toString('hex'));
  const printed = keys.filter((k) => (r.stdout + r.stderr).toLowerCase().includes(k));

  if (checks.has('playlist')) {
    const { faults } = encryptionPlaylistFaults(mediaText, outDir);
    if (segments.length < 5) faults.push(`only ${segments.length} segments; the test needs at least 3 keys`);
    if (printed.length) faults.push('a key was printed');
    check('keys: a tag per segment, rotation every 2, key files 16 bytes mode 0600', faults);
  }
  if (checks.has('sealed')) check('no segment is readable alone', await sealedFaults(outDir, segments, map?.URI));
  if (checks.has('ffmpeg')) check('ffmpeg reads the playlist', await ffmpegFaults(url));
  if (checks.has('hlsjs')) {
    const played = await playWithHlsJs(origin, url);
    check('hls.js plays to the end', hlsJsFaults(played, expectedEnd), hlsJsSummary(played));
  }
  if (checks.has('shaka')) {
    const played = await playWithShaka(origin, url);
    check('Shaka Player plays to the end', shakaFaults(played, expectedEnd), shakaSummary(played));
  }
  if (checks.has('videojs')) {
    const played = await playWithVideoJs(origin, url);
    check('video.js plays to the end', videoJsFaults(played, expectedEnd), videoJsSummary(played));
  }
  if (checks.has('wrongkey')) {
    for (const name of fs.readdirSync(outDir).filter((n) => n.endsWith('.key')))
      fs.writeFileSync(path.join(outDir, name), crypto.randomBytes(16));
    const ff = await ffmpegFaults(url);
    const hj = await playWithHlsJs(origin, url, { limitMs: 30_000 });
    const sk = await playWithShaka(origin, url, { limitMs: 30_000 });
    const missed = [
      ...(ff.length ? [] : ['ffmpeg read it without a complaint']),
      ...(hlsJsFaults(hj, expectedEnd).length ? [] : ['hls.js played it']),
      ...(shakaFaults(sk, expectedEnd).length ? [] : ['Shaka Player played it']),
    ];
    check('with the wrong key, ffmpeg, hls.js and Shaka fail', missed,
      `(ffmpeg: ${ff[0] ?? 'nothing'}; hls.js ${hj.how}; Shaka ${sk.how})`);
  }
}

function renditionFaults(top) {
  const faults = [];
  const media = tagLines(top, '#EXT-X-MEDIA');
  const audio = media.filter((m) => m.TYPE === 'AUDIO');
  const subs = media.filter((m) => m.TYPE === 'SUBTITLES');
  const got = (list, keys) => list.map((m) => keys.map((k) => m[k] ?? '-').join('/')).join(' ');
  const wantAudio = 'en/2/YES de/1/NO';
  if (got(audio, ['LANGUAGE', 'CHANNELS', 'DEFAULT']) !== wantAudio)
    faults.push(`AUDIO renditions ${got(audio, ['LANGUAGE', 'CHANNELS', 'DEFAULT'])}, expected ${wantAudio}`);
  if (got(subs, ['LANGUAGE']) !== 'en fr') faults.push(`SUBTITLES renditions ${got(subs, ['LANGUAGE'])}, expected en fr`);
  for (const m of media)
    for (const k of ['GROUP-ID', 'NAME', 'DEFAULT', 'AUTOSELECT', 'URI'])
      if (!m[k]) faults.push(`${m.TYPE} ${m.LANGUAGE}: no ${k}`);
  const variants = tagLines(top, '#EXT-X-STREAM-INF');
  if (!variants.length) faults.push('no variant');
  for (const v of variants) {
    if (!audio.length || v.AUDIO !== audio[0]['GROUP-ID']) faults.push(`variant AUDIO="${v.AUDIO}"`);
    if (!subs.length || v.SUBTITLES !== subs[0]['GROUP-ID']) faults.push(`variant SUBTITLES="${v.SUBTITLES}"`);
  }
  return faults;
}

// Cues are shown where the input has them, within a video frame (25 fps): timed from
// the first picture, as the input times them. Players start their timeline where they
// like (Shaka at the first decode time, 80 ms before the first picture here with its
// B-frames), and the picture moves with it.
const CUE_SLACK = 0.04;

// Shaka and hls.js name languages their own way ("en" for "eng").
const sameLanguage = (a, b) => (a ?? '').slice(0, 2) === (b ?? '').slice(0, 2);

function trackFaults(r, lang) {
  const faults = [];
  const langs = (list) => list.map((t) => t.lang).join(' ');
  if (r.audio.length !== 2 || !sameLanguage(r.audio[0].lang, 'eng') || !sameLanguage(r.audio[1].lang, 'deu'))
    faults.push(`audio tracks: ${langs(r.audio)}`);
  if (r.text.length !== 2 || !sameLanguage(r.text[0].lang, 'eng') || !sameLanguage(r.text[1].lang, 'fra'))
    faults.push(`subtitle tracks: ${langs(r.text)}`);
  if (!r.switched) faults.push('the audio track was never switched');
  const shown = r.cues.filter((c) => sameLanguage(c.lang, lang) || r.cues.every((x) => !x.lang));
  // In the input, each cue comes its SubRip time after the first picture (ffmpeg moved both
  // alike when it made the file).
  const picture = r.firstBuffered ?? 0;
  for (const [srtStart, srtEnd, text] of CUES[lang]) {
    const [start, end] = [srtStart + picture, srtEnd + picture];
    const cue = shown.find((c) => c.text.trim() === text);
    if (!cue) faults.push(`cue '${text}' (${start}-${end} s) not shown`);
    else if (Math.abs(cue.start - start) > CUE_SLACK || Math.abs(cue.end - end) > CUE_SLACK)
      faults.push(`cue '${text}' at ${cue.start.toFixed(3)}-${cue.end.toFixed(3)} s, expected ${start.toFixed(3)}-${end.toFixed(3)} s (the first picture at ${picture.toFixed(3)} s)`);
  }
  return faults;
}

// Where an audio rendition's media does not run on: each gap over a millisecond between
// one packet's end and the next packet, over its segment files in order (each after its
// map, if it has one).
async function audioGaps(outDir, uri, work) {
  const list = parsePlaylist(fs.readFileSync(path.join(outDir, path.basename(new URL(uri, 'http://x/').pathname)), 'utf8'));
  const map = list.map ? fs.readFileSync(path.join(outDir, path.basename(list.map.uri))) : null;
  const packets = [];
  for (const [i, s] of list.segments.entries()) {
    let file = path.join(outDir, path.basename(s.uri));
    if (map) {
      file = path.join(work, `audio-probe-${i}.mp4`);
      fs.writeFileSync(file, Buffer.concat([map, fs.readFileSync(path.join(outDir, path.basename(s.uri)))]));
    }
    const r = await run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
      'packet=pts_time,duration_time', '-of', 'csv=p=0', file]);
    if (r.code !== 0) return [`${s.uri}: ffprobe exit ${r.code}: ${r.stderr.trim()}`];
    // Packets with side data end their line with a comma and are followed by an empty one.
    for (const line of r.stdout.split('\n').filter(Boolean)) {
      const [pts, duration] = line.split(',');
      packets.push({ pts: Number(pts), end: Number(pts) + Number(duration), segment: i + 1 });
    }
  }
  const gaps = [];
  for (let i = 1; i < packets.length; i++)
    if (Number.isFinite(packets[i - 1].end) && Math.abs(packets[i].pts - packets[i - 1].end) > 0.001)
      gaps.push(`segment ${packets[i].segment}: ${packets[i - 1].end.toFixed(3)} s to ${packets[i].pts.toFixed(3)} s`);
  return packets.length > 1 ? gaps : [`${packets.length} audio packets`];
}

async function tracksMode(work, origin, port, check) {
  const outDir = path.join(work, 'hls');
  const r = await cut(outDir, port, ['--all-audio']);
  const url = playlistUrl(r, origin);
  if (!url.endsWith('/master.m3u8')) fail(`the multivariant playlist is not the one named to open: ${url}`);
  const top = await (await fetch(url)).text();
  const expectedEnd = await durationOf(opt.input);
  if (checks.has('stderr')) {
    const lines = r.stderr.split('\n').filter((l) => /subtitle stream 5/.test(l));
    check('the PGS stream is left out with one line', lines.length === 1 && /hdmv_pgs_subtitle/.test(lines[0]) ? []
      : [`stderr: ${r.stderr.trim() || '(nothing)'}`]);
  }
  if (checks.has('playlist')) check('2 AUDIO and 2 SUBTITLES renditions, named by the variant', renditionFaults(top));
  // ffmpeg 5.1's HLS reader takes no subtitle renditions and says so, once for each.
  if (checks.has('ffmpeg'))
    check('ffmpeg reads the playlist', (await ffmpegFaults(url)).filter((f) => !/Can't support the subtitle\(uri: /.test(f)));
  // Every audio rendition runs on without a gap, so the track switched to has media
  // wherever the player asks (judged on the files: no player's timing in it).
  const audioUris = tagLines(top, '#EXT-X-MEDIA').filter((m) => m.TYPE === 'AUDIO').map((m) => m.URI);
  const gaps = [];
  for (const uri of audioUris)
    gaps.push(...(await audioGaps(outDir, uri, work)).map((g) => `${uri}: ${g}`));
  check('every audio rendition runs on from segment to segment', gaps, `(${audioUris.length} renditions)`);
  // A slow rate, so that a stall is the switch's fault, not the rate's.
  const options = { rate: 2, tracks: { switchAt: 5 } };
  if (checks.has('hlsjs')) {
    const played = await playWithHlsJs(origin, url, { ...options, tracks: { ...options.tracks, textIndex: 0 } });
    // The switch empties the audio buffer, and the new track's segments are fetched and
    // transmuxed again: a loaded machine may do that slower than playback, and the player
    // waits with nothing buffered from the playhead on ("starved"). Once the segment is
    // in, hls.js may nudge the playhead over the seam between the old track's media it
    // kept and the new one's. With every rendition's audio shown whole on the files
    // (above), such a stall and its nudges are the machine's and the player's; any other
    // stall after the switch, or a nudge without a starved stall before it, is a fault.
    const afterSwitch = played.switched ? played.errors.filter((e) => e.at >= played.switched.at) : [];
    const starvedAt = afterSwitch.find((e) => e.details === 'bufferStalledError' && e.starved)?.at;
    const excused = new Set(gaps.length || starvedAt === undefined ? []
      : afterSwitch.filter((e) => e.details === 'bufferNudgeOnStall' && !e.fatal && e.at >= starvedAt));
    const faults = [...hlsJsFaults({ ...played, errors: played.errors.filter((e) => !excused.has(e)) }, expectedEnd),
      ...trackFaults(played, 'eng')];
    if (played.switched && played.switched.done !== played.switched.to) faults.push('hls.js did not report the audio switch');
    for (const e of afterSwitch.filter((e) => e.details === 'bufferStalledError'))
      if (!e.starved || gaps.length) faults.push(`stall after the switch: ${e.reason}`);
    check('hls.js: tracks listed, audio switched mid-play, English cues on time', faults,
      `${hlsJsSummary(played)} switched at ${played.switched?.at?.toFixed(2)} s`
      + (excused.size ? `; nudged over the seam after waiting for the new track: ${[...excused].map((e) => e.reason).join(', ')}` : ''));
  }
  if (checks.has('shaka')) {
    const played = await playWithShaka(origin, url, { ...options, tracks: { ...options.tracks, textIndex: 1 } });
    const faults = [...shakaFaults(played, expectedEnd), ...trackFaults(played, 'fra')];
    if (played.switched && !sameLanguage(played.audioNow, played.switched.to)) faults.push(`Shaka plays ${played.audioNow} after the switch`);
    check('Shaka: tracks listed, audio switched mid-play, French cues on time', faults,
      `${shakaSummary(played)} switched at ${played.switched?.at?.toFixed(2)} s`);
  }
  if (checks.has('videojs')) {
    const played = await playWithVideoJs(origin, url);
    check('video.js plays to the end', videoJsFaults(played, expectedEnd), videoJsSummary(played));
  }
}

async function main() {
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const { server, log, port } = await startServer(work);
  const origin = `http://127.0.0.1:${port}`;
  const check = checker();
  try {
    if (opt.mode === 'encrypt') await encryptMode(work, origin, port, check);
    else await tracksMode(work, origin, port, check);
  } finally {
    await stopServer(server);
  }
  return finishRun(check, log, work);
}

await runMain(main);
