// End to end with real clients: cuts INPUT with velomar-cli into a fresh directory,
// serves it on 127.0.0.1 and checks that
//   ffmpeg    reads the whole playlist with nothing on standard error,
//   ffprobe   counts as many video frames and audio packets through the playlist
//             as in the input,
//   hls.js    in headless Chromium plays it to the end with no error event.
//
//   node e2e.mjs --cli BIN --input FILE --work DIR [--dir NAME] [--index-name NAME]
//                [--duration N] [--damage truncate|delete]
//
// With --damage, one segment is spoiled after the cut and the run passes only when
// every check reports the fault: proof that the checks themselves bite.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' },
    input: { type: 'string' },
    work: { type: 'string' },
    dir: { type: 'string', default: 'hls' },
    'index-name': { type: 'string', default: 'video_list' },
    duration: { type: 'string', default: '3' },
    damage: { type: 'string' },
  },
});
for (const name of ['cli', 'input', 'work'])
  if (!opt[name]) fail(`--${name} is required`);
if (opt.damage && !['truncate', 'delete'].includes(opt.damage))
  fail(`--damage must be truncate or delete, not '${opt.damage}'`);

const hlsScript = path.join(here, 'node_modules/hls.js/dist/hls.min.js');
if (!fs.existsSync(hlsScript))
  fail(`${hlsScript} is missing: run 'npm ci' in tests/e2e (scripts/test.sh does)`);
const { chromium } = await import('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const PLAYBACK_RATE = 8;
// Only a broken stream can hang a client; a good one plays in seconds.
const CLIENT_LIMIT_MS = 90_000;

function fail(message) {
  console.error(`e2e: ${message}`);
  process.exit(1);
}

// Asynchronous, so that the server keeps answering while a client runs. `code` is the
// exit status, or what stopped the program.
function run(file, args, timeout = CLIENT_LIMIT_MS) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout, maxBuffer: 64 << 20, encoding: 'utf8' }, (error, stdout, stderr) => {
      const code = !error ? 0 : typeof error.code === 'number' ? error.code : error.signal ?? error.code;
      resolve({ code, stdout, stderr });
    });
  });
}

// Static files from `root`, plus the test page and hls.js under /__e2e/.
function startServer(root) {
  const log = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file;
    if (url.pathname === '/__e2e/page.html') file = null;
    else if (url.pathname === '/__e2e/hls.min.js') file = hlsScript;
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
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    if (file === null) return send(200, 'text/html', '<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,"><video muted playsinline></video>');
    fs.readFile(file ?? '', (error, body) => {
      if (error) return send(404, 'text/plain', 'not found');
      const type = file.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl'
        : file.endsWith('.ts') ? 'video/mp2t'
        : file.endsWith('.js') ? 'text/javascript' : 'application/octet-stream';
      send(200, type, body);
    });
  });
  server.keepAliveTimeout = 1000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, log, port: server.address().port }));
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections?.();
  });
}

