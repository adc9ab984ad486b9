// End to end with real clients: cuts INPUT into a fresh directory, serves it on
// 127.0.0.1 and runs the chosen checks over it:
//   ffmpeg    reads the whole playlist with nothing on standard error,
//   counts    ffprobe counts as many video frames and audio packets through the
//             playlist as in the input,
//   hlsjs     hls.js in headless Chromium plays it to the end with no error event,
//   shaka     Shaka Player in headless Chromium plays it to the end with no error,
//             hole in the buffered media, gap jumped or stall,
//   segments  every segment's first video packet is a key frame, each segment decodes
//             alone with nothing on standard error, and none holds a key frame
//             --duration or more past its start (the cut belonged there),
//   playlist  the standards-mode playlist: CR LF, the lowest version for its tags (3;
//             4 with byte ranges; 6 with EXT-X-MAP), VOD, independent segments,
//             end tag, three-decimal EXTINF summing to the input's video span within a
//             frame, each EXTINF within the target, every segment but the last at
//             least --duration long; byte ranges back to back from the init segment's end,
//   breaks    EXT-X-DISCONTINUITY on exactly the segments --breaks lists,
//   datetimes (--realtime) EXT-X-PROGRAM-DATE-TIME on every segment, each the one
//             before plus that one's EXTINF (±0.1 s).
// Segment checks read a segment as a player does: its byte range, after the init segment.
//
//   node e2e.mjs --cli BIN --input FILE --work DIR [--dir NAME] [--index-name NAME]
//                [--duration N] [--standard] [--cutter velomar|ffmpeg] [--checks LIST]
//                [--damage truncate|delete] [--expect-fault]
//                [--format ts|fmp4] [--single-file] [--realtime] [--breaks N,N...]
//                [--length SECONDS]
//   gstreamer GStreamer's playbin3 plays it to the end with no error (and the
//             multivariant playlist, with --standard),
//   trick     (--standard) Shaka Player's trick play at 8x through the multivariant
//             playlist, key frame by key frame from the I-frame playlist, comes to the
//             input's end with no error,
//   parse     every playlist of the output parsed by hls-parser in strict mode,
//   videojs   video.js (its own HLS engine) in headless Chromium plays the multivariant
//             playlist (the media playlist where there is none) to the input's end.
// --trick-gap-padding SECONDS: Shaka's gapPadding for the trick check (see its use below).
// --length: how long the input plays, where its own header cannot tell (joined clips).
//
// Default checks: ffmpeg,counts,hlsjs; with --standard (cut with --standard
// --max-segments 0): ffmpeg,counts,shaka,segments,playlist,trick,videojs; parse on every run
// that expects no fault. --cutter ffmpeg cuts with
// `ffmpeg -f hls` instead, a reference for the players.
// With --damage one segment is spoiled after the cut; with --damage or --expect-fault
// the run passes only when every check reports a fault: proof that the checks bite.
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, ffmpegFaults, gstreamerFaults, strictParseFaults, trickPlayFaults, HLSJS_SCRIPT, hlsJsFaults, hlsJsSummary, mediaCounts, parsePlaylist,
  playWithHlsJs, playWithShaka, requireModule, run, SHAKA_SCRIPT, shakaFaults, shakaSummary, startServer, stopServer,
  finishRun, runMain, VIDEOJS_SCRIPT, playWithVideoJs, videoJsFaults, videoJsSummary,
} from './lib.mjs';

const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' },
    input: { type: 'string' },
    work: { type: 'string' },
    dir: { type: 'string', default: 'hls' },
    'index-name': { type: 'string', default: 'video_list' },
    duration: { type: 'string', default: '3' },
    standard: { type: 'boolean', default: false },
    cutter: { type: 'string', default: 'velomar' },
    checks: { type: 'string' },
    damage: { type: 'string' },
    'expect-fault': { type: 'boolean', default: false },
    format: { type: 'string', default: 'ts' },
    'single-file': { type: 'boolean', default: false },
    realtime: { type: 'boolean', default: false },
    breaks: { type: 'string' },
    length: { type: 'string' },
    'trick-gap-padding': { type: 'string', default: '0' },
  },
});
for (const name of ['cli', 'input', 'work'])
  if (!opt[name]) fail(`--${name} is required`);
