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
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, ffmpegFaults, HLSJS_SCRIPT, hlsJsFaults, hlsJsSummary, mediaCounts,
  playWithHlsJs, requireModule, run, startServer, stopServer,
} from './lib.mjs';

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
requireModule(HLSJS_SCRIPT);

async function main() {
  const input = path.resolve(opt.input);
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const outDir = path.join(work, opt.dir);
  const index = opt['index-name'];

  const { server, log, port } = await startServer(work);
  const origin = `http://127.0.0.1:${port}`;
  const check = checker();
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
    check('ffmpeg reads the playlist', await ffmpegFaults(url));

    const [want, got] = await Promise.all([mediaCounts(input), mediaCounts(url)]);
    check('ffprobe counts', JSON.stringify(want) === JSON.stringify(got) ? [] : [`input ${JSON.stringify(want)}, playlist ${JSON.stringify(got)}`],
      JSON.stringify(got));

    const expectedEnd = await durationOf(input);
    const played = await playWithHlsJs(origin, url);
    check('hls.js plays to the end', hlsJsFaults(played, expectedEnd), hlsJsSummary(played));
  } finally {
    await stopServer(server);
  }

  if (opt.damage) {
    const missed = check.passed();
    if (missed.length) {
      console.log(`the damaged stream passed: ${missed.join('; ')}`);
      console.log(log.join('\n'));
      return 1;
    }
    console.log('every check caught the damaged stream');
    fs.rmSync(work, { recursive: true, force: true });
    return 0;
  }
  if (check.faulty().length) {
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
