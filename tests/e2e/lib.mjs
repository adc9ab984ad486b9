// Pieces shared by the end-to-end scripts: a static server on 127.0.0.1, the ffmpeg and
// ffprobe checks, headless Chromium and hls.js playback.
import { execFile, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required'];
export const PLAYBACK_RATE = 8;
// Only a broken stream can hang a client; a good one plays in seconds.
export const CLIENT_LIMIT_MS = 90_000;
export const HLSJS_SCRIPT = path.join(here, 'node_modules/hls.js/dist/hls.min.js');
// The debug build, for its log: it names what it found wrong with a segment.
export const SHAKA_SCRIPT = path.join(here, 'node_modules/shaka-player/dist/shaka-player.hls.debug.js');
// video.js with its HLS engine (VHS) built in.
export const VIDEOJS_SCRIPT = path.join(here, 'node_modules/video.js/dist/video.min.js');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A port free for TCP and UDP on 127.0.0.1 a moment ago, for a program that binds it
// itself. Drawn at random below the kernel's ephemeral range: a port the kernel hands
// out (bind to 0) goes to the next test that asks just as well, and any outgoing
// connection (a browser's, a publisher's) may take it before the program binds it.
const EPHEMERAL_LOW = (() => {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
})();
const bindsTcp = (port) => new Promise((resolve) => {
  const probe = net.createServer();
  probe.once('error', () => resolve(false));
  probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
});
const bindsUdp = (port) => new Promise((resolve) => {
  const probe = dgram.createSocket('udp4');
  probe.once('error', () => { probe.close(); resolve(false); });
  probe.bind(port, '127.0.0.1', () => probe.close(() => resolve(true)));
});
export async function freePort() {
  const low = 20000;
  const high = Math.min(32000, EPHEMERAL_LOW - 1);
  for (let i = 0; i < 200; i++) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    if (await bindsTcp(port) && await bindsUdp(port)) return port;
  }
  throw new Error('no free port on 127.0.0.1');
}

// `seconds` of lavfi media for a live publisher, in MPEG-TS at `file`: 320x240 H.264 at
// 25 fps with a key frame every second, AAC.
export async function makePublisherMedia(file, seconds, size = '320x240') {
  const made = await run('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25`, '-f', 'lavfi', '-i', 'sine=f=440:sample_rate=48000',
    '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'aac', '-b:a', '64k',
    '-f', 'mpegts', file], 600_000);
  if (made.code !== 0) throw new Error(`ffmpeg could not make ${file} (${made.code}): ${made.stderr}`);
  return file;
}

// Whether process `pid` sleeps reading its standard input (a pipe).
function waitsOnStdin(pid) {
  try {
    const wchan = fs.readFileSync(`/proc/${pid}/wchan`, 'utf8');
    const syscall = fs.readFileSync(`/proc/${pid}/syscall`, 'utf8').split(' ');
    return wchan.includes('pipe_read') || (syscall[0] === '0' && syscall[1] === '0x0'); // read(0, ...) on x86-64
  } catch {
    return false;
  }
}

// ffmpeg -re sending `file` (MPEG-TS, from makePublisherMedia) to `url` as it is. It is
// started here and waits on its standard input until go(): a loaded machine takes seconds
// to start a program, which must count neither against a channel's timeout nor in a break
// between two publishers, and copying keeps its pace where encoding on the fly fell behind.
// Resolves once it waits, with { child, go() }.
export async function heldPublisher(url, file) {
  const child = spawn('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-re', '-f', 'mpegts', '-i', 'pipe:0',
    '-map', '0', '-c', 'copy', '-f', 'mpegts', url], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.on('error', () => {}); // a pipe broken by a kill
  for (const started = Date.now(); Date.now() - started < 60_000 && child.exitCode === null
    && !waitsOnStdin(child.pid); await sleep(50));
  return { child, go: () => fs.createReadStream(file).pipe(child.stdin) };
}

// A held publisher (heldPublisher) to the SRT listener at `srt` for each [name, seconds, size]
// of `media`, its media made first in `work`: all of them wait, ready, before the channel starts.
export async function heldPublishers(work, srt, media) {
  const files = await Promise.all(media.map(([name, seconds, size]) =>
    makePublisherMedia(path.join(work, `${name}.ts`), seconds, size)));
  return Promise.all(files.map((file) => heldPublisher(`${srt}?mode=caller`, file)));
}

// Kills whichever of `publishers` still run.
export function stopPublishers(publishers) {
  for (const { child } of publishers) if (child.exitCode === null) child.kill('SIGKILL');
}