if (opt.damage && !['truncate', 'delete'].includes(opt.damage))
  fail(`--damage must be truncate or delete, not '${opt.damage}'`);
if (!['velomar', 'ffmpeg'].includes(opt.cutter)) fail(`--cutter must be velomar or ffmpeg, not '${opt.cutter}'`);
const ALL_CHECKS = ['ffmpeg', 'counts', 'hlsjs', 'shaka', 'segments', 'playlist', 'breaks', 'datetimes', 'gstreamer',
  'trick', 'parse', 'videojs'];
const checks = new Set((opt.checks ?? (opt.standard ? 'ffmpeg,counts,shaka,segments,playlist,trick,videojs' : 'ffmpeg,counts,hlsjs')).split(','));
for (const c of checks) if (!ALL_CHECKS.includes(c)) fail(`unknown check '${c}' (known: ${ALL_CHECKS.join(', ')})`);
const expectFault = opt['expect-fault'] || Boolean(opt.damage);
// A damaged segment leaves the playlists as they were: parsing is checked on good runs.
if (!expectFault) checks.add('parse');
if (checks.has('hlsjs')) requireModule(HLSJS_SCRIPT);
if (checks.has('shaka') || checks.has('trick')) requireModule(SHAKA_SCRIPT);
if (checks.has('videojs')) requireModule(VIDEOJS_SCRIPT);

// At most `limit` of the jobs at a time (the machine may have two cores).
async function pool(items, limit, job) {
  const out = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await job(items[i], i);
    }
  }));
  return out;
}

// The input's video: presentation span (first pts to the end of the last frame), frame
// duration and number of frames.
// Taken from the input's packets, not the output's: packets are copied, so the input is
// the truth a dropped tail or a misplaced clock cannot move, and FLV reports no stream
// duration of its own.
async function videoOf(file) {
  const r = await run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=avg_frame_rate:packet=pts_time,duration_time', '-of', 'compact=p=0:nk=0', file]);
  if (r.code !== 0) fail(`ffprobe ${file}: ${r.stderr.trim()}`);
  let first = Infinity, end = -Infinity, frame = NaN, frames = 0;
  for (const line of r.stdout.split('\n')) {
    const f = Object.fromEntries(line.split('|').map((kv) => kv.split('=')));
    if (f.avg_frame_rate) {
      const [n, d] = f.avg_frame_rate.split('/').map(Number);
      frame = d / n;
    }
    if (f.pts_time === undefined) continue;
    frames++;
    if (f.pts_time === 'N/A') continue;
    const pts = Number(f.pts_time);
    first = Math.min(first, pts);
    end = Math.max(end, pts + Number(f.duration_time));
  }
  return { span: end - first, frame, frames };
}

function segmentFile(seg, root) {
  return path.join(root, decodeURIComponent(new URL(seg.url).pathname));
}

// A file holding what a player reads for `seg`: the init segment, then the segment's
// bytes (its byte range, or the whole file).
function playerView(seg, root, map, i) {
  const slice = (item) => {
    const bytes = fs.readFileSync(segmentFile(item, root));
    return item.range ? bytes.subarray(item.range.offset, item.range.offset + item.range.length) : bytes;
  };
  if (!map && !seg.range) return segmentFile(seg, root);
  const file = path.join(root, `.segment-${i + 1}${path.extname(new URL(seg.url).pathname)}`);
  fs.writeFileSync(file, Buffer.concat([...(map ? [slice(map)] : []), slice(seg)]));
  return file;
}

