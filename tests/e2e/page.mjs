// The built-in server's page for people: `velomar-cli --serve` cuts INPUT into WORK/hls;
// in headless Chromium the page at / lists the playlist, its link opens the player page,
// which plays it to the end with the hls.js the program ships, and nothing is loaded
// from another host. With --dash the job also writes video_list.mpd (--standard
// --segment-format fmp4 --dash), and the page's link to it plays with the Shaka Player
// the program ships. With --tls the server has a certificate made for the test (HTTPS,
// HTTP/2 by ALPN): Chromium, told to take it, must fetch the page, the playlist and
// every segment over HTTP/2.
//
//   node page.mjs --cli BIN --input FILE --work DIR [--dash] [--tls]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { checker, CHROMIUM, CHROMIUM_ARGS, durationOf, fail, freePort, run, sleep } from './lib.mjs';

const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' }, input: { type: 'string' }, work: { type: 'string' }, dash: { type: 'boolean' },
    tls: { type: 'boolean' },
  },
});
for (const name of ['cli', 'input', 'work'])
  if (!opt[name]) fail(`--${name} is required`);


// { status, text } of a GET; over https trusting `ca` only.
function get(url, ca) {
  return new Promise((resolve, reject) => {
    const client = url.startsWith('https:') ? https : http;
    client.get(url, ca ? { ca } : {}, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    }).on('error', reject);
  });
}

async function main() {
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const origin = `${opt.tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const tlsArgs = [];
  let ca = null;  // the test certificate, which alone is trusted for the server
  if (opt.tls) {
    const [cert, key] = [path.join(work, 'cert.pem'), path.join(work, 'key.pem')];
    const made = await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
    if (made.code !== 0) throw new Error(`openssl: ${made.stderr}`);
    tlsArgs.push('--tls-cert', cert, '--tls-key', key);
    ca = fs.readFileSync(cert);
  }
  const expectedEnd = await durationOf(opt.input);
  const check = checker();

  const cli = spawn(opt.cli, ['--serve', ...tlsArgs, '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port),
    '--duration', '2', ...(opt.dash ? ['--standard', '--segment-format', 'fmp4', '--dash', '--max-segments', '0'] : []),
    path.resolve(opt.input), path.join(work, 'hls')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  cli.stderr.on('data', (d) => { said += d; });
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velomar-e2e-chromium-'));
  let context;
  try {
    let ended = false;
    for (const started = Date.now(); Date.now() - started < 60_000 && !ended; await sleep(200)) {
      const r = await get(`${origin}/hls/video_list.m3u8`, ca).catch(() => null);
      ended = r?.status === 200 && /#EXT-X-ENDLIST/.test(r.text);
    }
    if (!ended) throw new Error(`no finished playlist at ${origin}/hls/video_list.m3u8:\n${said}`);

    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, ignoreHTTPSErrors: !!opt.tls });
    const page = context.pages()[0] ?? (await context.newPage());
    const elsewhere = [];
    const errors = [];
    // hls.js also loads its worker and the media source from blob: URLs of the page.
    const ours = [`${origin}/`, `blob:${origin}/`, 'data:'];
    page.on('request', (r) => { if (!ours.some((o) => r.url().startsWith(o))) elsewhere.push(r.url()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${origin}/`);
    const name = opt.dash ? 'video_list.mpd' : 'video_list.m3u8';
    const link = page.locator('a', { hasText: name }).first();
    const listed = await link.count();
    check('the page at / lists the playlist', listed ? [] : [`no link named ${name}`]);
    if (!listed) return 1;
    await link.click();
    await page.waitForURL(/player\.html/);
    const played = await page.evaluate((limitMs) => new Promise((resolve) => {
      const video = document.querySelector('video');
      const finish = (how) => resolve({ how, currentTime: video.currentTime, status: document.getElementById('status').textContent });
      setTimeout(() => finish('no end reached'), limitMs);
      video.addEventListener('ended', () => finish('ended'));
      video.addEventListener('error', () => finish('media element error'));
      const fast = () => { video.playbackRate = 8; };
      video.addEventListener('playing', fast);
      fast();
      video.play().catch(() => {});
    }), 90_000);
    const faults = [];
    if (played.how !== 'ended') faults.push(`playback stopped: ${played.how} (${played.status})`);
    else if (Math.abs(played.currentTime - expectedEnd) > 0.5)
      faults.push(`ended at ${played.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
    for (const e of errors) faults.push(`page error: ${e}`);
    check('the player page plays it to the end', faults, `(${played.how} at ${played.currentTime.toFixed(3)} s)`);
    check('nothing is loaded from another host', elsewhere);
    if (opt.tls) {
      // What the player page fetched (the playlist, each segment), by protocol.
      const fetched = await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((e) => !e.name.startsWith('blob:') && !e.name.startsWith('data:'))
        .map((e) => ({ name: e.name, protocol: e.nextHopProtocol })));
      const h2 = fetched.filter((e) => e.protocol === 'h2');
      const faults = fetched.filter((e) => e.protocol !== 'h2').map((e) => `${e.name} over ${e.protocol || '?'}`);
      if (!h2.some((e) => /\.ts$/.test(e.name))) faults.push('no segment fetched over h2');
      if (!h2.some((e) => /\.m3u8$/.test(e.name))) faults.push('no playlist fetched over h2');
      check('the player page, the playlist and the segments come over HTTP/2', faults, `(${h2.length} fetches)`);
    }
  } finally {
    await context?.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    cli.kill('SIGINT');
  }
  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${said}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

process.exitCode = await main().catch((e) => {
  console.error(e);
  return 1;
});