// velomar-cli at `cli` with `args`, started by start() (once the clients are up: a slow
// browser launch must not eat a channel's timeout). `said` gathers its standard output and
// error, `exit` is { code, signal } once it is gone; waitFor(pattern) resolves once it has
// said that; stop() ends it with SIGINT, or SIGKILL half a second later.
export function liveCli(cli, args) {
  let child = null;
  let said = '';
  let exit = null;
  return {
    get said() { return said; },
    get exit() { return exit; },
    start() {
      console.log(`velomar-cli ${args.join(' ')}`);
      child = spawn(cli, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      child.stdout.on('data', (d) => { said += d; });
      child.stderr.on('data', (d) => { said += d; });
      child.on('exit', (code, signal) => { exit = { code, signal }; });
    },
    async waitFor(pattern, ms = 30_000) {
      for (const started = Date.now(); Date.now() - started < ms; await sleep(100))
        if (pattern.test(said)) return;
      throw new Error(`no ${pattern} from velomar-cli:\n${said}`);
    },
    async stop() {
      if (!child || exit) return;
      child.kill('SIGINT');
      await sleep(500);
      if (!exit) child.kill('SIGKILL');
    },
  };
}

// A channel from an SRT listener through a break: starts `channel` (liveCli), sends the first of
// `publishers` once it waits for one, and resolves once listed() holds (30 s at most). Beside
// that, `after` ms later, the first publisher is killed, and the second goes `gap` ms after the
// channel has said it left.
export async function startWithBreak(channel, [first, second], listed, { after = 4000, gap = 2000 } = {}) {
  channel.start();
  await channel.waitFor(/waiting for a publisher/);
  first.go();
  for (const started = Date.now(); Date.now() - started < 30_000 && !(await listed()); await sleep(100));
  (async () => {
    await sleep(after);
    first.child.kill('SIGKILL');
    await channel.waitFor(/publisher left/);
    await sleep(gap);
    second.go();
  })().catch((e) => console.error(e));
}

export function fail(message) {
  console.error(`e2e: ${message}`);
  process.exit(1);
}

// Exits with a hint when `npm ci` has not been run.
export function requireModule(file) {
  if (!fs.existsSync(file))
    fail(`${file} is missing: run 'npm ci' in tests/e2e (scripts/test.sh does)`);
  return file;
}

// Asynchronous, so that the server keeps answering while a client runs. `code` is the
// exit status, or what stopped the program.
export function run(file, args, timeout = CLIENT_LIMIT_MS) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout, maxBuffer: 64 << 20, encoding: 'utf8' }, (error, stdout, stderr) => {
      const code = !error ? 0 : typeof error.code === 'number' ? error.code : error.signal ?? error.code;
      resolve({ code, stdout, stderr });
    });
  });
}

const TEST_PAGE = '<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,"><video muted playsinline></video>';

// Static files from `root` (byte ranges too), read afresh on every request, plus the test page at
// /__e2e/page.html and each of `scripts` (name -> file) at /__e2e/NAME.
// Resolves with { server, log, port }; `log` lists "METHOD URL STATUS" per request.
export function startServer(root, { scripts = { 'hls.min.js': HLSJS_SCRIPT, 'shaka.js': SHAKA_SCRIPT, 'video.min.js': VIDEOJS_SCRIPT } } = {}) {
  root = path.resolve(root);
  const log = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file;
    if (url.pathname === '/__e2e/page.html') file = null;
    else if (url.pathname.startsWith('/__e2e/') && Object.hasOwn(scripts, url.pathname.slice(7)))
      file = scripts[url.pathname.slice(7)];
    else {
      let name;
      try {
        name = decodeURIComponent(url.pathname);
      } catch {
        name = '\0';
      }
      const resolved = path.resolve(root, '.' + name);
      if (resolved.startsWith(root + path.sep) && !name.includes('\0')) file = resolved;
    }
    const send = (status, type, body) => {
      log.push(`${req.method} ${req.url} ${status}`);
      // A length, not chunks: ffmpeg reuses a connection only after a whole body.
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body) });
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    if (file === null) return send(200, 'text/html', TEST_PAGE);
    fs.readFile(file ?? '', (error, body) => {
      if (error) return send(404, 'text/plain', 'not found');
      const type = file.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl'
        : file.endsWith('.ts') ? 'video/mp2t'
        : file.endsWith('.js') ? 'text/javascript' : 'application/octet-stream';
      // Single-file playlists list byte ranges: players ask for them as HTTP ranges.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
      if (range) {
        const start = Number(range[1]);
        const end = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
        if (start > end) return send(416, 'text/plain', 'range not satisfiable');
        res.setHeader('Content-Range', `bytes ${start}-${end}/${body.length}`);
        return send(206, type, body.subarray(start, end + 1));
      }
      send(200, type, body);
    });
  });
  server.keepAliveTimeout = 1000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, log, port: server.address().port }));
  });
}

// GET without caching; status 0 when the request failed.
export async function fetchText(url) {
  try {
    const response = await fetch(url, { cache: 'no-store' });
    return { status: response.status, text: await response.text(), headers: response.headers };
  } catch (e) {
    return { status: 0, text: '', error: String(e) };
  }
}

export function stopServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections?.();
  });
}

// Prints one line per check and keeps the faults; `faulty()` names the checks that found any.
export function checker() {
  const results = [];
  const check = (name, faults, detail = '') => {
    results.push({ name, faults });
    console.log(`${faults.length ? 'FAULT' : 'ok   '} ${name}${detail ? ` ${detail}` : ''}`);
    for (const f of faults) console.log(`        ${f}`);
  };
  check.results = results;
  check.faulty = () => results.filter((r) => r.faults.length).map((r) => r.name);
  check.passed = () => results.filter((r) => !r.faults.length).map((r) => r.name);
  return check;
}