// Each segment starts on a key frame, decodes alone, and holds no key frame --duration
// or more past its start (that is where it should have been cut). The first segment
// starts at its earliest packet of any stream, where the input's clock starts.
async function segmentFaults(segments, root, duration, map) {
  const found = await pool(segments, 2, async (seg, i) => {
    const file = playerView(seg, root, map, i);
    const faults = [];
    const [probe, decode] = await Promise.all([
      run('ffprobe', ['-v', 'error', '-show_entries', 'packet=codec_type,pts_time,flags', '-of', 'csv=p=0', file]),
      run('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-i', file, '-f', 'null', '-']),
    ]);
    const packets = probe.stdout.split('\n').filter((l) => l.trim()).map((l) => {
      const [type, pts, flags] = l.split(',');
      return { type, pts: pts === 'N/A' ? NaN : Number(pts), key: (flags ?? '').includes('K') };
    });
    const video = packets.filter((p) => p.type === 'video');
    if (probe.code !== 0 || !video.length) faults.push(`no video packet (ffprobe exit ${probe.code} ${probe.stderr.trim()})`);
    else if (!video[0].key) faults.push(`first video packet (pts ${video[0].pts.toFixed(3)}) is not a key frame`);
    else {
      const start = i === 0 ? Math.min(...packets.map((p) => p.pts).filter(Number.isFinite)) : video[0].pts;
      const late = video.slice(1).find((p) => p.key && p.pts - start >= duration - 0.0005);
      if (late) faults.push(`holds a key frame ${(late.pts - start).toFixed(3)} s past its start (pts ${late.pts.toFixed(3)}), not cut there`);
    }
    if (decode.code !== 0) faults.push(`decoding alone: exit ${decode.code}`);
    const lines = decode.stderr.split('\n').filter(Boolean);
    if (lines.length) faults.push(`decoding alone: ${lines.length} lines, first: ${lines[0]}`);
    return faults.map((f) => `segment ${i + 1} (${path.basename(file)}): ${f}`);
  });
  return found.flat();
}

function playlistFaults(text, segments, duration, video) {
  const faults = [];
  const { tags, crlf, map } = parsePlaylist(text);
  if (!crlf) faults.push('lines do not all end in CR LF');
  const version = opt.format === 'fmp4' ? '6' : opt['single-file'] ? '4' : '3';
  if ((opt.format === 'fmp4') !== Boolean(map)) faults.push(`EXT-X-MAP ${map ? 'present' : 'missing'} for --format ${opt.format}`);
  let next = map?.range ? map.range.offset + map.range.length : 0;
  for (const [i, s] of segments.entries()) {
    if (opt['single-file'] !== Boolean(s.range)) faults.push(`segment ${i + 1}: EXT-X-BYTERANGE ${s.range ? 'present' : 'missing'}`);
    if (s.range && s.range.offset !== next) faults.push(`segment ${i + 1}: range starts at ${s.range.offset}, not at ${next}`);
    if (s.range) next = s.range.offset + s.range.length;
  }
  for (const [tag, value] of [['#EXT-X-VERSION', version], ['#EXT-X-PLAYLIST-TYPE', 'VOD'],
    ['#EXT-X-INDEPENDENT-SEGMENTS', ''], ['#EXT-X-ENDLIST', '']])
    if (tags.get(tag) !== value) faults.push(`${tag}${value ? ':' + value : ''} missing${tags.has(tag) ? ` (it says '${tags.get(tag)}')` : ''}`);
  for (const [i, s] of segments.entries())
    if (!/^\d+\.\d{3}$/.test(s.extinf ?? '')) faults.push(`segment ${i + 1}: EXTINF '${s.extinf}' has not three decimals`);
  const target = Number(tags.get('#EXT-X-TARGETDURATION'));
  const longest = Math.max(...segments.map((s) => Math.round(s.duration)));
  if (longest > target) faults.push(`an EXTINF rounds to ${longest}, above #EXT-X-TARGETDURATION:${target}`);
  if (target !== Math.max(duration, longest))
    faults.push(`#EXT-X-TARGETDURATION:${target}, expected ${Math.max(duration, longest)} (--duration or the longest EXTINF rounded)`);
  // The segments' durations against the input's video (the clock is video's when there
  // is video): a clock that starts before the input, a cut on the wrong frame or a
  // dropped tail all show here.
  const sum = segments.reduce((a, s) => a + s.duration, 0);
  const slack = video.frame + 0.0005 * segments.length;
  if (Math.abs(sum - video.span) > slack)
    faults.push(`EXTINF sum ${sum.toFixed(3)} s, the input's video lasts ${video.span.toFixed(3)} s (more than a frame apart)`);
  for (const [i, s] of segments.slice(0, -1).entries())
    if (s.duration < duration - 0.0005) faults.push(`segment ${i + 1} lasts ${s.extinf} s, shorter than --duration ${duration}`);
  return faults;
}