// Video is counted in decoded frames, audio in packets: the MP4 reader drops the
// AAC priming frame on decoding, which MPEG-TS keeps.
async function mediaCounts(target) {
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

async function durationOf(file) {
  const r = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Number(r.stdout.trim());
}

// Runs in the page: plays the playlist, resolves with what hls.js and the element reported.
function playInPage({ url, rate, limitMs }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const errors = [];
    const warnings = [];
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
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const b = video.buffered;
      const buffered = Array.from({ length: b.length }, (_, i) => [b.start(i), b.end(i)]);
      const result = { how, currentTime: video.currentTime, duration: video.duration, buffered, errors, warnings,
        mediaError: video.error ? `${video.error.code} ${video.error.message}` : null };
      hls.destroy();
      resolve(result);
    };
    const timer = setTimeout(() => finish('no end reached'), limitMs);
    hls.on(Hls.Events.ERROR, (_, d) => {
      errors.push({ type: d.type, details: d.details, fatal: d.fatal,
        reason: d.reason || (d.error && d.error.message) || (d.response && `HTTP ${d.response.code}`) || '' });
      if (d.fatal) finish('fatal error');
    });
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

// Non-fatal events good streams raise too: the start offset left by B-frames, and a
// stall with a full buffer at high playback rates.
const TOLERATED = new Set(['bufferSeekOverHole', 'bufferStalledError']);

async function playWithHlsJs(origin, url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velomar-e2e-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--autoplay-policy=no-user-gesture-required'],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(`${origin}/__e2e/page.html`);
    await page.addScriptTag({ url: `${origin}/__e2e/hls.min.js` });
    const result = await page.evaluate(playInPage, { url, rate: PLAYBACK_RATE, limitMs: CLIENT_LIMIT_MS });
    result.pageErrors = pageErrors;
    return result;
  } finally {
    await context?.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

function hlsJsFaults(r, expectedEnd) {
  const faults = [];
  if (r.how !== 'ended') faults.push(`playback stopped: ${r.how}${r.mediaError ? ` (${r.mediaError})` : ''}`);
  for (const e of r.errors)
    if (e.fatal || !TOLERATED.has(e.details)) faults.push(`error event ${e.type}/${e.details}${e.fatal ? ' (fatal)' : ''} ${e.reason}`.trim());
  for (const w of r.warnings) if (/hole between fragments/.test(w)) faults.push(`warning: ${w}`);
  for (const e of r.pageErrors) faults.push(`page error: ${e}`);
  // A playlist that leaves out a segment still "ends", only early.
  if (r.how === 'ended' && Math.abs(r.currentTime - expectedEnd) > 0.5)
    faults.push(`ended at ${r.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
  return faults;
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
  const results = [];
  const check = (name, faults, detail = '') => {
    results.push({ name, faults });
    console.log(`${faults.length ? 'FAULT' : 'ok   '} ${name}${detail ? ` ${detail}` : ''}`);
    for (const f of faults) console.log(`        ${f}`);
  };
  try {
    const cut = await run(opt.cli, ['--server', '127.0.0.1', '--port', String(port), '--duration', opt.duration,
      '--index-name', index, input, outDir]);
    console.log(`velomar-cli --server 127.0.0.1 --port ${port} --duration ${opt.duration} --index-name '${index}' '${input}' '${outDir}'`);
    if (cut.code !== 0) fail(`velomar-cli exit ${cut.code}\n${cut.stdout}${cut.stderr}`);
    const playlist = fs.readFileSync(path.join(outDir, `${index}.m3u8`), 'utf8');
    const segments = playlist.split(/\r?\n/).filter((l) => l && !l.startsWith('#'));
    console.log(`playlist: ${segments.length} segments`);
    if (segments.length < 2) fail('the input should make at least two segments');

    if (opt.damage) {
      // A middle segment, so that both neighbours exist.
      const victim = path.join(outDir, decodeURIComponent(new URL(segments[Math.floor(segments.length / 2)]).pathname).split('/').pop());
      if (opt.damage === 'delete') fs.rmSync(victim);
      else fs.truncateSync(victim, Math.floor(fs.statSync(victim).size / 2));
      console.log(`damaged (${opt.damage}): ${victim}`);
    }

    const url = `${origin}/${encodeURIComponent(opt.dir)}/${encodeURIComponent(index)}.m3u8`;
    const ff = await run('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'warning', '-xerror', '-i', url, '-map', '0', '-f', 'null', '-']);
    check('ffmpeg reads the playlist', [
      ...(ff.code !== 0 ? [`exit ${ff.code}`] : []),
      ...ff.stderr.split('\n').filter(Boolean).map((l) => `stderr: ${l}`),
    ]);

    const [want, got] = await Promise.all([mediaCounts(input), mediaCounts(url)]);
    check('ffprobe counts', JSON.stringify(want) === JSON.stringify(got) ? [] : [`input ${JSON.stringify(want)}, playlist ${JSON.stringify(got)}`],
      JSON.stringify(got));

    const expectedEnd = await durationOf(input);
    const played = await playWithHlsJs(origin, url);
    const tolerated = played.errors.filter((e) => !e.fatal && TOLERATED.has(e.details)).map((e) => e.details);
    check('hls.js plays to the end', hlsJsFaults(played, expectedEnd),
      `(${played.how} at ${played.currentTime.toFixed(3)} s${tolerated.length ? `; tolerated: ${tolerated.join(', ')}` : ''})`);
  } finally {
    await stopServer(server);
  }

  const faulty = results.filter((r) => r.faults.length).map((r) => r.name);
  if (opt.damage) {
    const missed = results.filter((r) => !r.faults.length).map((r) => r.name);
    if (missed.length) {
      console.log(`the damaged stream passed: ${missed.join('; ')}`);
      console.log(log.join('\n'));
      return 1;
    }
    console.log('every check caught the damaged stream');
    fs.rmSync(work, { recursive: true, force: true });
    return 0;
  }
  if (faulty.length) {
    console.log(`requests:\n${log.join('\n')}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

process.exitCode = await main().catch((e) => {
  console.error(e);
  return 1;
});