// ffmpeg reads everything the playlist lists; -xerror and -v warning make a missing or
// truncated segment show (exit status or a line on standard error).
export async function ffmpegFaults(url) {
  const ff = await run('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'warning', '-xerror', '-i', url, '-map', '0', '-f', 'null', '-']);
  return [
    ...(ff.code !== 0 ? [`exit ${ff.code}`] : []),
    ...ff.stderr.split('\n').filter(Boolean).map((l) => `stderr: ${l}`),
  ];
}

// Video is counted in decoded frames, audio in packets: the MP4 reader drops the
// AAC priming frame on decoding, which MPEG-TS keeps.
export async function mediaCounts(target) {
  const r = await run('ffprobe', ['-v', 'error', '-count_frames', '-count_packets', '-show_entries',
    'stream=codec_type,nb_read_frames,nb_read_packets', '-of', 'json', target]);
  if (r.code !== 0) return { error: `ffprobe exit ${r.code}: ${r.stderr.trim()}` };
  const counts = {};
  for (const s of JSON.parse(r.stdout).streams ?? []) {
    const n = Number(s.codec_type === 'video' ? s.nb_read_frames : s.nb_read_packets);
    counts[s.codec_type] = (counts[s.codec_type] ?? 0) + n;
  }
  return Object.fromEntries(Object.entries(counts).sort());
}

export async function durationOf(file) {
  const r = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Number(r.stdout.trim());
}

// One headless Chromium for the whole script: starting one costs seconds of CPU, and a
// script plays with several players one after another. Each player still gets a context
// of its own (own cookies, cache and storage), as in a fresh browser.
// Players started side by side share the one launch: the promise is set before any await.
let browser = null;
async function sharedChromium() {
  if (!browser) {
    browser = import('playwright-core')
      .then(({ chromium }) => chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS }));
    browser.catch(() => { browser = null; });
  }
  const launched = browser;
  const b = await launched;
  if (b.isConnected()) return b;
  if (browser === launched) browser = null; // it went away: start another
  return sharedChromium();
}

// Closes the shared Chromium; the script cannot end while it runs.
export async function closeChromium() {
  const b = browser;
  browser = null;
  if (b) await (await b.catch(() => null))?.close().catch(() => {});
}

// Opens the test page of `origin` in a new context of the shared headless Chromium, loads
// `scripts` (names served under /__e2e/), calls fn(page) and closes the context. Uncaught
// page errors are collected in page.errors.
// `launch`: more of Playwright's context options (ignoreHTTPSErrors for a test certificate).
export async function withChromium(origin, scripts, fn, launch = {}) {
  let context;
  try {
    context = await (await sharedChromium()).newContext(launch);
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    await page.goto(`${origin}/__e2e/page.html`);
    for (const name of scripts) await page.addScriptTag({ url: `${origin}/__e2e/${name}` });
    return await fn(page);
  } finally {
    await context?.close().catch(() => {});
  }
}

// Runs in the page before a live player's page function, which then takes
// cueKeeper(video): a live player keeps only the cues near the playhead, so each cue of
// the element's text tracks is noted when seen (keep(), on every sample); list() gives
// them all.
export function installCueKeeper() {
  window.cueKeeper = (video) => {
    const cues = new Map();
    return {
      keep: () => {
        for (const t of video.textTracks)
          for (const c of t.cues ?? [])
            cues.set(`${c.text} ${c.startTime}`, { lang: t.language, start: c.startTime, end: c.endTime, text: c.text });
      },
      list: () => [...cues.values()],
    };
  };
}

