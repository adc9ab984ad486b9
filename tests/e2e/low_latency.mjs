// A low-latency channel from the built-in server, played live (at rate 1) in headless
// Chromium by hls.js (lowLatencyMode) or Shaka Player (streaming.lowLatencyMode), on a
// page of another origin:
//   `velomar-cli --serve --standard --realtime --low-latency` cuts INPUT at its own pace;
//   the player joins once the first segment is listed and plays to the input's end;
//   latency = wall clock - program date-time of the frame on screen, sampled every
//   250 ms while playing (one clock: everything runs on 127.0.0.1); stalls = 'waiting'
//   events after playback began.
// As a test (default) it checks that the player played to the end without a fatal error,
// read parts and blocking playlist reloads, and stayed below HOLD-BACK (a player that
// ignored the parts would sit at three target durations or more). With --json FILE it
// also writes the measurements, for bench/latency.sh.
//
//   node low_latency.mjs --cli BIN --input FILE --work DIR [--player hlsjs|shaka]
//        [--part SECONDS] [--json FILE] [--seconds N (play at most N s)]
//        [--tls (HTTPS with a certificate made here: HTTP/2 by ALPN)]
//        [--source file|srt (srt: a `--live` job fed INPUT at its pace by an ffmpeg SRT
//         publisher on 127.0.0.1; the channel ends 10 s after the publisher does)]
//        [--ladder RUNGS (a `--ladder` channel played through its multivariant playlist,
//         with a forced switch of variant after 8 s of play; also checked: the switch took
//         effect on screen, and hls.js asked the new variant's playlist first with the
//         blocking reload its rendition report gave)]
//        [--all-audio (the audio as renditions of their own, beside the variants)]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, fetchText, freePort, run, runMain, sleep, startServer, stopServer, withChromium,
} from './lib.mjs';

const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' },
    input: { type: 'string' },
    work: { type: 'string' },
    player: { type: 'string', default: 'hlsjs' },
    part: { type: 'string', default: '0.333' },
    json: { type: 'string' },
    seconds: { type: 'string' },
    tls: { type: 'boolean' },
    source: { type: 'string', default: 'file' },
    ladder: { type: 'string' },
    'all-audio': { type: 'boolean' },
  },
});
for (const name of ['cli', 'input', 'work'])
  if (!opt[name]) fail(`--${name} is required`);
if (!['hlsjs', 'shaka'].includes(opt.player)) fail('--player is hlsjs or shaka');
if (!['file', 'srt'].includes(opt.source)) fail('--source is file or srt');

