// End to end for a transcoded ladder: velomar-cli --ladder cuts INPUT into one folder
// per variant under a fresh directory with the multivariant playlist at the top; it is
// served on 127.0.0.1 and judged:
//   aligned   every variant lists the same EXTINF durations, and segment i of every
//             variant starts on a key frame at the same time, its audio no earlier,
//   top       the multivariant playlist lists every variant (best first) with
//             RESOLUTION, and BANDWIDTH at or above the peak segment rate measured on
//             the files (segments of at least half the target) and within 10 % of it; for velomar also AVERAGE-BANDWIDTH,
//             CODECS and FRAME-RATE; with --ladder auto, one variant of at most 192 kbit/s,
//   iframes   (velomar) the multivariant playlist lists an I-frame playlist per video
//             variant (CODECS of the video, its RESOLUTION), whose entries last as long
//             as the variant's segments and each, cut out by its byte range after its
//             map, decodes alone as one key frame,
//   ffmpeg    reads every variant through the multivariant URL with nothing on
//             standard error,
//   hlsjs     hls.js plays it to the end with a forced switch of variant mid-play,
//   shaka     Shaka Player (adaptation off) plays it to the end with a forced switch,
//   trick     (velomar) Shaka Player's trick play at 8x from the I-frame playlists to
//             the end with no error,
//   gstreamer GStreamer's playbin3 plays the multivariant URL to the end,
//   videojs   video.js (its own HLS engine) plays the multivariant URL to the end,
//   parse     hls-parser in strict mode parses every playlist.
// With --stop-at-segment N, SIGINT is sent once a variant has N segment files; then
// every playlist must end at the same segment, with the end tag, and nothing unlisted
// may be left in the variant folders. --format fmp4 cuts fragmented MP4 (segments are
// probed after their init segment).
// With --live, velomar-cli --serve --realtime makes a live channel with --max-segments N
// while hls.js plays the multivariant URL from the built-in server at normal speed,
// switching variant after 2 s; once the job is done:
//   live      hls.js read a live playlist first and the ended one last, played to the
//             end and switched,
//   window    every variant lists the same media sequence and EXTINFs, at most N
//             entries, and the end tag,
//   dates     EXT-X-PROGRAM-DATE-TIME on every entry, the same in every variant, each
//             the one before plus its EXTINF (within 0.1 s),
//   grace     a segment that has just left a window while the job runs is still on disk
//             (players reading the playlist before may still ask for it),
//   folder    nothing is on disk but what the playlists list (segments that left the
//             window went after their grace, or at the end of the job),
//   stop      the program serves on after the job and exits 0 on SIGINT.
//
//   node ladder.mjs --cli BIN --input FILE --work DIR --ladder RUNGS [--duration N]
//                   [--variants N] [--cutter velomar|ffmpeg] [--stop-at-segment N]
//                   [--format ts|fmp4] [--live --max-segments N]
//
// --variants is how many video variants the rungs give for this input. --cutter ffmpeg
// makes the same ladder with ffmpeg's split/scale + -var_stream_map: a reference for
// the checks.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, fetchText, ffmpegFaults, freePort, HLSJS_SCRIPT, hlsJsFaults, hlsJsSummary,
  livePlaylistFaults, parsePlaylist, playWithHlsJs, playWithShaka, requireModule, run, SHAKA_SCRIPT, shakaFaults,
  shakaSummary, sleep, gstreamerFaults, strictParseFaults, trickPlayFaults, startServer, stopServer, switchFaults, finishRun, runMain,
  playWithVideoJs, videoJsFaults, videoJsSummary, VIDEOJS_SCRIPT,
} from './lib.mjs';

const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' },
    input: { type: 'string' },
    work: { type: 'string' },
    ladder: { type: 'string' },
    duration: { type: 'string', default: '2' },
    variants: { type: 'string' },
    cutter: { type: 'string', default: 'velomar' },
    'stop-at-segment': { type: 'string' },
    format: { type: 'string', default: 'ts' },
    live: { type: 'boolean', default: false },
    'max-segments': { type: 'string', default: '3' },
  },
});
for (const name of ['cli', 'input', 'work', 'ladder', 'variants'])
  if (!opt[name]) fail(`--${name} is required`);