async function cut(input, outDir, port) {
  const index = opt['index-name'];
  fs.mkdirSync(outDir, { recursive: true });
  let cmd;
  if (opt.cutter === 'ffmpeg')
    cmd = ['ffmpeg', '-hide_banner', '-nostdin', '-v', 'error', '-i', input, '-c', 'copy', '-f', 'hls',
      '-hls_time', opt.duration, '-hls_playlist_type', 'vod', '-hls_segment_filename', path.join(outDir, `${index}-%d.ts`),
      path.join(outDir, `${index}.m3u8`)];
  else
    cmd = [opt.cli, '--server', '127.0.0.1', '--port', String(port), '--duration', opt.duration,
      ...(opt.standard ? ['--standard', '--max-segments', '0', '--segment-format', opt.format] : []),
      ...(opt['single-file'] ? ['--single-file'] : []), ...(opt.realtime ? ['--realtime'] : []),
      '--index-name', index, input, outDir];
  console.log(cmd.map((a) => (/^[\w./:=-]+$/.test(a) ? a : `'${a}'`)).join(' '));
  const r = await run(cmd[0], cmd.slice(1));
  if (r.code !== 0) fail(`${path.basename(cmd[0])} exit ${r.code}\n${r.stdout}${r.stderr}`);
  if (r.stderr.trim()) console.log(`stderr: ${r.stderr.trim()}`);
}

