// Live from the built-in server: `velomar-cli --serve --realtime` cuts INPUT at its own
// pace into WORK/hls and serves WORK on 127.0.0.1 while real clients read it:
//   hlsjs    hls.js in headless Chromium, on a page from another origin (so the CORS
//            header is needed), plays the playlist; the first playlist it reads has no
//            end tag, later ones grow, and it plays to the input's end;
//   ffmpeg   reads the same live playlist from its first segment, nothing on stderr;
//   counts   once the job is done, ffprobe counts as many video frames and audio
//            packets through the server as in the input;
//   stop     the program keeps serving after the job and exits 0 promptly on SIGINT.
//
//   node live.mjs --cli BIN --input FILE --work DIR [--duration N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  checker, durationOf, fetchText, freePort, hlsJsFaults, hlsJsSummary, liveArguments, livePlaylistFaults, mediaCounts,
  run, runMain, playWithHlsJs, sleep, startServer, stopServer,
} from './lib.mjs';

const opt = liveArguments();
const segmentCount = (text) => text.split(/\r?\n/).filter((l) => l && !l.startsWith('#')).length;

async function main() {
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/hls/video_list.m3u8`;
  const expectedEnd = await durationOf(input);
  const check = checker();

  const args = ['--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port), '--realtime',
    '--duration', opt.duration, input, path.join(work, 'hls')];
  let cli = null;
  let cliOutput = '';
  let cliExit = null;
  let exited = null;
  let ff = null;
  // Started once the browser is up: a slow browser launch must not find the job half over.
  const startJob = async () => {
    console.log(`velomar-cli ${args.join(' ')}`);
    cli = spawn(opt.cli, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    cli.stdout.on('data', (d) => { cliOutput += d; });
    cli.stderr.on('data', (d) => { cliOutput += d; });
    exited = new Promise((resolve) => cli.on('exit', (code, signal) => resolve({ code, signal })));
    exited.then((e) => { cliExit = e; });
    // Clients join as soon as the first segment is listed, long before the end.
    let first;
    for (const started = Date.now(); Date.now() - started < 30_000 && !cliExit; await sleep(100)) {
      const r = await fetchText(url);
      if (r.status === 200 && segmentCount(r.text) >= 1) {
        first = r;
        break;
      }
    }
    if (!first) throw new Error(`no playlist with a segment at ${url} (velomar-cli ${JSON.stringify(cliExit)}):\n${cliOutput}`);
    const live = !/#EXT-X-ENDLIST/.test(first.text);
    console.log(`first playlist: ${segmentCount(first.text)} segment(s), ${live ? 'no end tag' : 'already ended'}`);
    if (!live) throw new Error('the job ended before any client joined: the input is not paced');
    ff = run('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'warning', '-xerror', '-live_start_index', '0', '-i', url,
      '-map', '0', '-f', 'null', '-']);
  };

  // The page comes from a server of its own, another origin than the playlist's.
  const { server: pageServer, port: pagePort } = await startServer(work);
  try {
    // At normal speed: a live playlist grows no faster than that.
    const played = await playWithHlsJs(`http://127.0.0.1:${pagePort}`, url, { rate: 1, ready: startJob });
    ff = await ff;
    check('hls.js plays the live playlist to the end', [...hlsJsFaults(played, expectedEnd),
      ...livePlaylistFaults(played.playlists)],
    `${hlsJsSummary(played)} playlists read: ${played.playlists.map((p) => `${p.segments}${p.live ? '' : ' ended'}`).join(', ')}`);
    check('ffmpeg reads the live playlist', [
      ...(ff.code !== 0 ? [`exit ${ff.code}`] : []),
      ...ff.stderr.split('\n').filter(Boolean).map((l) => `stderr: ${l}`),
    ]);

    // The job is over once the end tag is there; the server stays.
    let final;
    for (const started = Date.now(); Date.now() - started < 60_000 && !cliExit; await sleep(200)) {
      const r = await fetchText(url);
      if (/#EXT-X-ENDLIST/.test(r.text)) {
        final = r;
        break;
      }
    }
    if (!final) throw new Error(`the playlist never got its end tag (velomar-cli ${JSON.stringify(cliExit)}):\n${cliOutput}`);
    const [want, got] = await Promise.all([mediaCounts(input), mediaCounts(url)]);
    check('ffprobe counts through the server', JSON.stringify(want) === JSON.stringify(got) ? []
      : [`input ${JSON.stringify(want)}, served ${JSON.stringify(got)}`], JSON.stringify(got));

    const stopFaults = [];
    if (cliExit) stopFaults.push(`velomar-cli stopped serving by itself: ${JSON.stringify(cliExit)}`);
    if (!cliOutput.includes(url)) stopFaults.push(`velomar-cli did not print the playlist URL ${url}`);
    const asked = Date.now();
    cli.kill('SIGINT');
    const stop = await Promise.race([exited, sleep(5000).then(() => null)]);
    if (!stop) {
      stopFaults.push('still running 5 s after SIGINT');
      cli.kill('SIGKILL');
    } else if (stop.code !== 0) {
      stopFaults.push(`exit ${stop.code ?? stop.signal} after SIGINT`);
    }
    check('velomar-cli serves after the job, exits 0 on SIGINT', stopFaults,
      stop ? `(${Date.now() - asked} ms)` : '');
  } finally {
    if (cli && !cliExit) cli.kill('SIGKILL');
    await stopServer(pageServer);
  }

  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${cliOutput}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

await runMain(main);
