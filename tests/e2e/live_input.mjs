// A live channel from an SRT publisher through a reconnect: `velomar-cli --live --standard
// --serve` takes ffmpeg -re (lavfi media) on an SRT listener on 127.0.0.1; the publisher
// is killed mid-stream and another one comes 2 s after it is seen gone (its timestamps starting over);
// once it is done the channel ends after --live-timeout (10 s).
//   hlsjs    hls.js in headless Chromium joins the live playlist while the first publisher
//            sends and plays through the discontinuity to the channel's end;
//   shaka    Shaka Player does the same beside it, in a second page of the same browser;
//   ffmpeg   reads the finished playlist through the server without a warning;
//   playlist one EXT-X-DISCONTINUITY, no listed segment ever lost, an unchanged target.
//
//   node live_input.mjs --cli BIN --work DIR
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, fail, fetchText, freePort, heldPublishers, HLSJS_SCRIPT, hlsJsSummary, HLSJS_TOLERATED, liveCli,
  playInPage, playInPageShaka, requireModule, run, runMain, SHAKA_SCRIPT, sleep, startServer, startWithBreak,
  stopPublishers, stopServer, withChromium,
} from './lib.mjs';

const { values: opt } = parseArgs({ options: { cli: { type: 'string' }, work: { type: 'string' } } });
if (!opt.cli || !opt.work) fail('--cli and --work are required');
requireModule(HLSJS_SCRIPT);
requireModule(SHAKA_SCRIPT);

const entries = (text) => text.split(/\r?\n/).filter((l) => l && !l.startsWith('#'));