// Runs in the page: plays the playlist, resolves with what hls.js and the element
// reported, and every playlist hls.js loaded (live or ended, how many segments, the
// first one's media sequence number). With `switchAt` (a share of the duration) or
// `switchAfter` (seconds, for a live playlist) it forces a switch there, from the best
// variant to the lowest or else to the best, and reports it as `switched`. With `tracks` ({ textIndex, switchAt }) it also shows
// subtitle track textIndex, switches to the other audio track once switchAt seconds are
// played, and reports the tracks listed and the cues shown.
export function playInPage({ url, rate, limitMs, switchAt = null, switchAfter = null, tracks }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const errors = [];
    const warnings = [];
    const playlists = [];
    const ignore = () => {};
    const noRetry = (ms) => ({
      default: {
        maxTimeToFirstByteMs: ms, maxLoadTimeMs: ms,
        timeoutRetry: { maxNumRetry: 0, retryDelayMs: 0, maxRetryDelayMs: 0 },
        errorRetry: { maxNumRetry: 0, retryDelayMs: 0, maxRetryDelayMs: 0 },
      },
    });
    const hls = new Hls({
      debug: { trace: ignore, debug: ignore, log: ignore, info: ignore,
        warn: (...a) => warnings.push(a.join(' ')), error: (...a) => warnings.push('error: ' + a.join(' ')) },
      manifestLoadPolicy: noRetry(20000), playlistLoadPolicy: noRetry(20000), fragLoadPolicy: noRetry(20000),
    });
    let done = false;
    let switched = null;
    if (switchAt !== null || switchAfter !== null) {
      video.addEventListener('timeupdate', () => {
        if (switched || !(video.currentTime > (switchAfter ?? video.duration * switchAt))) return;
        const from = hls.currentLevel;
        // hls.js sorts its levels by bit rate.
        const to = from === hls.levels.length - 1 ? 0 : hls.levels.length - 1;
        switched = { from, to, at: video.currentTime, done: null };
        hls.currentLevel = to;
      });
      hls.on(Hls.Events.LEVEL_SWITCHED, (_, d) => {
        if (switched && d.level === switched.to && switched.done === null) switched.done = video.currentTime;
      });
    }
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const b = video.buffered;
      const buffered = Array.from({ length: b.length }, (_, i) => [b.start(i), b.end(i)]);
      const result = { how, currentTime: video.currentTime, duration: video.duration, buffered, errors, warnings,
        playlists, switched, variants: hls.levels.length, firstBuffered,
        mediaError: video.error ? `${video.error.code} ${video.error.message}` : null };
      if (tracks)
        Object.assign(result, { cues: Array.from(video.textTracks).flatMap((t) => Array.from(t.cues ?? [],
          (c) => ({ lang: t.language, start: c.startTime, end: c.endTime, text: c.text }))), switched: trackSwitch,
          quality: switched, audio: hls.audioTracks.map((t) => ({ lang: t.lang, name: t.name })),
          text: hls.subtitleTracks.map((t) => ({ lang: t.lang, name: t.name })) });
      hls.destroy();
      resolve(result);
    };
    const timer = setTimeout(() => finish('no end reached'), limitMs);
    // Where the first media was buffered: the player's time of the first picture.
    let firstBuffered = null;
    const firstSeen = () => { if (firstBuffered === null && video.buffered.length) firstBuffered = video.buffered.start(0); };
    video.addEventListener('progress', firstSeen);
    video.addEventListener('timeupdate', firstSeen);
    let trackSwitch = null;
    if (tracks) {
      hls.on(Hls.Events.SUBTITLE_TRACKS_UPDATED, () => {
        hls.subtitleDisplay = true;
        hls.subtitleTrack = tracks.textIndex;
      });
      hls.on(Hls.Events.AUDIO_TRACK_SWITCHED, (_, d) => { if (trackSwitch) trackSwitch.done = d.id; });
      video.addEventListener('timeupdate', () => {
        if (!trackSwitch && video.currentTime >= tracks.switchAt) {
          trackSwitch = { at: video.currentTime, to: 1 - hls.audioTrack };
          hls.audioTrack = trackSwitch.to;
        }
      });
    }
    hls.on(Hls.Events.ERROR, (_, d) => {
      // `starved`: nothing was buffered from the playhead on (a stall waiting for data).
      const info = d.bufferInfo;
      errors.push({ type: d.type, details: d.details, fatal: d.fatal, at: video.currentTime,
        reason: d.reason || (d.error && d.error.message) || (d.response && `HTTP ${d.response.code}`) || '',
        starved: info ? info.len === 0 && !(info.buffered ?? []).some((r) => r.end > video.currentTime) : null });
      if (d.fatal) finish('fatal error');
    });
    hls.on(Hls.Events.LEVEL_LOADED, (_, d) =>
      playlists.push({ live: d.details.live, segments: d.details.fragments.length, first: d.details.startSN }));
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      video.playbackRate = rate;
      video.play().catch((e) => errors.push({ type: 'play', details: String(e), fatal: true, reason: '' }));
    });
    video.addEventListener('ratechange', () => { if (video.playbackRate !== rate) video.playbackRate = rate; });
    video.addEventListener('ended', () => finish('ended'));
    video.addEventListener('error', () => finish('media element error'));
    hls.loadSource(url);
    hls.attachMedia(video);
  });
}

// Non-fatal hls.js events good streams raise too: the start offset left by B-frames,
// and a stall with a full buffer at high playback rates.
export const HLSJS_TOLERATED = new Set(['bufferSeekOverHole', 'bufferStalledError']);

// Needs a server from startServer (which serves hls.min.js by default). `ready`, when
// given, is awaited once the browser is up, before playback: a live source started there
// is not half over by the time a slow browser has launched.
export async function playWithHlsJs(origin, url, { rate = PLAYBACK_RATE, limitMs = CLIENT_LIMIT_MS, ready, switchAt = null, switchAfter = null, tracks } = {}) {
  return withChromium(origin, ['hls.min.js'], async (page) => {
    if (ready) await ready();
    const result = await page.evaluate(playInPage, { url, rate, limitMs, switchAt, switchAfter, tracks });
    result.pageErrors = page.errors;
    return result;
  });
}