if (!['velomar', 'ffmpeg'].includes(opt.cutter)) fail(`--cutter must be velomar or ffmpeg, not '${opt.cutter}'`);
if (!['ts', 'fmp4'].includes(opt.format)) fail(`--format must be ts or fmp4, not '${opt.format}'`);
const formatArgs = opt.format === 'fmp4' ? ['--segment-format', 'fmp4'] : [];
const stopAt = opt['stop-at-segment'] ? Number(opt['stop-at-segment']) : 0;
if (!stopAt && !opt.live) {
  requireModule(HLSJS_SCRIPT);
  requireModule(SHAKA_SCRIPT);
  requireModule(VIDEOJS_SCRIPT);
}
// Slow enough that the switch happens while there is still media to play.
const RATE = 2;

function ffmpegLadder(input, outDir) {
  const rungs = opt.ladder.split(',').map((r) => r.match(/^(\d+)p:(\d+)k$/)).filter(Boolean);
  const seg = Number(opt.duration);
  const graph = `[0:v]split=${rungs.length}${rungs.map((_, k) => `[s${k}]`).join('')};`
    + rungs.map(([, h], k) => `[s${k}]scale=-2:${h}:flags=bicubic[v${k}]`).join(';');
  return ['ffmpeg', '-hide_banner', '-nostdin', '-v', 'error', '-i', input, '-filter_complex', graph,
    ...rungs.flatMap(([, , rate], k) => ['-map', `[v${k}]`, '-map', '0:a', `-b:v:${k}`, `${rate}k`]),
    '-c:v', 'libx264', '-preset', 'veryfast', '-x264-params', 'scenecut=0', '-forced-idr', '1',
    '-force_key_frames', `expr:gte(t,n_forced*${seg})`, '-c:a', 'aac', '-b:a', '128k', '-ac', '2',
    '-f', 'hls', '-hls_time', String(seg), '-hls_playlist_type', 'vod', '-master_pl_name', 'master.m3u8',
    '-hls_segment_filename', path.join(outDir, '%v/seg%d.ts'),
    '-var_stream_map', rungs.map((_, k) => `v:${k},a:${k}`).join(' '), path.join(outDir, '%v/index.m3u8')];
}

function velomarLadder(input, outDir) {
  return [opt.cli, '--ladder', opt.ladder, '--duration', opt.duration, '--max-segments', '0', '--base-url', '',
    ...formatArgs, input, outDir];
}

// Runs the cutter; with stopAt, sends SIGINT once any folder holds that many .ts files.
function cut(cmd, outDir) {
  console.log(cmd.map((a) => (/^[\w./:=,-]+$/.test(a) ? a : `'${a}'`)).join(' '));
  return new Promise((resolve) => {
    const child = spawn(cmd[0], cmd.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    let poll = null;
    if (stopAt)
      poll = setInterval(() => {
        for (const dir of fs.existsSync(outDir) ? fs.readdirSync(outDir) : []) {
          const full = path.join(outDir, dir);
          if (fs.statSync(full).isDirectory() && fs.readdirSync(full).filter((f) => f.endsWith('.ts')).length >= stopAt) {
            clearInterval(poll);
            poll = null;
            child.kill('SIGINT');
            return;
          }
        }
      }, 10);
    child.on('exit', (code, signal) => {
      if (poll) clearInterval(poll);
      resolve({ code: code ?? signal, out, stopped: stopAt > 0 && poll === null });
    });
  });
}

// The multivariant playlist at the top of outDir and its variants, best first.
function readTop(outDir) {
  const name = fs.readdirSync(outDir).find((f) => f.endsWith('.m3u8')
    && fs.readFileSync(path.join(outDir, f), 'utf8').includes('#EXT-X-STREAM-INF'));
  if (!name) fail(`no multivariant playlist in ${outDir}`);
  const lines = fs.readFileSync(path.join(outDir, name), 'utf8').split(/\r?\n/);
  const variants = [];
  const iframes = [];
  const attributes = (text) => {
    const attrs = {};
    for (const m of text.matchAll(/([A-Z-]+)=("[^"]*"|[^,]*)/g)) attrs[m[1]] = m[2].replace(/^"|"$/g, '');
    return attrs;
  };
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].startsWith('#EXT-X-STREAM-INF:')) variants.push({ attrs: attributes(lines[i].slice(18)), uri: lines[i + 1] });
    if (lines[i].startsWith('#EXT-X-I-FRAME-STREAM-INF:')) iframes.push(attributes(lines[i].slice(26)));
  }
  return { name, variants, iframes };
}