// Runs in the page: plays `url` live and samples the latency until the stream ends.
function playLive({ url, player, limitMs, endsAt, switchAfter }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const samples = [];
    const errors = [];
    let stalls = 0;
    let playing = false;
    let done = false;
    let dateOnScreen;
    let destroy;
    let parts = () => 0;
    let live = () => true;
    // A forced switch of variant once `switchAfter` seconds have played: `to()` asks for
    // it and returns the height switched to.
    let switchTo = null;
    let switched = null;
    if (player === 'hlsjs') {
      // As the player page sets it up (serve/web/player.html).
      const hls = new Hls({ lowLatencyMode: true, maxLiveSyncPlaybackRate: 1.5 });
      hls.on(Hls.Events.ERROR, (_, d) => {
        errors.push({ details: d.details, fatal: d.fatal, at: Number(video.currentTime.toFixed(2)), reason: d.reason || (d.response && `HTTP ${d.response.code}`) || '' });
        if (d.fatal) finish('fatal error');
      });
      dateOnScreen = () => hls.playingDate;
      live = () => hls.levels[hls.currentLevel]?.details?.live !== false;
      parts = () => hls.levels[hls.currentLevel]?.details?.partList?.length ?? 0;
      window.hlsTarget = () => hls.targetLatency;
      switchTo = () => {
        // hls.js sorts its levels by bit rate.
        const from = hls.currentLevel;
        const to = from === hls.levels.length - 1 ? 0 : hls.levels.length - 1;
        // At the next part, as a switch of its own would: the buffer stays.
        hls.nextLevel = to;
        return { height: hls.levels[to].height, uri: hls.levels[to].uri };
      };
      hls.once(Hls.Events.FRAG_BUFFERED, () => video.play().catch((e) => errors.push({ details: String(e), fatal: true })));
      hls.loadSource(url);
      hls.attachMedia(video);
      destroy = () => hls.destroy();
    } else {
      shaka.polyfill.installAll();
      const p = new shaka.Player();
      p.configure({ streaming: { lowLatencyMode: true } });
      p.addEventListener('error', (e) => {
        errors.push({ details: `${e.detail.code}`, fatal: e.detail.severity === 2, reason: e.detail.message || '' });
        if (e.detail.severity === 2) finish('critical error');
      });
      dateOnScreen = () => p.getPlayheadTimeAsDate();
      live = () => p.isLive();
      switchTo = () => {
        p.configure({ abr: { enabled: false } });
        const tracks = p.getVariantTracks().sort((a, b) => a.bandwidth - b.bandwidth);
        const to = tracks.find((t) => t.active) === tracks.at(-1) ? tracks[0] : tracks.at(-1);
        p.selectVariantTrack(to, true);
        return { height: to.height };
      };
      p.attach(video).then(() => p.load(url)).then(() => video.play())
        .catch((e) => { errors.push({ details: String(e.code ?? e), fatal: true, reason: String(e.message ?? '') }); finish('load failed'); });
      destroy = () => p.destroy();
    }
    // The end of an ended stream: played up to what is buffered.
    const atEnd = () => !live() && video.buffered.length && video.currentTime >= video.buffered.end(video.buffered.length - 1) - 0.3;
    const stallTimes = [];
    video.addEventListener('playing', () => { playing = true; });
    video.addEventListener('waiting', () => {
      // Waiting in the input's last second is the channel's end, not a stall: an SRT
      // channel lists its end tag only once the publisher has been gone a while.
      if (playing && !atEnd() && video.currentTime < endsAt - 1) {
        stalls += 1;
        stallTimes.push(video.currentTime);
      }
    });
    let last = -1;
    let startedAt = null;
    const sampler = setInterval(() => {
      if (atEnd()) return finish('ended');
      if (switchAfter && playing && startedAt === null) startedAt = video.currentTime;
      if (switchAfter && startedAt !== null && !switched && video.currentTime > startedAt + switchAfter) {
        switched = { at: video.currentTime, shown: null, ...switchTo() };
      } else if (switched && switched.shown === null && video.videoHeight === switched.height) {
        switched.shown = video.currentTime;
      }
      const date = dateOnScreen();
      // Only while the picture moves: a player waiting for data shows no newer frame.
      if (playing && !video.paused && date && video.currentTime !== last) samples.push((Date.now() - date.getTime()) / 1000);
      last = video.currentTime;
    }, 250);
    const finish = async (how) => {
      if (done) return;
      done = true;
      clearInterval(sampler);
      clearTimeout(timer);
      const result = { target: window.hlsTarget?.(), switched, how, samples, stalls, stallTimes, errors, parts: parts(), currentTime: video.currentTime };
      try { await destroy(); } catch { /* gone */ }
      resolve(result);
    };
    const timer = setTimeout(() => finish('time limit'), limitMs);
    video.addEventListener('ended', () => finish('ended'));
    video.addEventListener('error', () => finish('media element error'));
  });
}

const percentile = (sorted, p) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * (sorted.length - 1) + 0.5))] : NaN;