export function hlsJsFaults(r, expectedEnd) {
  const faults = [];
  if (r.how !== 'ended') faults.push(`playback stopped: ${r.how}${r.mediaError ? ` (${r.mediaError})` : ''}`);
  for (const e of r.errors)
    if (e.fatal || !HLSJS_TOLERATED.has(e.details)) faults.push(`error event ${e.type}/${e.details}${e.fatal ? ' (fatal)' : ''} ${e.reason}`.trim());
  for (const w of r.warnings) if (/hole between fragments/.test(w)) faults.push(`warning: ${w}`);
  for (const e of r.pageErrors) faults.push(`page error: ${e}`);
  // A playlist that leaves out a segment still "ends", only early.
  if (r.how === 'ended' && Math.abs(r.currentTime - expectedEnd) > 0.5)
    faults.push(`ended at ${r.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
  return faults;
}

// The arguments of a live test: --cli BIN --input FILE --work DIR [--duration N].
export function liveArguments() {
  const { values: opt } = parseArgs({
    options: {
      cli: { type: 'string' },
      input: { type: 'string' },
      work: { type: 'string' },
      duration: { type: 'string', default: '2' },
    },
  });
  for (const name of ['cli', 'input', 'work'])
    if (!opt[name]) fail(`--${name} is required`);
  requireModule(HLSJS_SCRIPT);
  return opt;
}

// What hls.js read of a live playlist: live first, ended last, and (unless a sliding
// window keeps its length) growing.
export function livePlaylistFaults(playlists, { grows = true } = {}) {
  if (!playlists.length) return ['hls.js loaded no playlist'];
  const faults = [];
  if (!playlists[0].live) faults.push('the first playlist hls.js read already had the end tag');
  if (playlists.at(-1).live) faults.push('hls.js never read the playlist with its end tag');
  if (grows && playlists.at(-1).segments <= playlists[0].segments) faults.push('the playlist did not grow while hls.js played');
  return faults;
}

export function hlsJsSummary(r) {
  const tolerated = r.errors.filter((e) => !e.fatal && HLSJS_TOLERATED.has(e.details)).map((e) => e.details);
  return `(${r.how} at ${r.currentTime.toFixed(3)} s${tolerated.length ? `; tolerated: ${tolerated.join(', ')}` : ''})`;
}


// Runs in the page: plays the playlist with Shaka Player, resolves with its errors, the
// holes ever seen between buffered ranges, and its own count of gaps jumped and stalls.
// `switchAt` and `tracks` as for hls.js. With `trick`, the rate is asked of Shaka's
// trickPlay(), which plays the I-frame playlist where the multivariant playlist names one.
export function playInPageShaka({ url, rate, limitMs, switchAt = null, tracks, trick = false, gapPadding = 0 }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const errors = [];
    const events = [];
    const holes = new Map();
    const logs = [];
    shaka.polyfill.installAll();
    shaka.log.setLevel(shaka.log.Level.INFO);
    const player = new shaka.Player();
    const once = { maxAttempts: 1, baseDelay: 100, backoffFactor: 1, fuzzFactor: 0, timeout: 20000 };
    // A stall is playback standing still with media buffered ahead. One from the stream
    // stands until Shaka nudges it; at 8 times the speed on a loaded machine the decoder
    // alone can fall a second behind and catch up, which Shaka's default of 1 s took for one.
    player.configure({
      streaming: { retryParameters: once, gapPadding, stallThreshold: 3 },
      manifest: { retryParameters: once },
    });
    let done = false;
    let switched = null;
    if (switchAt !== null) {
      player.configure({ abr: { enabled: false } });
      video.addEventListener('timeupdate', () => {
        if (switched || !(video.currentTime > video.duration * switchAt)) return;
        const all = player.getVariantTracks();
        const active = all.find((t) => t.active);
        // Among the variants of the language playing.
        const tracks = all.filter((t) => t.language === active?.language).sort((a, b) => a.bandwidth - b.bandwidth);
        const to = active === tracks.at(-1) ? tracks[0] : tracks.at(-1);
        switched = { from: active && active.height, to: to.height, at: video.currentTime, done: null };
        player.selectVariantTrack(to, true);
      });
      player.addEventListener('variantchanged', () => {
        const active = player.getVariantTracks().find((t) => t.active);
        if (switched && active && active.height === switched.to && switched.done === null)
          switched.done = video.currentTime;
      });
    }
    let firstBuffered = null;
    const sample = () => {
      const b = video.buffered;
      if (firstBuffered === null && b.length) firstBuffered = b.start(0);
      for (let i = 1; i < b.length; i++) {
        const key = `${b.end(i - 1).toFixed(3)}-${b.start(i).toFixed(3)}`;
        if (!holes.has(key)) holes.set(key, [b.end(i - 1), b.start(i)]);
      }
    };
    const finish = async (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sample();
      const b = video.buffered;
      const buffered = Array.from({ length: b.length }, (_, i) => [b.start(i), b.end(i)]);
      const stats = player.getStats();
      const result = { how, currentTime: video.currentTime, duration: video.duration, buffered, errors, events,
        holes: [...holes.values()], firstBuffered, gapsJumped: stats.gapsJumped, stallsDetected: stats.stallsDetected,
        decodedFrames: stats.decodedFrames, videoTracks: player.getVariantTracks().filter((t) => t.videoCodec).length,
        switched, variants: player.getVariantTracks().length,
        mediaError: video.error ? `${video.error.code} ${video.error.message}` : null };
      if (tracks)
        Object.assign(result, { cues: Array.from(video.textTracks).flatMap((t) => Array.from(t.cues ?? [],
          (c) => ({ lang: t.language, start: c.startTime, end: c.endTime, text: c.text }))),
          switched: trackSwitch, quality: switched, audio: listed.audio, text: listed.text,
          audioNow: (player.getAudioTracks().find((t) => t.active) ?? {}).language });
      await player.destroy().catch(() => {});
      resolve(result);
    };
    const timer = setTimeout(() => finish('no end reached'), limitMs);
    player.addEventListener('error', (e) => {
      const d = e.detail;
      errors.push({ code: d.code, severity: d.severity, category: d.category, message: d.message || '',
        data: JSON.stringify(d.data).slice(0, 300) });
      if (d.severity === 2) finish('critical error');
    });
    for (const name of ['gapjumped', 'stalldetected'])
      player.addEventListener(name, () => events.push({ name, at: video.currentTime }));
    video.addEventListener('progress', sample);
    video.addEventListener('timeupdate', sample);
    let trackSwitch = null;
    const listed = { audio: [], text: [] };
    if (tracks)
      video.addEventListener('timeupdate', () => {
        if (trackSwitch || video.currentTime < tracks.switchAt) return;
        const other = player.getAudioTracks().find((t) => !t.active);
        trackSwitch = { at: video.currentTime, to: other?.language };
        if (other) player.selectAudioTrack(other);
      });
    video.addEventListener('ended', () => finish('ended'));
    video.addEventListener('error', () => finish('media element error'));
    player.attach(video)
      .then(() => player.load(url))
      .then(() => {
        if (tracks) {
          listed.audio = player.getAudioTracks().map((t) => ({ lang: t.language, name: t.label }));
          const texts = player.getTextTracks();
          listed.text = texts.map((t) => ({ lang: t.language, name: t.label }));
          if (texts[tracks.textIndex]) player.selectTextTrack(texts[tracks.textIndex]);
        }
        if (trick) {
          const played = video.play();
          player.trickPlay(rate);
          return played;
        }
        video.playbackRate = rate;
        return video.play();
      })
      .catch((e) => {
        errors.push({ code: e.code ?? 'load', severity: 2, category: e.category, message: String(e.message || e),
          data: JSON.stringify(e.data || []).slice(0, 300) });
        finish('load failed');
      });
  });
}

// Needs a server from startServer (which serves shaka.js by default).
export async function playWithShaka(origin, url, { rate = PLAYBACK_RATE, limitMs = CLIENT_LIMIT_MS, switchAt = null, tracks, trick = false, gapPadding = 0 } = {}) {
  return withChromium(origin, ['shaka.js'], async (page) => {
    const console_ = [];
    page.on('console', (m) => console_.push(`${m.type()}: ${m.text()}`));
    const result = await page.evaluate(playInPageShaka, { url, rate, limitMs, switchAt, tracks, trick, gapPadding });
    result.pageErrors = page.errors;
    result.console = console_;
    return result;
  });
}

// A gap Shaka jumps before the first buffered range is the start offset that B-frames
// leave (ffmpeg's own HLS output has it too); any other jump skips media.
const SHAKA_START_GAP = 0.5;

// `videoFrames`: the input's count; Shaka leaves out a video stream it cannot play
// and plays the audio alone.
export function shakaFaults(r, expectedEnd, { videoFrames = 0 } = {}) {
  const faults = [];
  if (videoFrames > 0 && !r.decodedFrames) faults.push(`no video frame decoded (${r.videoTracks} video tracks)`);
  if (r.how !== 'ended') faults.push(`playback stopped: ${r.how}${r.mediaError ? ` (${r.mediaError})` : ''}`);
  for (const e of r.errors) faults.push(`Shaka error ${e.code} (severity ${e.severity}) ${e.message} ${e.data}`.trim());
  for (const [from, to] of r.holes) faults.push(`hole in the buffered media from ${from.toFixed(3)} s to ${to.toFixed(3)} s`);
  for (const e of r.events)
    if (e.name !== 'gapjumped' || e.at > SHAKA_START_GAP) faults.push(`${e.name} at ${e.at.toFixed(3)} s`);
  for (const e of r.pageErrors) faults.push(`page error: ${e}`);
  if (r.how === 'ended') {
    if (Math.abs(r.currentTime - expectedEnd) > 0.5)
      faults.push(`ended at ${r.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
    else if (r.currentTime < r.duration - 0.1)
      faults.push(`ended at ${r.currentTime.toFixed(3)} s, before the duration ${r.duration.toFixed(3)} s`);
  }
  return faults;
}

export function shakaSummary(r) {
  const notes = r.console.filter((l) => /^(error|warning): /.test(l) && !/transmuxWorkerUrl/.test(l));
  return `(${r.how} at ${r.currentTime.toFixed(3)} s of ${r.duration.toFixed(3)} s; ${r.decodedFrames} video frames, `
    + `gaps jumped ${r.gapsJumped}, stalls ${r.stallsDetected})`
    + (notes.length ? `\n        Shaka said: ${notes.join('\n        Shaka said: ')}` : '');
}

// A forced switch of variant (from playWithHlsJs or playWithShaka with switchAt) that was
// never asked for or never took effect.
export function switchFaults(r) {
  if (r.variants < 2) return [`only ${r.variants} variant(s) to switch between`];
  if (!r.switched) return ['playback never reached the point of the switch'];
  if (r.switched.done === null)
    return [`switch from ${r.switched.from} to ${r.switched.to} asked at ${r.switched.at.toFixed(3)} s never took effect`];
  return [];
}

// Runs in the page: plays the playlist with video.js, its own HLS engine (VHS) forced over
// any the browser has, and resolves with how it ended, the player's error, the pictures
// decoded and VHS's warnings (gaps it skipped, playlists it excluded).
function playInPageVideoJs({ url, rate, limitMs }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const warnings = [];
    const log = videojs.log;
    log.warn = (...a) => warnings.push(a.join(' '));
    log.error = (...a) => warnings.push('error: ' + a.join(' '));
    const player = videojs(video, {
      muted: true,
      html5: { vhs: { overrideNative: true }, nativeAudioTracks: false, nativeVideoTracks: false },
    });
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const e = player.error();
      const result = { how, currentTime: player.currentTime(), duration: player.duration(), warnings,
        error: e ? `${e.code} ${e.message}` : null,
        decodedFrames: video.getVideoPlaybackQuality().totalVideoFrames };
      player.dispose();
      resolve(result);
    };
    const timer = setTimeout(() => finish('no end reached'), limitMs);
    player.on('ended', () => finish('ended'));
    player.on('error', () => finish('player error'));
    player.on('ratechange', () => { if (player.playbackRate() !== rate) player.playbackRate(rate); });
    player.ready(() => {
      player.src({ src: url, type: 'application/x-mpegURL' });
      player.playbackRate(rate);
      player.play()?.catch((e) => warnings.push(`play: ${e}`));
    });
  });
}

