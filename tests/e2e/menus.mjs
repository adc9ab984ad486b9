// The player page's menus and its same-origin rule, in headless Chromium with the hls.js
// the program ships: `velomar-cli --serve --standard --all-audio` cuts INPUT (two audio
// languages, English subtitles DEFAULT=YES, French not) into WORK/hls. Checked:
//   index      / marks master.m3u8 as the playlist to open
//   subtitles  the DEFAULT track is on from the start and shows its cues; the menu turns
//              French on (its cues shown) and subtitles off
//   audio      the audio menu lists both languages and switches hls.js to German, whose
//              segments it then loads
//   quality    a multivariant playlist of two variants gets Auto and both in the menu;
//              choosing one fixes hls.js on it, Auto frees it again
//   origin     src is resolved as the browser resolves a link: `/\host:port/…`, tabs and
//              line breaks, `//host`, other schemes are refused and nothing is fetched
//              from the other server; a relative path of this server plays
//
//   node menus.mjs --cli BIN --input FILE --work DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { checker, CHROMIUM, CHROMIUM_ARGS, fail, freePort, sleep, startServer, stopServer } from './lib.mjs';

const { values: opt } = parseArgs({
  options: { cli: { type: 'string' }, input: { type: 'string' }, work: { type: 'string' } },
});
for (const name of ['cli', 'input', 'work'])
  if (!opt[name]) fail(`--${name} is required`);

const REFUSED = 'Only playlists of this server are played.';

// Waits in the page until `fn(arg)` is true; false after `ms`.
async function until(page, fn, arg, ms = 20_000) {
  return page.waitForFunction(fn, arg, { timeout: ms, polling: 100 }).then(() => true, () => false);
}

// The shown text tracks, with the texts of their cues.
const shownTracks = (page) => page.evaluate(() => [...document.querySelector('video').textTracks]
  .filter((t) => t.mode === 'showing')
  .map((t) => ({ language: t.language, cues: [...(t.cues ?? [])].map((c) => c.text) })));