async function main() {
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const origin = `${opt.tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const url = `${origin}/hls/${opt.ladder || opt['all-audio'] ? 'master' : 'video_list'}.m3u8`;
  // Joined once the first variant has three whole segments.
  const joinUrl = `${origin}/hls/${opt.ladder ? `${opt.ladder.split(',')[0].split(':')[0]}/` : ''}video_list.m3u8`;
  const tlsArgs = [];
  let ca = null; // the test certificate, which alone is trusted for the server
  if (opt.tls) {
    const [cert, key] = [path.join(work, 'cert.pem'), path.join(work, 'key.pem')];
    const made = await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
    if (made.code !== 0) throw new Error(`openssl: ${made.stderr}`);
    tlsArgs.push('--tls-cert', cert, '--tls-key', key);
    ca = fs.readFileSync(cert);
  }
  const getText = (u) => (!ca ? fetchText(u) : new Promise((resolve) => {
    https.get(u, { ca }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    }).on('error', () => resolve({ status: 0, text: '' }));
  }));
  const inputSeconds = await durationOf(input);
  const check = checker();
  const srt = opt.source === 'srt' ? `srt://127.0.0.1:${await freePort()}` : null;
  const args = ['--serve', ...tlsArgs, '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port), '--standard',
    ...(srt ? ['--live', '--live-timeout', '10'] : ['--realtime']), '--low-latency', '--part-duration', opt.part,
    ...(opt.ladder ? ['--ladder', opt.ladder, '--preset', 'ultrafast'] : []),
    ...(opt['all-audio'] ? ['--all-audio'] : []),
    srt ? `${srt}?mode=listener` : input, path.join(work, 'hls')];
  let publisher = null;
  // The page's own origin serves nothing of the work folder (the test key is there).
  fs.mkdirSync(path.join(work, 'page'));
  const pageServer = await startServer(path.join(work, 'page'));
  let cli;
  let cliOutput = '';
  try {
    const result = await withChromium(`http://127.0.0.1:${pageServer.port}`, [opt.player === 'hlsjs' ? 'hls.min.js' : 'shaka.js'], async (page) => {
      const requests = [];
      page.on('request', (r) => requests.push(r.url()));
      // The protocol of each answer from the channel's server, as the browser's network stack saw it.
      const protocols = {};
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Network.enable');
      cdp.on('Network.responseReceived', (e) => {
        if (e.response.url.startsWith(url.slice(0, url.indexOf('/', 8))))
          protocols[e.response.protocol] = (protocols[e.response.protocol] ?? 0) + 1;
      });
      console.log(`velomar-cli ${args.join(' ')}`);
      cli = spawn(opt.cli, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      cli.stdout.on('data', (d) => { cliOutput += d; });
      cli.stderr.on('data', (d) => { cliOutput += d; });
      if (srt) {
        for (const started = Date.now(); Date.now() - started < 30_000 && !/waiting for a publisher/.test(cliOutput);)
          await sleep(100);
        publisher = spawn('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-re', '-i', input, '-c', 'copy',
          '-f', 'mpegts', `${srt}?mode=caller`], { stdio: 'ignore' });
      }
      let first = null;
      for (const started = Date.now(); Date.now() - started < 30_000 && cli.exitCode === null; await sleep(100)) {
        const r = await getText(joinUrl);
        // A viewer joins a channel that has been on for a while: three whole segments.
        if (r.status === 200 && (r.text.match(/^#EXTINF/gm) ?? []).length >= 3) {
          first = r.text;
          break;
        }
      }
      if (!first) throw new Error(`no playlist with a segment at ${url}:\n${cliOutput}`);
      const limitMs = (opt.seconds ? Number(opt.seconds) : inputSeconds + 30) * 1000;
      const r = await page.evaluate(playLive, { url, player: opt.player, limitMs, endsAt: inputSeconds, switchAfter: opt.ladder ? 8 : 0 });
      r.requests = requests;
      r.protocols = protocols;
      r.holdBack = Number(/HOLD-BACK=([0-9.]+)/.exec(first.replace(/PART-HOLD-BACK=[0-9.]+/, ''))?.[1]);
      return r;
    }, { ignoreHTTPSErrors: !!opt.tls });
    const sorted = [...result.samples].sort((a, b) => a - b);
    const summary = {
      player: opt.player, source: opt.source, part: Number(opt.part), protocols: result.protocols, how: result.how, samples: sorted.length,
      median: percentile(sorted, 0.5), p95: percentile(sorted, 0.95), stalls: result.stalls,
      targetLatency: result.target, stallTimes: result.stallTimes.map((t) => Number(t.toFixed(2))),
      blocking: result.requests.filter((u) => /[?&]_HLS_msn=/.test(u)).length,
      parts: result.requests.filter((u) => /-\d+\.\d+\.m4s$/.test(u)).length,
      switched: result.switched,
      errors: result.errors,
    };
    console.log(JSON.stringify(summary));
    if (opt.json) fs.writeFileSync(opt.json, JSON.stringify(summary) + '\n');
    check('played to the end', result.how === 'ended' ? [] : [`${result.how} at ${result.currentTime.toFixed(1)} s`]);
    check('no fatal error', result.errors.filter((e) => e.fatal).map((e) => `${e.details} ${e.reason}`));
    check('read parts', summary.parts > 0 ? [] : ['no part file was requested']);
    check('blocking reloads', opt.player !== 'hlsjs' || summary.blocking > 0 ? [] : ['no _HLS_msn request']);
    check('latency sampled', sorted.length >= 10 ? [] : [`${sorted.length} samples`]);
    if (opt.tls)
      check('over HTTP/2', Object.keys(result.protocols).every((p) => p === 'h2') ? [] : [JSON.stringify(result.protocols)]);
    if (opt.ladder) {
      const sw = result.switched;
      check('switched variant', !sw ? ['playback never reached the switch'] : sw.shown === null
        ? [`switch to ${sw.height} lines at ${sw.at.toFixed(2)} s never reached the screen`] : []);
      // hls.js goes to a variant with the LAST-MSN and LAST-PART the rendition report of
      // the one it leaves gives for it.
      if (opt.player === 'hlsjs' && sw) {
        const first = result.requests.find((u) => u.split('?')[0] === sw.uri);
        check('switched with the rendition report', first && /[?&]_HLS_msn=\d+/.test(first) ? [] : [`first request: ${first}`]);
      }
    }
    check('below HOLD-BACK', summary.median < result.holdBack ? [] : [`median ${summary.median} s, HOLD-BACK ${result.holdBack} s`]);
    return check.faulty().length ? 1 : 0;
  } finally {
    if (publisher && publisher.exitCode === null) publisher.kill('SIGKILL');
    if (cli && cli.exitCode === null) {
      cli.kill('SIGINT');
      await new Promise((resolve) => { cli.on('exit', resolve); setTimeout(resolve, 10_000); });
    }
    await stopServer(pageServer.server);
  }
}

runMain(main);