// Segment i of a variant as a file that reads alone: fMP4 after its init segment.
function probeFile(list, i, work) {
  const file = path.join(list.dir, path.basename(list.segments[i].uri));
  if (!list.map) return file;
  const joined = path.join(work, `probe-${path.basename(list.dir)}-${i}.mp4`);
  fs.writeFileSync(joined, Buffer.concat([fs.readFileSync(path.join(list.dir, path.basename(list.map.uri))),
    fs.readFileSync(file)]));
  return joined;
}

// The multivariant playlist, its URL under `origin` and every variant's playlist as read.
function readVariants(outDir, origin) {
  const top = readTop(outDir);
  const url = `${origin}/ladder/${encodeURIComponent(top.name)}`;
  const lists = top.variants.map((v) => {
    // The URI may be relative or name the server.
    const file = path.join(outDir, decodeURIComponent(new URL(v.uri, url).pathname.replace(/^\/ladder\//, '')));
    const text = fs.readFileSync(file, 'utf8');
    return { ...parsePlaylist(text, new URL(v.uri, url).href), dir: path.dirname(file), text };
  });
  return { top, url, lists };
}

// The first video packet's time and whether it is a key frame; the first audio packet's time.
// Faults of the I-frame playlists the multivariant playlist lists, one per variant.
async function iframeFaults(top, lists, outDir, url, work) {
  const faults = [];
  const probes = [];
  if (top.iframes.length !== lists.length) faults.push(`${top.iframes.length} I-frame playlists listed for ${lists.length} variants`);
  for (const [k, attrs] of top.iframes.entries()) {
    const v = top.variants[k];
    if (!v) break;
    if (!/^avc1\.[0-9A-F]{6}$/.test(attrs.CODECS ?? '')) faults.push(`I-frame playlist ${k}: CODECS '${attrs.CODECS}'`);
    if (attrs.RESOLUTION !== v.attrs.RESOLUTION) faults.push(`I-frame playlist ${k}: RESOLUTION ${attrs.RESOLUTION}, variant's ${v.attrs.RESOLUTION}`);
    if (!(Number(attrs.BANDWIDTH) > 0)) faults.push(`I-frame playlist ${k}: BANDWIDTH '${attrs.BANDWIDTH}'`);
    const file = path.join(outDir, decodeURIComponent(new URL(attrs.URI, url).pathname.replace(/^\/ladder\//, '')));
    const list = parsePlaylist(fs.readFileSync(file, 'utf8'));
    if (!list.tags.has('#EXT-X-I-FRAMES-ONLY')) faults.push(`I-frame playlist ${k}: no EXT-X-I-FRAMES-ONLY`);
    const sum = (segments) => segments.reduce((t, x) => t + x.duration, 0);
    if (Math.abs(sum(list.segments) - sum(lists[k].segments)) > 0.002 * list.segments.length)
      faults.push(`I-frame playlist ${k} lasts ${sum(list.segments)} s, its variant ${sum(lists[k].segments)} s`);
    const dir = path.dirname(file);
    const map = list.map ? fs.readFileSync(path.join(dir, path.basename(list.map.uri))) : Buffer.alloc(0);
    for (const [i, x] of list.segments.entries()) {
      const bytes = fs.readFileSync(path.join(dir, path.basename(x.uri))).subarray(x.range.offset, x.range.offset + x.range.length);
      const entry = path.join(work, `iframe-${k}-${i}.${list.map ? 'mp4' : 'ts'}`);
      fs.writeFileSync(entry, Buffer.concat([map, bytes]));
      probes.push(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pict_type',
        '-of', 'csv=p=0', entry]).then((r) => {
        const types = r.stdout.trim().replace(/,/g, '').split('\n').join('');
        return types === 'I' ? null
          : `I-frame playlist ${k} entry ${i + 1} (${path.basename(x.uri)} ${x.range.length}@${x.range.offset}) decodes as '${types}'`;
      }));
    }
  }
  // All entries at once: one after another, a loaded machine's start-up of each ffprobe
  // took over two minutes in all.
  for (const fault of await Promise.all(probes)) if (fault) faults.push(fault);
  return faults;
}

async function firstVideoPts(file) {
  const first = async (stream) => (await run('ffprobe', ['-v', 'error', '-select_streams', stream, '-read_intervals',
    '%+#1', '-show_entries', 'packet=pts_time,flags', '-of', 'csv=p=0', file])).stdout.trim().split('\n')[0].split(',');
  const [[pts, flags], [audio]] = await Promise.all([first('v:0'), first('a:0')]);
  return { pts: Number(pts), key: (flags ?? '').includes('K'), audio: audio ? Number(audio) : NaN };
}

async function main() {
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  const outDir = path.join(work, 'ladder');
  fs.mkdirSync(outDir, { recursive: true });
  const velomar = opt.cutter === 'velomar';
  const r = await cut(velomar ? velomarLadder(input, outDir) : ffmpegLadder(input, outDir), outDir);
  const wantCode = stopAt && velomar ? 130 : 0;
  if (r.code !== wantCode && !(stopAt && !velomar)) fail(`cutter exit ${r.code}, expected ${wantCode}\n${r.out}`);
  if (stopAt && !r.stopped) fail(`the job ended before ${stopAt} segments were written: no stop tested\n${r.out}`);
  if (r.out.trim()) console.log(`output: ${r.out.trim()}`);

  const check = checker();
  const { server, log, port } = await startServer(work);
  const origin = `http://127.0.0.1:${port}`;
  try {
    const { top, url, lists } = readVariants(outDir, origin);

    // Alignment: same durations everywhere, segment i starting on a key frame at the
    // same time in every variant.
    const faults = [];
    const extinfs = lists.map((l) => l.segments.map((s) => s.extinf).join(' '));
    for (const [k, e] of extinfs.entries())
      if (e !== extinfs[0]) faults.push(`variant ${k} lists EXTINF ${e}, variant 0 ${extinfs[0]}`);
    if (lists[0].segments.length < 2) faults.push(`only ${lists[0].segments.length} segment(s)`);
    for (let i = 0; i < lists[0].segments.length; i++) {
      const starts = await Promise.all(lists.map((l) => (l.segments[i]
        ? firstVideoPts(probeFile(l, i, work)) : { pts: NaN, key: false })));
      for (const [k, s] of starts.entries()) {
        if (!s.key) faults.push(`variant ${k} segment ${i + 1} does not start on a key frame`);
        if (Math.abs(s.pts - starts[0].pts) > 0.0005)
          faults.push(`variant ${k} segment ${i + 1} starts at ${s.pts}, variant 0 at ${starts[0].pts}`);
        // Audio timed before the segment belongs to the one before.
        if (velomar && i > 0 && s.audio < s.pts - 0.0005)
          faults.push(`variant ${k} segment ${i + 1}: audio starts at ${s.audio}, before its video at ${s.pts}`);
      }
    }
    check('variants aligned', faults, `(${lists.length} variants, EXTINF ${extinfs[0]})`);

    const top_ = [];
    if (top.variants.length !== Number(opt.variants))
      top_.push(`${top.variants.length} variants listed, expected ${opt.variants}`);
    for (const [k, v] of top.variants.entries()) {
      // A segment shorter than half the target (the last, as a rule) is left out of
      // the peak unless it is all there is: its headers alone look like a burst.
      const rates = (long) => lists[k].segments.filter((s) => long === (s.duration >= Number(opt.duration) / 2))
        .map((s) => fs.statSync(path.join(lists[k].dir, path.basename(s.uri))).size * 8 / s.duration);
      const peak = Math.max(...(rates(true).length ? rates(true) : rates(false)));
      const bw = Number(v.attrs.BANDWIDTH);
      if (!(bw >= peak * 0.999 && bw <= peak * 1.1))
        top_.push(`variant ${k}: BANDWIDTH ${bw}, measured peak ${Math.round(peak)}`);
      if (!/^\d+x\d+$/.test(v.attrs.RESOLUTION ?? '')) top_.push(`variant ${k}: RESOLUTION '${v.attrs.RESOLUTION}'`);
      if (k > 0 && bw > Number(top.variants[k - 1].attrs.BANDWIDTH)) top_.push(`variant ${k} is listed after a lower one`);
      if (velomar) {
        if (!/^avc1\.[0-9A-F]{6},mp4a\.40\.2$/.test(v.attrs.CODECS ?? '')) top_.push(`variant ${k}: CODECS '${v.attrs.CODECS}'`);
        if (!v.attrs['AVERAGE-BANDWIDTH']) top_.push(`variant ${k}: no AVERAGE-BANDWIDTH`);
        if (!/^\d+\.\d{3}$/.test(v.attrs['FRAME-RATE'] ?? '')) top_.push(`variant ${k}: FRAME-RATE '${v.attrs['FRAME-RATE']}'`);
      }
    }
    if (opt.ladder === 'auto') {
      // Apple's cellular rule: one variant of at most 192 kbit/s with everything in it.
      const lowest = Math.min(...top.variants.map((v) => Number(v.attrs.BANDWIDTH)));
      if (!(lowest <= 192000)) top_.push(`the lowest BANDWIDTH is ${lowest}, above 192000`);
    }
    check('multivariant playlist', top_, `(${top.variants.map((v) => `${v.attrs.RESOLUTION} ${v.attrs.BANDWIDTH}`).join(', ')})`);
    if (velomar) check('I-frame playlists', await iframeFaults(top, lists, outDir, url, work), `(${top.iframes.length})`);
    const parsed = await strictParseFaults(outDir);
    check('hls-parser (strict) parses every playlist', parsed.faults, parsed.summary);

    if (stopAt) {
      const ends = [];
      for (const [k, l] of lists.entries()) {
        if (!l.tags.has('#EXT-X-ENDLIST')) ends.push(`variant ${k} has no end tag`);
        const listed = new Set(l.segments.map((s) => path.basename(s.uri)));
        for (const f of fs.readdirSync(l.dir))
          if (!f.endsWith('.m3u8') && !listed.has(f)) ends.push(`variant ${k}: ${f} is on disk but not listed`);
      }
      check('stopped: every playlist ends at the same segment, nothing unlisted', ends,
        `(${lists[0].segments.length} segments each)`);
      check('ffmpeg reads the multivariant playlist', await ffmpegFaults(url));
    } else {
      check('ffmpeg reads the multivariant playlist', await ffmpegFaults(url));
      const expectedEnd = await durationOf(input);
      const hls = await playWithHlsJs(origin, url, { rate: RATE, switchAt: 0.4 });
      check('hls.js plays to the end, switching variant', [...hlsJsFaults(hls, expectedEnd), ...switchFaults(hls)],
        `${hlsJsSummary(hls)} switch ${JSON.stringify(hls.switched)}`);
      const shaka = await playWithShaka(origin, url, { rate: RATE, switchAt: 0.4 });
      check('Shaka Player plays to the end, switching variant',
        [...shakaFaults(shaka, expectedEnd, { videoFrames: 1 }), ...switchFaults(shaka)],
        `${shakaSummary(shaka)} switch ${JSON.stringify(shaka.switched)}`);
      if (velomar) {
        const trick = await trickPlayFaults(origin, url, expectedEnd, log, { rate: RATE });
        check('Shaka Player trick play (I-frame playlists) to the end', trick.faults, trick.summary);
      }
      check('GStreamer plays the multivariant playlist to the end', await gstreamerFaults(url, log));
      const vjs = await playWithVideoJs(origin, url, { rate: RATE });
      check('video.js plays the multivariant playlist to the end', videoJsFaults(vjs, expectedEnd), videoJsSummary(vjs));
    }
  } finally {
    await stopServer(server);
  }
  return finishRun(check, log, work);
}

// A live channel from the built-in server, played by hls.js while it is cut.
async function liveMain() {
  requireModule(HLSJS_SCRIPT);
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const outDir = path.join(work, 'ladder');
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/ladder/master.m3u8`;
  const windowSize = Number(opt['max-segments']);
  const args = ['--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port), '--realtime',
    '--ladder', opt.ladder, '--duration', opt.duration, '--max-segments', String(windowSize), ...formatArgs, input, outDir];
  console.log(`velomar-cli ${args.join(' ')}`);
  const check = checker();
  let cli = null;
  let said = '';
  let exited = null;
  // The channel starts once the browser is up, and hls.js joins at its first segment.
  const start = async () => {
    cli = spawn(opt.cli, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    cli.stderr.on('data', (d) => { said += d; });
    exited = new Promise((resolve) => cli.on('exit', (code, signal) => resolve(code ?? signal)));
    for (const started = Date.now(); Date.now() - started < 30_000; await sleep(100))
      if ((await fetchText(url)).status === 200) return;
    throw new Error(`no multivariant playlist at ${url}:\n${said}`);
  };
  // Each time a window slides, the segment that left it must still be there.
  const graceFaults = [];
  const slides = new Set();
  const watch = setInterval(() => {
    if (!fs.existsSync(path.join(outDir, 'master.m3u8'))) return;
    try {
      for (const [k, l] of readVariants(outDir, `http://127.0.0.1:${port}`).lists.entries()) {
        const sequence = Number(l.tags.get('#EXT-X-MEDIA-SEQUENCE'));
        // The end of the job removes what still waits: only slides before the end count.
        if (!(sequence > 1) || slides.has(`${k}:${sequence}`) || !l.segments.length || l.tags.has('#EXT-X-ENDLIST'))
          continue;
        slides.add(`${k}:${sequence}`);
        const left = path.basename(l.segments[0].uri).replace(/-\d+(\.\w+)$/, `-${sequence - 1}$1`);
        if (!fs.existsSync(path.join(l.dir, left))) graceFaults.push(`variant ${k}: ${left} went as soon as it left the window`);
      }
    } catch {
      // Not there yet.
    }
  }, 50);
  // The page comes from a server of its own: another origin than the playlist's.
  const { server, log, port: pagePort } = await startServer(work);
  try {
    const expectedEnd = await durationOf(input);
    const hls = await playWithHlsJs(`http://127.0.0.1:${pagePort}`, url, { rate: 1, ready: start, switchAfter: 2 });
    check('live: hls.js plays the live channel to the end, switching variant',
      [...hlsJsFaults(hls, expectedEnd), ...switchFaults(hls), ...livePlaylistFaults(hls.playlists, { grows: false })],
      `${hlsJsSummary(hls)} switch ${JSON.stringify(hls.switched)} playlists read: `
      + hls.playlists.map((p) => `${p.first}+${p.segments}${p.live ? '' : ' ended'}`).join(', '));

    // The job is over once it says it serves on.
    for (const started = Date.now(); Date.now() - started < 60_000 && !/^velomar-cli: done: open .* \(serving until Ctrl-C\)$/m.test(said); await sleep(100));
    if (!/^velomar-cli: done: open .* \(serving until Ctrl-C\)$/m.test(said)) throw new Error(`the job did not end:\n${said}`);
    clearInterval(watch);
    check('grace: a segment that left a window stays a while', [...graceFaults,
      ...(slides.size ? [] : ['no window was seen sliding'])], `(${slides.size} slides seen)`);
    const { lists } = readVariants(outDir, `http://127.0.0.1:${port}`);
    const sequences = lists.map((l) => l.tags.get('#EXT-X-MEDIA-SEQUENCE'));
    const extinfs = lists.map((l) => l.segments.map((x) => x.extinf).join(' '));
    const windowFaults = [];
    for (const [k, l] of lists.entries()) {
      if (sequences[k] !== sequences[0]) windowFaults.push(`variant ${k}: media sequence ${sequences[k]}, variant 0 ${sequences[0]}`);
      if (extinfs[k] !== extinfs[0]) windowFaults.push(`variant ${k} lists EXTINF ${extinfs[k]}, variant 0 ${extinfs[0]}`);
      if (!l.tags.has('#EXT-X-ENDLIST')) windowFaults.push(`variant ${k} has no end tag`);
      if (!l.segments.length || l.segments.length > windowSize) windowFaults.push(`variant ${k} lists ${l.segments.length} segments`);
    }
    if (!(Number(sequences[0]) > 1)) windowFaults.push(`media sequence ${sequences[0]}: the window never slid`);
    check('window: the same segments in every variant', windowFaults, `(media sequence ${sequences[0]}, EXTINF ${extinfs[0]})`);

    const dateFaults = [];
    for (const [k, l] of lists.entries())
      for (const [i, x] of l.segments.entries()) {
        if (!Number.isFinite(x.dateTime)) dateFaults.push(`variant ${k} segment ${i + 1}: no EXT-X-PROGRAM-DATE-TIME`);
        else if (x.dateTime !== lists[0].segments[i]?.dateTime) dateFaults.push(`variant ${k} segment ${i + 1}: another date than variant 0's`);
        if (i > 0 && Math.abs((x.dateTime - l.segments[i - 1].dateTime) / 1000 - l.segments[i - 1].duration) > 0.1)
          dateFaults.push(`variant ${k} segment ${i + 1}: ${(x.dateTime - l.segments[i - 1].dateTime) / 1000} s after the one before, whose EXTINF is ${l.segments[i - 1].extinf}`);
      }
    if (!/PROGRAM-DATE-TIME:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\r\n/.test(lists[0].text))
      dateFaults.push('date-time not ISO 8601 with milliseconds and a zone');
    check('dates: EXT-X-PROGRAM-DATE-TIME on every segment, spaced by EXTINF', dateFaults);

    // While it serves on, what still waits out its grace goes on schedule, not at once.
    const unlisted = () => {
      const faults = [];
      for (const [k, l] of lists.entries()) {
        const listed = new Set([...l.segments.map((x) => path.basename(x.uri)), ...(l.map ? [path.basename(l.map.uri)] : [])]);
        for (const f of fs.readdirSync(l.dir))
          if (!f.endsWith('.m3u8') && !listed.has(f)) faults.push(`variant ${k}: ${f} is on disk but not listed`);
      }
      return faults;
    };
    let folderFaults = unlisted();
    for (const started = Date.now(); folderFaults.length && Date.now() - started < 30_000; await sleep(200))
      folderFaults = unlisted();
    check('folder: once their grace is over, nothing on disk but what the playlists list', folderFaults);

    const stopFaults = [];
    cli.kill('SIGINT');
    const code = await Promise.race([exited, sleep(5000).then(() => 'still running 5 s after SIGINT')]);
    if (code !== 0) stopFaults.push(`exit ${code}`);
    check('stop: served after the job, exits 0 on SIGINT', stopFaults);
  } finally {
    clearInterval(watch);
    if (cli && cli.exitCode === null && cli.signalCode === null) cli.kill('SIGKILL');
    await stopServer(server);
  }
  if (check.faulty().length) console.log(`velomar-cli said:\n${said}`);
  return finishRun(check, log, work);
}

await runMain(opt.live ? liveMain : main);