async function main() {
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const srtPort = await freePort();
  const url = `http://127.0.0.1:${port}/hls/video_list.m3u8`;
  const srt = `srt://127.0.0.1:${srtPort}`;
  const check = checker();
  // Both publishers are ready before the channel starts (heldPublisher).
  const publishers = await heldPublishers(work, srt, [['long', 60], ['short', 8]]);

  const args = ['--live', '--standard', '--duration', '2', '--max-segments', '0', '--live-timeout', '10',
    '--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port),
    `${srt}?mode=listener`, path.join(work, 'hls')];
  const channel = liveCli(opt.cli, args);
  // Every playlist seen, to check that no listed segment is ever lost.
  const seen = [];
  let watching = true;
  const watch = (async () => {
    while (watching) {
      const r = await fetchText(url).catch(() => ({ status: 0 }));
      if (r.status === 200) seen.push(r.text);
      await sleep(300);
    }
  })();

  const { server: pageServer, port: pagePort } = await startServer(work);
  try {
    // Once the browser is up: the first publisher starts, the player joins once two
    // segments are listed, and the publisher is killed 4 s later.
    const ready = () => startWithBreak(channel, publishers, async () => {
      const r = await fetchText(url).catch(() => ({ status: 0 }));
      return r.status === 200 && entries(r.text).length >= 2;
    });
    // Both players join at once, each in its own page of one browser.
    const origin = `http://127.0.0.1:${pagePort}`;
    const [played, shaka] = await withChromium(origin, ['hls.min.js'], async (page) => {
      const other = await page.context().newPage();
      other.errors = [];
      other.on('pageerror', (e) => other.errors.push(String(e)));
      await other.goto(`${origin}/__e2e/page.html`);
      await other.addScriptTag({ url: `${origin}/__e2e/shaka.js` });
      await ready();
      const options = { url, rate: 1, limitMs: 120_000 };
      const results = await Promise.all([page.evaluate(playInPage, options), other.evaluate(playInPageShaka, options)]);
      results[0].pageErrors = page.errors;
      results[1].pageErrors = other.errors;
      return results;
    });
    const final = (await fetchText(url)).text;
    const before = final.split('#EXT-X-DISCONTINUITY')[0];
    const breakAt = [...before.matchAll(/#EXTINF:([\d.]+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
    const faults = [];
    if (played.how !== 'ended') faults.push(`playback stopped: ${played.how}${played.mediaError ? ` (${played.mediaError})` : ''}`);
    for (const e of played.errors)
      if (e.fatal || !HLSJS_TOLERATED.has(e.details)) faults.push(`error event ${e.type}/${e.details}${e.fatal ? ' (fatal)' : ''}`);
    if (!(played.currentTime > breakAt + 2)) faults.push(`stopped at ${played.currentTime} s, the break is at ${breakAt} s`);
    if (!played.playlists.some((p) => p.live)) faults.push('hls.js never saw the playlist live');
    for (const e of played.pageErrors) faults.push(`page error: ${e}`);
    check('hls.js plays through the reconnect to the end', faults, hlsJsSummary(played));
    const shakaFaults = [];
    if (shaka.how !== 'ended') shakaFaults.push(`playback stopped: ${shaka.how}${shaka.mediaError ? ` (${shaka.mediaError})` : ''}`);
    for (const e of shaka.errors) shakaFaults.push(`Shaka error ${e.code} (severity ${e.severity}) ${e.message} ${e.data}`.trim());
    if (!(shaka.currentTime > breakAt + 2)) shakaFaults.push(`stopped at ${shaka.currentTime} s, the break is at ${breakAt} s`);
    if (!shaka.decodedFrames) shakaFaults.push('no video frame decoded');
    // A publisher killed leaves its last fraction of a second of audio unsent: its MPEG-TS
    // muxer gathers audio into PES packets of up to 2930 bytes, 0.37 s at 64 kbit/s. Shaka
    // jumps that gap, and the few tens of milliseconds its transmuxer leaves at some joins;
    // a longer hole than that PES and a frame is media lost.
    const holes = shaka.holes.map(([from, to]) => `${from.toFixed(3)}..${to.toFixed(3)} s`);
    for (const [from, to] of shaka.holes)
      if (to - from > 0.4) shakaFaults.push(`hole in the buffered media from ${from.toFixed(3)} s to ${to.toFixed(3)} s`);
    for (const e of shaka.events)
      if (e.name === 'stalldetected' && e.at > 0.5) shakaFaults.push(`stall at ${e.at.toFixed(3)} s`);
    for (const e of shaka.pageErrors) shakaFaults.push(`page error: ${e}`);
    check('Shaka Player plays through the reconnect to the end', shakaFaults,
      `(${shaka.how} at ${shaka.currentTime.toFixed(3)} s; ${shaka.decodedFrames} video frames, gaps jumped `
      + `${shaka.gapsJumped}${holes.length ? `: ${holes.join(', ')}` : ''})`);

    const ff = await run('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'warning', '-xerror', '-i', url, '-map', '0',
      '-f', 'null', '-']);
    check('ffmpeg reads the channel through the server', [
      ...(ff.code !== 0 ? [`exit ${ff.code}`] : []),
      ...ff.stderr.split('\n').filter(Boolean).map((l) => `stderr: ${l}`)]);

    watching = false;
    await watch;
    const playlistFaults = [];
    if ((final.match(/#EXT-X-DISCONTINUITY/g) ?? []).length !== 1) playlistFaults.push('not one EXT-X-DISCONTINUITY');
    if (!/#EXT-X-ENDLIST/.test(final)) playlistFaults.push('no end tag after --live-timeout');
    const targets = new Set(seen.map((t) => (t.match(/#EXT-X-TARGETDURATION:(\d+)/) ?? [])[1]));
    if (targets.size !== 1) playlistFaults.push(`target durations ${[...targets]}`);
    for (let i = 1; i < seen.length; ++i) {
      const was = entries(seen[i - 1]);
      const now = entries(seen[i]);
      if (was.some((s, j) => now[j] !== s)) playlistFaults.push(`playlist ${i} lost a listed segment`);
    }
    check('the playlist: one discontinuity, nothing lost, one target', playlistFaults,
      `(${seen.length} playlists read, ${entries(final).length} segments)`);
  } finally {
    watching = false;
    await channel.stop();
    stopPublishers(publishers);
    await stopServer(pageServer);
  }
  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${channel.said}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

await runMain(main);
