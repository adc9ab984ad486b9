// Live through an origin: `velomar-cli --realtime --max-segments 3 --publish URL` cuts
// INPUT at its own pace into WORK/hls and publishes it to nginx (origin.sh) on
// 127.0.0.1, while hls.js in headless Chromium plays the playlist from nginx:
//   hlsjs    plays the sliding live playlist from where it joins to the input's end, no
//            error; the first playlist it reads has no end tag, the last one has;
//   origin   once the job has ended (exit 0), nginx holds exactly the playlist and the
//            segments it lists, byte for byte as in WORK/hls, and the playlist has its
//            end tag: expired segments were deleted;
//   requests every request succeeded, over one connection.
//
//   node live.mjs --cli BIN --input FILE --work DIR [--duration N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  checker, durationOf, fetchText, freePort, here as e2eDir, hlsJsFaults, hlsJsSummary, liveArguments,
  livePlaylistFaults, playWithHlsJs, runMain, sleep, startServer, stopServer,
} from '../e2e/lib.mjs';

const opt = liveArguments();

const ORIGIN_SCRIPT = path.join(e2eDir, '../publish/origin.sh');
const listed = (text) => text.split(/\r?\n/).filter((l) => l && !l.startsWith('#'));

function collect(child) {
  const out = { text: '' };
  child.stdout?.on('data', (d) => { out.text += d; });
  child.stderr?.on('data', (d) => { out.text += d; });
  out.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  out.exited.then((e) => { out.exit = e; });
  return out;
}

async function main() {
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const prefix = path.join(work, 'origin');
  const url = `http://127.0.0.1:${port}/live/video_list.m3u8`;
  const expectedEnd = await durationOf(input);
  const check = checker();

  const nginx = spawn('bash', [ORIGIN_SCRIPT, prefix, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const nginxOut = collect(nginx);
  let cli;
  let cliOut;
  const { server: pageServer, port: pagePort } = await startServer(work);
  try {
    for (const started = Date.now(); (await fetchText(`http://127.0.0.1:${port}/`)).status === 0; await sleep(50))
      if (nginxOut.exit || Date.now() - started > 30_000) throw new Error(`nginx did not start:\n${nginxOut.text}`);

    // The browser is up before the job starts, so hls.js joins while the playlist is live.
    const startJob = async () => {
      // Bare segment names: the playlist works from wherever it is served.
      const args = ['--server', '127.0.0.1', '--realtime', '--max-segments', '3', '--duration', opt.duration,
        '--base-url', '', '--publish', `http://127.0.0.1:${port}/live/`, input, path.join(work, 'hls')];
      console.log(`velomar-cli ${args.join(' ')}`);
      cli = spawn(opt.cli, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      cliOut = collect(cli);
      for (const started = Date.now(); Date.now() - started < 30_000 && !cliOut.exit; await sleep(100)) {
        const r = await fetchText(url);
        if (r.status === 200 && listed(r.text).length >= 1) return;
      }
      throw new Error(`no playlist with a segment at ${url} (velomar-cli ${JSON.stringify(cliOut.exit)}):\n${cliOut.text}`);
    };
    const played = await playWithHlsJs(`http://127.0.0.1:${pagePort}`, url, { rate: 1, ready: startJob });
    // A player that joins once segments have left the window starts at its first segment.
    const missed = played.playlists.length ? (played.playlists[0].first - 1) * Number(opt.duration) : 0;
    check('hls.js plays the live playlist from the origin to the end', [...hlsJsFaults(played, expectedEnd - missed),
      ...livePlaylistFaults(played.playlists, { grows: false })],
      `${hlsJsSummary(played)} joined at segment ${played.playlists[0]?.first}, playlists read: ${played.playlists.length}`);

    const exit = await Promise.race([cliOut.exited, sleep(60_000).then(() => null)]);
    const originFaults = [];
    if (!exit || exit.code !== 0) originFaults.push(`velomar-cli ended with ${JSON.stringify(exit)}`);
    const local = path.join(work, 'hls');
    const remote = path.join(prefix, 'www/live');
    const playlist = fs.readFileSync(path.join(local, 'video_list.m3u8'), 'utf8');
    const want = ['video_list.m3u8', ...listed(playlist)].sort();
    const have = fs.readdirSync(remote).sort();
    if (JSON.stringify(want) !== JSON.stringify(have)) originFaults.push(`origin holds ${have.join(' ')}, the playlist lists ${want.join(' ')}`);
    for (const name of have.filter((n) => want.includes(n)))
      if (!fs.readFileSync(path.join(remote, name)).equals(fs.readFileSync(path.join(local, name))))
        originFaults.push(`${name} differs from the local file`);
    if (!/#EXT-X-ENDLIST/.test(playlist)) originFaults.push('the playlist has no end tag');
    check('the origin holds what the final playlist lists', originFaults, `(${have.length} files)`);

    const requests = fs.readFileSync(path.join(prefix, 'access.log'), 'utf8').split('\n').filter(Boolean)
      .map((l) => l.split(' ')).filter(([, method]) => method === 'PUT' || method === 'DELETE');
    const connections = new Set(requests.map(([connection]) => connection));
    check('every request succeeded, over one connection', [
      ...requests.filter(([, , , status]) => !['201', '204'].includes(status)).map((r) => `request: ${r.join(' ')}`),
      ...(requests.some(([, method]) => method === 'DELETE') ? [] : ['no DELETE']),
      ...(connections.size === 1 ? [] : [`${connections.size} connections`]),
    ], `(${requests.length} requests)`);
  } finally {
    if (cli && !cliOut.exit) cli.kill('SIGKILL');
    nginx.kill('SIGTERM');
    await Promise.race([nginxOut.exited, sleep(5000)]);
    await stopServer(pageServer);
  }

  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${cliOut?.text}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

await runMain(main);