async function main() {
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const outDir = path.join(work, opt.dir);
  const index = opt['index-name'];

  const { server, log, port } = await startServer(work);
  const origin = `http://127.0.0.1:${port}`;
  const check = checker();
  try {
    await cut(input, outDir, port);
    const url = `${origin}/${encodeURIComponent(opt.dir)}/${encodeURIComponent(index)}.m3u8`;
    const text = fs.readFileSync(path.join(outDir, `${index}.m3u8`), 'utf8');
    const { segments, map } = parsePlaylist(text, url);
    console.log(`playlist: ${segments.length} segments, EXTINF ${segments.map((s) => s.extinf).join(' ')}`);
    if (segments.length < 2) fail('the input should make at least two segments');

    if (opt.damage) {
      // A middle segment, so that both neighbours exist.
      const victim = segmentFile(segments[Math.floor(segments.length / 2)], work);
      if (opt.damage === 'delete') fs.rmSync(victim);
      else fs.truncateSync(victim, Math.floor(fs.statSync(victim).size / 2));
      console.log(`damaged (${opt.damage}): ${victim}`);
    }

    if (checks.has('ffmpeg')) check('ffmpeg reads the playlist', await ffmpegFaults(url));
    if (checks.has('counts')) {
      const [want, got] = await Promise.all([mediaCounts(input), mediaCounts(url)]);
      check('ffprobe counts', JSON.stringify(want) === JSON.stringify(got) ? [] : [`input ${JSON.stringify(want)}, playlist ${JSON.stringify(got)}`],
        JSON.stringify(got));
    }
    if (checks.has('segments')) check('segments start on a key frame, decode alone, end at the first key frame due', await segmentFaults(segments, work, Number(opt.duration), map));
    const video = checks.has('playlist') || checks.has('shaka') || checks.has('videojs') ? await videoOf(input) : null;
    if (checks.has('playlist'))
      check('playlist tags and EXTINF', playlistFaults(text, segments, Number(opt.duration), video));
    if (checks.has('breaks')) {
      const want = (opt.breaks ?? '').split(',').filter(Boolean).map(Number);
      const got = segments.flatMap((s, i) => (s.discontinuity ? [i + 1] : []));
      check('EXT-X-DISCONTINUITY where the input breaks', JSON.stringify(got) === JSON.stringify(want) ? []
        : [`on segments ${got.join(',') || 'none'}, expected ${want.join(',') || 'none'}`]);
    }
    if (checks.has('datetimes')) {
      const faults = [];
      for (const [i, s] of segments.entries()) {
        if (!Number.isFinite(s.dateTime)) faults.push(`segment ${i + 1}: no EXT-X-PROGRAM-DATE-TIME`);
        else if (i > 0 && Number.isFinite(segments[i - 1].dateTime)) {
          const step = (s.dateTime - segments[i - 1].dateTime) / 1000;
          if (Math.abs(step - segments[i - 1].duration) > 0.1)
            faults.push(`segment ${i + 1}: ${step.toFixed(3)} s after the one before, whose EXTINF is ${segments[i - 1].extinf}`);
        }
      }
      if (!/PROGRAM-DATE-TIME:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\r\n/.test(text))
        faults.push('date-time not ISO 8601 with milliseconds and a zone');
      check('EXT-X-PROGRAM-DATE-TIME on every segment, spaced by EXTINF', faults);
    }
    const master = `${origin}/${encodeURIComponent(opt.dir)}/master.m3u8`;
    if (checks.has('gstreamer')) {
      check('GStreamer plays to the end', await gstreamerFaults(url, log));
      if (opt.standard) check('GStreamer plays the multivariant playlist to the end', await gstreamerFaults(master, log));
    }
    if (checks.has('parse')) {
      const parsed = await strictParseFaults(outDir);
      check('hls-parser (strict) parses every playlist', parsed.faults, parsed.summary);
    }
    const expectedEnd = !(checks.has('hlsjs') || checks.has('shaka') || checks.has('videojs')) ? 0
      : opt.length ? Number(opt.length) : await durationOf(input);
    if (checks.has('hlsjs')) {
      const played = await playWithHlsJs(origin, url);
      check('hls.js plays to the end', hlsJsFaults(played, expectedEnd), hlsJsSummary(played));
    }
    if (checks.has('shaka')) {
      const played = await playWithShaka(origin, url);
      check('Shaka Player plays to the end', shakaFaults(played, expectedEnd, { videoFrames: video.frames }), shakaSummary(played));
    }
    if (checks.has('videojs')) {
      const top = fs.existsSync(path.join(outDir, 'master.m3u8'));
      const played = await playWithVideoJs(origin, top ? master : url);
      check(`video.js plays the ${top ? 'multivariant' : 'media'} playlist to the end`,
        videoJsFaults(played, expectedEnd, { videoFrames: opt.cutter === 'velomar' ? video.frames : null }),
        videoJsSummary(played));
    }
    if (checks.has('trick')) {
      const end = opt.length ? Number(opt.length) : await durationOf(input);
      const played = await trickPlayFaults(origin, master, end, log, { gapPadding: Number(opt['trick-gap-padding']) });
      check('Shaka Player trick play (I-frame playlist) to the end', played.faults, played.summary);
    }
  } finally {
    await stopServer(server);
  }

  if (expectFault) {
    const missed = check.passed();
    if (missed.length) {
      console.log(`the faulty stream passed: ${missed.join('; ')}`);
      console.log(log.join('\n'));
      return 1;
    }
    console.log('every check caught the faulty stream');
    fs.rmSync(work, { recursive: true, force: true });
    return 0;
  }
  return finishRun(check, log, work);
}

await runMain(main);