async function main() {
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(work, 'other'), { recursive: true });
  const out = path.join(work, 'hls');
  // The other server, which the page must never reach.
  fs.writeFileSync(path.join(work, 'other', 'c.m3u8'), '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nx.ts\n#EXT-X-ENDLIST\n');
  const other = await startServer(path.join(work, 'other'), { scripts: {} });
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const check = checker();

  const cli = spawn(opt.cli, ['--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port),
    '--standard', '--all-audio', '--max-segments', '0', '--duration', '2', path.resolve(opt.input), out],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  cli.stderr.on('data', (d) => { said += d; });
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velomar-e2e-chromium-'));
  let context;
  try {
    for (const started = Date.now(); Date.now() - started < 60_000 && !/velomar-cli: done:/.test(said); await sleep(200))
      if (cli.exitCode !== null) break;
    if (!/velomar-cli: done: open \S+\/hls\/master\.m3u8/.test(said)) throw new Error(`the job did not end as expected:\n${said}`);
    // Two variants over the same media playlist, for the quality menu.
    fs.writeFileSync(path.join(out, 'two.m3u8'), '#EXTM3U\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=320x240,CODECS="avc1.64000d"\nvideo_list.m3u8\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=160x120,CODECS="avc1.64000d"\nvideo_list.m3u8?low\n');

    context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    const page = context.pages()[0] ?? (await context.newPage());
    const requests = [];
    const errors = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => errors.push(String(e)));

    // Same origin only.
    let faults = [];
    const elsewhere = `127.0.0.1:${other.port}`;
    const before = requests.length;
    for (const raw of [`/%5C${elsewhere}/c.m3u8`, `/%09/${elsewhere}/c.m3u8`, `/%0A/${elsewhere}/c.m3u8`,
      `%5C%5C${elsewhere}/c.m3u8`, `//${elsewhere}/c.m3u8`, encodeURIComponent(`http://${elsewhere}/c.m3u8`),
      encodeURIComponent(`data:application/vnd.apple.mpegurl,%23EXTM3U`)]) {
      await page.goto(`${origin}/player.html?src=${raw}`);
      await sleep(1000);
      const status = await page.locator('#status').textContent();
      if (status !== REFUSED) faults.push(`src=${raw}: '${status}'`);
    }
    for (const url of requests.slice(before))
      if (!url.startsWith(`${origin}/`)) faults.push(`requested ${url}`);
    for (const line of other.log) faults.push(`the other server got ${line}`);
    // Resolved against the page's own URL, a relative path of this server plays.
    await page.goto(`${origin}/player.html?src=hls/video_list.m3u8`);
    if (!(await until(page, () => window.velomarHls?.levels?.length === 1)))
      faults.push(`relative src not played: '${await page.locator('#status').textContent()}'`);
    for (const e of errors) faults.push(`page error: ${e}`);
    check('only playlists of this server are played', faults);

    // The index.
    await page.goto(`${origin}/`);
    const entry = await page.locator('li.entry').allTextContents();
    check('the index marks master.m3u8 as the one to open',
      entry.length === 1 && entry[0].includes('master.m3u8') && entry[0].includes('open this one') ? [] : [`marked: ${JSON.stringify(entry)}`]);
    await page.locator('li.entry a').first().click();
    await page.waitForURL(/player\.html/);
    const ready = await until(page, () => document.querySelector('#audio').options.length === 2 &&
      document.querySelector('#subtitles').options.length === 3);
    if (!ready) {
      check('the player page fills its menus', [`menus: ${await page.locator('body').innerHTML()}`]);
      return 1;
    }
    await page.evaluate(() => { const v = document.querySelector('video'); v.muted = true; v.play().catch(() => {}); });
    const menus = await page.evaluate(() => ({
      audio: [...document.querySelector('#audio').options].map((o) => o.text),
      subtitles: [...document.querySelector('#subtitles').options].map((o) => o.text),
      subtitle: document.querySelector('#subtitles').value,
      qualityHidden: document.querySelector('#quality').parentElement.hidden,
    }));
    console.log(`menus: ${JSON.stringify(menus)}`);

    // Subtitles: on for the DEFAULT track, then French, then off.
    faults = [];
    if (menus.subtitle !== '0') faults.push(`subtitles menu at ${menus.subtitle}, not the DEFAULT track 0`);
    const english = await until(page, () => [...document.querySelector('video').textTracks]
      .some((t) => t.mode === 'showing' && t.language === 'en' && [...(t.cues ?? [])].some((c) => c.text === 'one')));
    if (!english) faults.push(`English cues not shown: ${JSON.stringify(await shownTracks(page))}`);
    check('the DEFAULT subtitle track is on from the start, with its cues', faults);
    faults = [];
    await page.selectOption('#subtitles', '1');
    const french = await until(page, () => {
      const shown = [...document.querySelector('video').textTracks].filter((t) => t.mode === 'showing');
      return shown.length === 1 && shown[0].language === 'fr' && [...(shown[0].cues ?? [])].some((c) => c.text === 'un');
    });
    if (!french) faults.push(`French not shown alone with its cues: ${JSON.stringify(await shownTracks(page))}`);
    await page.selectOption('#subtitles', '-1');
    const off = await until(page, () => ![...document.querySelector('video').textTracks].some((t) => t.mode === 'showing'));
    if (!off) faults.push(`still shown after Off: ${JSON.stringify(await shownTracks(page))}`);
    check('the subtitles menu shows French cues and turns subtitles off', faults);

    // Audio.
    faults = [];
    if (menus.audio.length !== 2 || !/\(en\)/.test(menus.audio[0]) || !/\(de\)/.test(menus.audio[1]))
      faults.push(`audio menu ${JSON.stringify(menus.audio)}`);
    await page.selectOption('#audio', '1');
    const german = await until(page, () => window.velomarHls.audioTrack === 1);
    if (!german) faults.push(`hls.js audio track ${await page.evaluate(() => window.velomarHls.audioTrack)}`);
    const loaded = await until(page, () => performance.getEntriesByType('resource').some((e) => /video_list\.audio2-\d+\.ts/.test(e.name)));
    if (!loaded) faults.push('no German audio segment loaded');
    check('the audio menu switches hls.js to German', faults);
    check('one variant: no quality menu', menus.qualityHidden ? [] : ['quality menu shown']);

    // Quality.
    faults = [];
    await page.goto(`${origin}/player.html?src=${encodeURIComponent('/hls/two.m3u8')}`);
    if (!(await until(page, () => document.querySelector('#quality').options.length === 3 &&
      !document.querySelector('#quality').parentElement.hidden)))
      faults.push(`quality menu: ${await page.locator('#quality').innerHTML()}`);
    else {
      await page.evaluate(() => { const v = document.querySelector('video'); v.muted = true; v.play().catch(() => {}); });
      const texts = await page.evaluate(() => [...document.querySelector('#quality').options].map((o) => o.text));
      if (!/^Auto/.test(texts[0]) || texts.filter((t) => /^(240p, 900|120p, 400) kbit\/s$/.test(t)).length !== 2)
        faults.push(`options ${JSON.stringify(texts)}`);
      await page.selectOption('#quality', '1');
      // currentLevel stays -1 until a fragment of the level plays; loadLevel is what hls.js fetches from now on.
      if (!(await until(page, () => window.velomarHls.loadLevel === 1 && !window.velomarHls.autoLevelEnabled)))
        faults.push(`level ${await page.evaluate(() => window.velomarHls.loadLevel)} after choosing 1`);
      await page.selectOption('#quality', '-1');
      if (!(await until(page, () => window.velomarHls.autoLevelEnabled))) faults.push('Auto did not free the level');
    }
    check('the quality menu offers Auto and each variant, and fixes one', faults);

  } finally {
    await context?.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    cli.kill('SIGINT');
    await stopServer(other.server);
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
