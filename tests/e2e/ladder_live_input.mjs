// A live adaptive channel from an SRT publisher: `velomar-cli --live --ladder
// 360p:600k,234p:145k --standard --serve` encodes ffmpeg -re (lavfi media, 640x360) from
// an SRT listener on 127.0.0.1; the publisher is killed mid-stream and another one, at
// another picture size, comes 2 s after it is seen gone; once it is done the channel
// ends after --live-timeout (10 s).
//   hlsjs     hls.js in headless Chromium joins the multivariant playlist while the
//             first publisher sends and plays through the reconnect to the channel's end;
//   variants  every variant lists the same media sequence, durations and one
//             discontinuity at the same place, with the same dates;
//   ffprobe   reads every segment of every variant, at the rung's own picture size.
//
//   node ladder_live_input.mjs --cli BIN --work DIR
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, fail, fetchText, freePort, heldPublishers, HLSJS_SCRIPT, hlsJsSummary, HLSJS_TOLERATED, liveCli,
  parsePlaylist, playInPage, requireModule, run, runMain, startServer, startWithBreak, stopPublishers, stopServer,
  withChromium,
} from './lib.mjs';

const { values: opt } = parseArgs({ options: { cli: { type: 'string' }, work: { type: 'string' } } });
if (!opt.cli || !opt.work) fail('--cli and --work are required');
requireModule(HLSJS_SCRIPT);

const RUNGS = { '360p': [640, 360], '234p': [416, 234] };

async function main() {
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const srtPort = await freePort();
  const base = `http://127.0.0.1:${port}/hls/`;
  const url = `${base}master.m3u8`;
  const srt = `srt://127.0.0.1:${srtPort}`;
  const check = checker();
  // Both publishers are ready before the channel starts (heldPublisher): a loaded machine's
  // start-up and encoding must count neither against --live-timeout nor in the break.
  const publishers = await heldPublishers(work, srt, [['first', 60, '640x360'], ['second', 8, '480x270']]);

  const args = ['--live', '--ladder', Object.keys(RUNGS).map((r) => `${r}:${r === '360p' ? 600 : 145}k`).join(','),
    '--standard', '--duration', '2', '--max-segments', '0', '--live-timeout', '10',
    '--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port),
    `${srt}?mode=listener`, path.join(work, 'hls')];
  const channel = liveCli(opt.cli, args);

  const { server: pageServer, port: pagePort } = await startServer(work);
  try {
    // Once the browser is up: the first publisher starts, the player joins once a
    // variant lists two segments, and the publisher is killed 4 s later.
    const ready = () => startWithBreak(channel, publishers, async () => {
      const r = await fetchText(`${base}234p/video_list.m3u8`).catch(() => ({ status: 0 }));
      return r.status === 200 && parsePlaylist(r.text).segments.length >= 2;
    });
    const origin = `http://127.0.0.1:${pagePort}`;
    const played = await withChromium(origin, ['hls.min.js'], async (page) => {
      await ready();
      const r = await page.evaluate(playInPage, { url, rate: 1, limitMs: 120_000 });
      r.pageErrors = page.errors;
      return r;
    });
    const variants = {};
    for (const name of Object.keys(RUNGS))
      variants[name] = parsePlaylist((await fetchText(`${base}${name}/video_list.m3u8`)).text, `${base}${name}/`);
    const first = variants['360p'];
    const breakAt = first.segments.filter((s, i) => i < first.segments.findIndex((t) => t.discontinuity))
      .reduce((sum, s) => sum + s.duration, 0);
    const faults = [];
    if (played.how !== 'ended') faults.push(`playback stopped: ${played.how}${played.mediaError ? ` (${played.mediaError})` : ''}`);
    for (const e of played.errors)
      if (e.fatal || !HLSJS_TOLERATED.has(e.details)) faults.push(`error event ${e.type}/${e.details}${e.fatal ? ' (fatal)' : ''}`);
    if (!(played.currentTime > breakAt + 2)) faults.push(`stopped at ${played.currentTime} s, the break is at ${breakAt} s`);
    if (!played.playlists.some((p) => p.live)) faults.push('hls.js never saw the playlist live');
    for (const e of played.pageErrors ?? []) faults.push(`page error: ${e}`);
    check('hls.js plays the multivariant playlist through the reconnect to the end', faults, hlsJsSummary(played));

    const listFaults = [];
    const shape = (p) => JSON.stringify({
      sequence: p.tags.get('#EXT-X-MEDIA-SEQUENCE'), target: p.tags.get('#EXT-X-TARGETDURATION'),
      segments: p.segments.map((s) => [s.extinf, s.discontinuity, s.dateTime]),
    });
    for (const [name, p] of Object.entries(variants)) {
      if (shape(p) !== shape(first)) listFaults.push(`${name} differs from 360p: ${shape(p)} against ${shape(first)}`);
      if (p.segments.filter((s) => s.discontinuity).length !== 1) listFaults.push(`${name}: not one EXT-X-DISCONTINUITY`);
      if (!p.tags.has('#EXT-X-ENDLIST')) listFaults.push(`${name}: no end tag after --live-timeout`);
      if (p.segments.some((s) => s.dateTime === null)) listFaults.push(`${name}: a segment without a date`);
    }
    check('every variant: the same sequence, durations, dates and one discontinuity at the same place', listFaults,
      `(${first.segments.length} segments, the break after ${breakAt.toFixed(3)} s)`);

    const probeFaults = [];
    for (const [name, p] of Object.entries(variants))
      for (const s of p.segments) {
        const r = await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,width,height', '-of', 'json', s.url]);
        const streams = r.code === 0 ? JSON.parse(r.stdout).streams ?? [] : [];
        const video = streams.find((t) => t.codec_type === 'video');
        if (r.code !== 0 || r.stderr.trim()) probeFaults.push(`${name}/${s.uri}: exit ${r.code} ${r.stderr.trim()}`);
        else if (!video || video.width !== RUNGS[name][0] || video.height !== RUNGS[name][1])
          probeFaults.push(`${name}/${s.uri}: video ${video ? `${video.width}x${video.height}` : 'missing'}`);
        else if (!streams.some((t) => t.codec_type === 'audio')) probeFaults.push(`${name}/${s.uri}: no audio`);
      }
    check('ffprobe reads every segment of every variant at its size', probeFaults);

    const sayFaults = [];
    if ((channel.said.match(/publisher connected/g) ?? []).length !== 2) sayFaults.push('not two "publisher connected"');
    if (channel.exit) sayFaults.push(`the server went with the channel: ${JSON.stringify(channel.exit)}`);
    for (const line of channel.said.split('\n'))
      if (/fail|error|refused/i.test(line)) sayFaults.push(`said: ${line}`);
    check('the terminal: both publishers, no failure, the server still up', sayFaults);
  } finally {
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