// Needs a server from startServer (which serves video.min.js by default).
export async function playWithVideoJs(origin, url, { rate = PLAYBACK_RATE, limitMs = CLIENT_LIMIT_MS } = {}) {
  return withChromium(origin, ['video.min.js'], async (page) => {
    const result = await page.evaluate(playInPageVideoJs, { url, rate, limitMs });
    result.pageErrors = page.errors;
    return result;
  });
}

// video.js must come to the input's end with pictures decoded and no player error. It
// plays on past a truncated segment: with `videoFrames` (the input's count; 0 for audio
// alone) the pictures it had (shown or dropped) must be as many, within 2 %.
export function videoJsFaults(r, expectedEnd, { videoFrames = null } = {}) {
  const faults = [];
  if (r.how !== 'ended') faults.push(`playback stopped: ${r.how}${r.error ? ` (${r.error})` : ''}`);
  else if (Math.abs(r.currentTime - expectedEnd) > 0.5)
    faults.push(`ended at ${r.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
  if (videoFrames === null ? !r.decodedFrames : r.decodedFrames < videoFrames * 0.98)
    faults.push(`${r.decodedFrames} video frames, the input has ${videoFrames ?? 'some'}`);
  for (const e of r.pageErrors) faults.push(`page error: ${e}`);
  return faults;
}

export function videoJsSummary(r) {
  return `(${r.how} at ${r.currentTime.toFixed(3)} s; ${r.decodedFrames} video frames)`
    + (r.warnings.length ? `\n        video.js said: ${r.warnings.slice(0, 5).join('\n        video.js said: ')}` : '');
}

// "LENGTH@OFFSET" as numbers.
function byteRange(text) {
  const [length, offset] = text.split('@').map(Number);
  return { length, offset };
}

// The playlist's lines (CR LF or LF), its tags by name (first value) and its segments
// with their EXTINF text, duration and URI resolved against `base`, and what the tags
// before each say: `range` (EXT-X-BYTERANGE), `discontinuity`, `dateTime` (ms).
// `map`: EXT-X-MAP's url and range.
export function parsePlaylist(text, base) {
  const lines = text.split(/\r?\n/);
  if (lines.at(-1) === '') lines.pop();
  const tags = new Map();
  const segments = [];
  const resolve = (uri) => (base ? new URL(uri, base).href : uri);
  let map = null;
  let extinf = null, range = null, discontinuity = false, dateTime = null;
  for (const line of lines) {
    if (line.startsWith('#')) {
      const colon = line.indexOf(':');
      const name = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1);
      if (name === '#EXTINF') extinf = value.split(',')[0];
      else if (name === '#EXT-X-BYTERANGE') range = byteRange(value);
      else if (name === '#EXT-X-DISCONTINUITY') discontinuity = true;
      else if (name === '#EXT-X-PROGRAM-DATE-TIME') dateTime = Date.parse(value);
      else if (!tags.has(name)) tags.set(name, value);
      if (name === '#EXT-X-MAP') {
        const uri = /URI="([^"]*)"/.exec(value)?.[1] ?? '';
        const r = /BYTERANGE="([^"]*)"/.exec(value)?.[1];
        map = { uri, url: resolve(uri), range: r ? byteRange(r) : null };
      }
    } else if (line) {
      segments.push({ extinf, duration: Number(extinf), uri: line, url: resolve(line), range, discontinuity, dateTime });
      extinf = range = dateTime = null;
      discontinuity = false;
    }
  }
  return { lines, tags, segments, map, crlf: !/(^|[^\r])\n/.test(text) };
}

// A script's exit status: 1 when a check failed (with the requests the server saw), else
// 0 with its work folder removed.
export function finishRun(check, requestLog, work) {
  if (check.faulty().length) {
    console.log(`requests:\n${requestLog.join('\n')}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

// Runs a script's main and sets the process's exit status from it; a throw is a failure.
export async function runMain(main) {
  process.exitCode = await main().catch((e) => {
    console.error(e);
    return 1;
  });
  await closeChromium();
}

// Shaka Player's trick play (player.trickPlay at `rate`) through a multivariant playlist:
// it reads the I-frame playlist, one key frame's byte range at a time, and must come to
// the input's end (not the element's duration, which a failed append shrinks) without
// an error. Holes between the key frames it shows are what trick play is.
// `gapPadding`: Shaka's streaming.gapPadding (0 unless a device sets it), how far past a
// gap's end it seeks when it jumps one.
export async function trickPlayFaults(origin, url, expectedEnd, log, { rate = PLAYBACK_RATE, gapPadding = 0 } = {}) {
  const before = log.length;
  const r = await playWithShaka(origin, url, { rate, trick: true, gapPadding });
  const faults = [];
  if (r.how !== 'ended') faults.push(`playback stopped: ${r.how}${r.mediaError ? ` (${r.mediaError})` : ''}`);
  else if (Math.abs(r.currentTime - expectedEnd) > 0.5)
    faults.push(`ended at ${r.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
  if (!r.decodedFrames) faults.push('no video frame decoded');
  for (const e of r.errors) faults.push(`Shaka error ${e.code} (severity ${e.severity}) ${e.message} ${e.data}`.trim());
  for (const e of r.pageErrors) faults.push(`page error: ${e}`);
  const ranges = log.slice(before).filter((l) => / 206$/.test(l)).length;
  if (!log.slice(before).some((l) => /-iframes\.m3u8 200$/.test(l))) faults.push('the I-frame playlist was never read');
  return { faults, summary: `(${r.how} at ${r.currentTime.toFixed(3)} s; ${r.decodedFrames} video frames, ${ranges} ranges read)` };
}

// Every playlist under `dir` (subfolders too) parsed by hls-parser in strict mode, which
// throws on what RFC 8216 forbids (a missing tag, an EXTINF above the target, ...).
export async function strictParseFaults(dir) {
  const { default: HLS } = await import('hls-parser');
  HLS.setOptions({ strictMode: true });
  const faults = [];
  let parsed = 0;
  for (const name of fs.readdirSync(dir, { recursive: true })) {
    if (!String(name).endsWith('.m3u8')) continue;
    try {
      HLS.parse(fs.readFileSync(path.join(dir, String(name)), 'utf8'));
      parsed++;
    } catch (e) {
      faults.push(`${name}: ${e.message}`);
    }
  }
  if (!parsed && !faults.length) faults.push(`no playlist in ${dir}`);
  return { faults, summary: `(${parsed} playlists)` };
}

// GStreamer's playbin3 plays `url` to its end with no error (sinks unsynchronised: as
// fast as it decodes).
// `log`: the request log of the server `url` is on. GStreamer 1.22's hlsdemux2 can read a
// short playlist to its end before its output thread has set up the stream, and then says
// "Couldn't download fragments" though every download succeeded (a race that a loaded
// machine makes likely). When the log shows every request of that run answered in full,
// the run is made once more; a download that really failed shows in the log and stays a fault.
export async function gstreamerFaults(url, log = null) {
  const sink = 'fakesink sync=false';
  const play = async () => {
    const from = log?.length ?? 0;
    const r = await run('gst-launch-1.0', ['-q', 'playbin3', `uri=${url}`, `video-sink=${sink}`, `audio-sink=${sink}`]);
    return { r, requests: log ? log.slice(from) : [] };
  };
  const faults = ({ r }) => (r.code === 0 && !/ERROR/.test(r.stdout + r.stderr) ? []
    : [`exit ${r.code}: ${(r.stdout + r.stderr).trim().split('\n').slice(0, 3).join(' | ')}`]);
  const first = await play();
  const raced = /Couldn't download fragments/.test(first.r.stdout + first.r.stderr) && first.requests.length
    && first.requests.every((l) => / 20[06]$/.test(l));
  if (!raced) return faults(first);
  console.log(`note  GStreamer said "Couldn't download fragments" with all ${first.requests.length} requests answered; once more`);
  return faults(await play());
}
