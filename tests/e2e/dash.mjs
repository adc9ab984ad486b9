// End to end for --dash: velomar-cli cuts INPUT (with --ladder RUNGS, a transcoded
// ladder) into fragmented MP4 with NAME.mpd beside master.m3u8; the output is served on
// 127.0.0.1 and judged:
//   mpd       the manifest is static, isoff-live, every AdaptationSet has an id, every
//             SegmentTimeline S has @d and no @n, its segments are the files on disk
//             (numbered from startNumber) and add up to mediaPresentationDuration; no
//             set carries video and audio together; with --tracks (tracks.mkv cut with
//             --all-audio) an audio set per language (lang, channels, one Role main),
//             a text/vtt set per SubRip track, and master.m3u8 names the same audio files,
//   dashjs    dash.js plays it to the end (with a forced switch of quality for a ladder;
//             with --tracks the audio switched mid-play and the English cues shown),
//   shaka     Shaka Player likewise (with --tracks the French cues),
//   hlsjs     hls.js plays master.m3u8 of the same files to the end.
// One page load per player.
// With --live, velomar-cli --serve --realtime --max-segments 4 --dash makes a live channel
// and the manifest is fetched every second while it runs:
//   timing    every fetch is dynamic with the same availabilityStartTime and Period@start,
//             publishTime, minimumUpdatePeriod, timeShiftBufferDepth as long as the
//             window, a UTCTiming the server answers, no S@n; from one fetch to the next
//             the timeline only appends (a segment still listed keeps its number, @t
//             and @d; startNumber never falls); the last fetch has a duration and no
//             minimumUpdatePeriod,
//   shaka, dashjs  each plays the live manifest at normal speed (side by side), within
//             2 target durations of the live edge, until the channel ends.
//
//   node dash.mjs --cli BIN --input FILE --work DIR [--ladder RUNGS] [--tracks] [--duration N] [--live]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, here, playWithShaka, requireModule, run, shakaFaults, shakaSummary, startServer,
  stopServer, switchFaults, finishRun, runMain, withChromium, CLIENT_LIMIT_MS, PLAYBACK_RATE, freePort, sleep,
  playWithHlsJs, hlsJsFaults, hlsJsSummary, HLSJS_SCRIPT,
} from './lib.mjs';

export const DASHJS_SCRIPT = path.join(here, 'node_modules/dashjs/dist/modern/umd/dash.all.min.js');
// The build with the DASH parser.
export const SHAKA_DASH_SCRIPT = path.join(here, 'node_modules/shaka-player/dist/shaka-player.compiled.debug.js');

const { values: opt } = parseArgs({
  options: {
    cli: { type: 'string' },
    input: { type: 'string' },
    work: { type: 'string' },
    ladder: { type: 'string' },
    duration: { type: 'string', default: '4' },
    checks: { type: 'string', default: 'mpd,dashjs,shaka' },
    live: { type: 'boolean' },
    tracks: { type: 'boolean' },
  },
});
if (!opt.cli || !opt.input || !opt.work) fail('usage: node dash.mjs --cli BIN --input FILE --work DIR [--ladder RUNGS]');

// Runs in the page: plays the MPD with dash.js; with `switchAt` (a share of the
// duration) it turns adaptation off and forces the other end of the quality list there.
// With `tracks`, the text track `tracks.textIndex` is shown and the audio switched to the
// other language at `tracks.switchAt` seconds.
function playInPageDashJs({ url, rate, limitMs, switchAt, tracks }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const errors = [];
    const player = dashjs.MediaPlayer().create();
    player.updateSettings({ debug: { logLevel: dashjs.Debug.LOG_LEVEL_WARNING },
      streaming: { abr: { autoSwitchBitrate: { video: switchAt === null } } } });
    let done = false;
    let switched = null;
    let trackSwitch = null;
    const listed = { audio: [], text: [] };
    const qualities = () => player.getRepresentationsByType('video');
    if (switchAt !== null) {
      video.addEventListener('timeupdate', () => {
        if (switched || !(video.currentTime > video.duration * switchAt)) return;
        const list = qualities();
        const now = player.getCurrentRepresentationForType('video');
        const index = list.findIndex((r) => r.id === (now && now.id));
        const to = index === list.length - 1 ? list[0] : list[list.length - 1];
        switched = { from: now && now.height, to: to.height, at: video.currentTime, done: null };
        player.setRepresentationForTypeById('video', to.id, true);
      });
      player.on(dashjs.MediaPlayer.events.QUALITY_CHANGE_RENDERED, (e) => {
        if (switched && e.mediaType === 'video' && e.newRepresentation && e.newRepresentation.height === switched.to
            && switched.done === null)
          switched.done = video.currentTime;
      });
    }
    let firstBuffered = null;
    if (tracks) {
      video.addEventListener('timeupdate', () => {
        if (firstBuffered === null && video.buffered.length) firstBuffered = video.buffered.start(0);
        if (trackSwitch || video.currentTime < tracks.switchAt) return;
        const now = player.getCurrentTrackFor('audio');
        const other = player.getTracksFor('audio').find((t) => t.lang !== (now && now.lang));
        trackSwitch = { at: video.currentTime, to: other && other.lang };
        if (other) player.setCurrentTrack(other);
      });
    }
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const result = { how, currentTime: video.currentTime, duration: video.duration, errors, switched,
        variants: qualities().length, decodedFrames: video.getVideoPlaybackQuality().totalVideoFrames,
        mediaError: video.error ? `${video.error.code} ${video.error.message}` : null };
      if (tracks) {
        Object.assign(result, { switched: trackSwitch, audio: listed.audio, text: listed.text, firstBuffered,
          audioNow: (player.getCurrentTrackFor('audio') ?? {}).lang,
          cues: Array.from(video.textTracks).flatMap((tt) => Array.from(tt.cues ?? [],
            (c) => ({ lang: tt.language, start: c.startTime, end: c.endTime, text: c.text }))) });
      }
      player.reset();
      resolve(result);
    };
    const timer = setTimeout(() => finish('no end reached'), limitMs);
    player.on(dashjs.MediaPlayer.events.ERROR, (e) => {
      errors.push(JSON.stringify(e.error ?? e).slice(0, 300));
      finish('error');
    });
    player.on(dashjs.MediaPlayer.events.STREAM_INITIALIZED, () => {
      video.playbackRate = rate;
      if (!tracks) return;
      listed.audio = player.getTracksFor('audio').map((t) => ({ lang: t.lang }));
      listed.text = player.getTracksFor('text').map((t) => ({ lang: t.lang }));
      player.setTextTrack(tracks.textIndex);
    });
    video.addEventListener('ratechange', () => { if (video.playbackRate !== rate) video.playbackRate = rate; });
    video.addEventListener('ended', () => finish('ended'));
    player.initialize(video, url, true);
  });
}

async function playWithDashJs(origin, url, { switchAt = null, tracks = null, rate = PLAYBACK_RATE } = {}) {
  return withChromium(origin, ['dash.js'], async (page) => {
    const console_ = [];
    page.on('console', (m) => console_.push(`${m.type()}: ${m.text()}`));
    const result = await page.evaluate(playInPageDashJs, { url, rate, limitMs: CLIENT_LIMIT_MS, switchAt, tracks });
    result.pageErrors = page.errors;
    result.console = console_;
    return result;
  });
}

// The cues of tracks_en.srt and tracks_fr.srt (tests/media/make_media.sh).
const CUES = {
  en: [[0.5, 1.5, 'one'], [2.5, 3.5, 'two'], [4.2, 6.8, 'three'], [9.0, 9.9, 'four']],
  fr: [[1.0, 2.0, 'un'], [3.0, 4.5, 'deux'], [7.0, 8.0, 'trois'], [10.0, 11.0, 'quatre']],
};
// A cue is on time within a frame and a half (the picture starts a B-frame delay in).
const CUE_SLACK = 0.06;
const sameLanguage = (a, b) => (a ?? '').slice(0, 2) === (b ?? '').slice(0, 2);

// Tracks as a player listed them, the audio switch and the cues of `lang` it showed.
function trackFaults(r, lang) {
  const faults = [];
  const langs = (list) => list.map((t) => t.lang).sort().join(' ');
  if (langs(r.audio) !== 'de en') faults.push(`audio tracks: ${langs(r.audio)}`);
  if (langs(r.text) !== 'en fr') faults.push(`subtitle tracks: ${langs(r.text)}`);
  if (!r.switched) faults.push('the audio track was never switched');
  else if (!sameLanguage(r.audioNow, r.switched.to)) faults.push(`plays ${r.audioNow} after the switch to ${r.switched.to}`);
  const shown = r.cues.filter((c) => sameLanguage(c.lang, lang) || r.cues.every((x) => !x.lang));
  // The input's cues come their SubRip time after its first picture.
  const picture = r.firstBuffered ?? 0;
  for (const [srtStart, srtEnd, text] of CUES[lang]) {
    const [start, end] = [srtStart + picture, srtEnd + picture];
    const cue = shown.find((c) => c.text.trim() === text);
    if (!cue) faults.push(`cue '${text}' (${start.toFixed(3)}-${end.toFixed(3)} s) not shown`);
    else if (Math.abs(cue.start - start) > CUE_SLACK || Math.abs(cue.end - end) > CUE_SLACK)
      faults.push(`cue '${text}' at ${cue.start.toFixed(3)}-${cue.end.toFixed(3)} s, expected ${start.toFixed(3)}-${end.toFixed(3)} s`);
  }
  return faults;
}

function dashJsFaults(r, expectedEnd) {
  const faults = [];
  if (r.how !== 'ended') faults.push(`playback stopped: ${r.how}${r.mediaError ? ` (${r.mediaError})` : ''}`);
  for (const e of r.errors) faults.push(`dash.js error ${e}`);
  for (const e of r.pageErrors) faults.push(`page error: ${e}`);
  if (r.how === 'ended' && Math.abs(r.currentTime - expectedEnd) > 0.5)
    faults.push(`ended at ${r.currentTime.toFixed(3)} s, the input lasts ${expectedEnd.toFixed(3)} s`);
  return faults;
}

// The manifest's own rules, read with a plain parser of its attributes.
function mpdFaults(text, dir, { ladder, tracks }) {
  const faults = [];
  const attrs = (tag) => Object.fromEntries([...tag.matchAll(/(\w+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
  const mpd = attrs(text.match(/<MPD\b[^>]*>/)[0]);
  if (mpd.type !== 'static') faults.push(`type is ${mpd.type}, not static`);
  if (mpd.profiles !== 'urn:mpeg:dash:profile:isoff-live:2011') faults.push(`profiles ${mpd.profiles}`);
  if (!mpd.minBufferTime) faults.push('no minBufferTime');
  const total = Number((mpd.mediaPresentationDuration ?? '').replace(/^PT|S$/g, ''));
  const sets = [...text.matchAll(/<AdaptationSet\b[^>]*>[\s\S]*?<\/AdaptationSet>/g)].map((m) => m[0]);
  if (!sets.length) faults.push('no AdaptationSet');
  for (const set of sets) {
    const a = attrs(set.match(/<AdaptationSet\b[^>]*>/)[0]);
    if (!a.id) faults.push('an AdaptationSet without @id');
    if (!['video', 'audio', 'text'].includes(a.contentType)) faults.push(`AdaptationSet ${a.id} of contentType '${a.contentType}'`);
    for (const m of set.matchAll(/\bcodecs="([^"]*)"/g))
      if (/avc1|hvc1/.test(m[1]) && /mp4a|ac-3|ec-3/.test(m[1])) faults.push(`AdaptationSet ${a.id} carries video and audio (${m[1]})`);
    const t = set.match(/<SegmentTemplate\b[^>]*>/);
    if (!t) {
      const base = set.match(/<BaseURL>([^<]*)<\/BaseURL>/);
      if (!base || !fs.existsSync(path.join(dir, decodeURIComponent(base[1])))) faults.push(`AdaptationSet ${a.id}: no file`);
      continue;
    }
    const st = attrs(t[0]);
    const scale = Number(st.timescale);
    let number = Number(st.startNumber);
    let time = null;
    let sum = 0;
    const numbers = [];
    for (const s of set.matchAll(/<S\b[^>]*\/>/g)) {
      const e = attrs(s[0]);
      if ('n' in e) faults.push('S@n is written');
      if (!e.d) faults.push('S without @d');
      if (time === null && !('t' in e)) faults.push('the first S has no @t');
      if ('t' in e) {
        if (time !== null && Number(e.t) !== time) faults.push(`S@t ${e.t} leaves a gap or overlap at ${time}`);
        time = Number(e.t);
      }
      for (let k = 0; k <= Number(e.r ?? 0); k++) {
        numbers.push(number++);
        time += Number(e.d);
        sum += Number(e.d);
      }
    }
    if (Math.abs(sum / scale - total) > 0.002)
      faults.push(`the timeline lasts ${(sum / scale).toFixed(3)} s, mediaPresentationDuration ${total} s`);
    const reps = [...set.matchAll(/<Representation\b[^>]*>/g)].map((m) => attrs(m[0]));
    for (const rep of reps) {
      if (!(Number(rep.bandwidth) > 0)) faults.push(`Representation ${rep.id} without a bandwidth`);
      if (ladder && a.contentType === 'video' && (!rep.width || !rep.height || !rep.frameRate || !rep.codecs))
        faults.push(`Representation ${rep.id} lacks width, height, frameRate or codecs`);
      const name = (n) => path.join(dir, decodeURIComponent(st.media.replace('$RepresentationID$', rep.id)
        .replace('$Number$', String(n)).replace('$$', '$')));
      if (st.initialization && !fs.existsSync(path.join(dir, decodeURIComponent(st.initialization.replace('$RepresentationID$', rep.id)))))
        faults.push(`no init segment for ${rep.id}`);
      for (const n of numbers) if (!fs.existsSync(name(n))) faults.push(`${name(n)} is listed but missing`);
      if (!numbers.length || fs.existsSync(name(numbers.at(-1) + 1))) faults.push(`segments of ${rep.id} are not all listed`);
    }
  }
  if (tracks) {
    const of = (type) => sets.filter((s) => attrs(s.match(/<AdaptationSet\b[^>]*>/)[0]).contentType === type);
    const describe = (s) => {
      const a = attrs(s.match(/<AdaptationSet\b[^>]*>/)[0]);
      const channels = (s.match(/<AudioChannelConfiguration\b[^>]*value="(\d+)"/) ?? [])[1] ?? '-';
      const main = /<Role schemeIdUri="urn:mpeg:dash:role:2011" value="main"\/>/.test(s) ? ' main' : '';
      return `${a.lang}:${a.mimeType}:${channels}${main}`;
    };
    const audio = of('audio').map(describe).join(' ');
    if (audio !== 'en:audio/mp4:2 main de:audio/mp4:1') faults.push(`audio sets ${audio}, expected en (2 channels, main) and de (1)`);
    const texts = of('text').map(describe).join(' ');
    if (texts !== 'en:text/vtt:- main fr:text/vtt:-') faults.push(`text sets ${texts}, expected en (main) and fr WebVTT`);
    // One set of files: master.m3u8's audio renditions are the MPD's audio files.
    const master = fs.readFileSync(path.join(dir, 'master.m3u8'), 'utf8');
    for (const s of of('audio')) {
      const init = attrs(s.match(/<SegmentTemplate\b[^>]*>/)[0]).initialization;
      const uri = (master.match(new RegExp(`TYPE=AUDIO,.*LANGUAGE="${attrs(s.match(/<AdaptationSet\b[^>]*>/)[0]).lang}".*URI="([^"]+)"`)) ?? [])[1];
      const media = uri ? fs.readFileSync(path.join(dir, uri), 'utf8') : '';
      if (!media.includes(`#EXT-X-MAP:URI="${init}"`)) faults.push(`master.m3u8's audio rendition ${uri} is not the MPD's ${init}`);
    }
  }
  return faults;
}

const attrsOf = (tag) => Object.fromEntries([...tag.matchAll(/(\w+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
const seconds = (d) => Number((d ?? '').replace(/^PT|S$/g, ''));

// Segments of a manifest's first set: number -> [t, d].
function segmentsOf(mpd) {
  const text = mpd.match(/<AdaptationSet\b[\s\S]*?<\/AdaptationSet>/)[0];
  const st = attrsOf(text.match(/<SegmentTemplate\b[^>]*>/)[0]);
  const out = new Map();
  let number = Number(st.startNumber);
  let time = 0;
  for (const s of text.matchAll(/<S\b[^>]*\/>/g)) {
    const e = attrsOf(s[0]);
    if ('t' in e) time = Number(e.t);
    for (let k = 0; k <= Number(e.r ?? 0); k++) {
      out.set(number++, [time, Number(e.d)]);
      time += Number(e.d);
    }
  }
  return { start: Number(st.startNumber), out };
}

function liveTimingFaults(fetches, target) {
  const faults = [];
  if (fetches.length < 3) return [`only ${fetches.length} manifests fetched`];
  const first = attrsOf(fetches[0].match(/<MPD\b[^>]*>/)[0]);
  let before = null;
  fetches.forEach((text, i) => {
    const mpd = attrsOf(text.match(/<MPD\b[^>]*>/)[0]);
    const last = i === fetches.length - 1;
    if (mpd.type !== 'dynamic') faults.push(`fetch ${i}: type ${mpd.type}`);
    if (mpd.availabilityStartTime !== first.availabilityStartTime) faults.push(`fetch ${i}: availabilityStartTime moved`);
    if (!mpd.publishTime) faults.push(`fetch ${i}: no publishTime`);
    if (!last && !mpd.minimumUpdatePeriod) faults.push(`fetch ${i}: no minimumUpdatePeriod`);
    if (last && (mpd.minimumUpdatePeriod || !mpd.mediaPresentationDuration))
      faults.push('the ended manifest still asks for updates or has no duration');
    if (/<S\b[^>]*\bn="/.test(text)) faults.push(`fetch ${i}: S@n`);
    if (!/<UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-iso:2014" value="http:\/\/127\.0\.0\.1:\d+\/velomar-time"\/>/.test(text))
      faults.push(`fetch ${i}: no UTCTiming of the server`);
    const period = attrsOf(text.match(/<Period\b[^>]*>/)[0]);
    if (period.start !== 'PT0.000S') faults.push(`fetch ${i}: Period@start ${period.start}`);
    const now = segmentsOf(text);
    let window = 0;
    for (const [, [, d]] of now.out) window += d;
    if (Math.abs(seconds(mpd.timeShiftBufferDepth) * 1000 - window) > 1)
      faults.push(`fetch ${i}: timeShiftBufferDepth ${mpd.timeShiftBufferDepth}, the window lasts ${window} ms`);
    if (before) {
      if (now.start < before.start) faults.push(`fetch ${i}: startNumber fell from ${before.start} to ${now.start}`);
      for (const [n, td] of before.out)
        if (now.out.has(n) && now.out.get(n).join() !== td.join()) faults.push(`fetch ${i}: segment ${n} changed`);
      const lastBefore = Math.max(...before.out.keys());
      for (let n = now.start; n <= lastBefore; n++)
        if (!now.out.has(n)) faults.push(`fetch ${i}: segment ${n} left from inside the window`);
    }
    if (now.out.size > 4) faults.push(`fetch ${i}: ${now.out.size} segments listed, the window is 4`);
    before = now;
  });
  return faults;
}

// Runs in the page: Shaka Player plays the live manifest at normal speed; how far behind
// the live edge it plays (the wall clock less the playhead's date) is sampled every
// second once playing.
function playLiveInPageShaka({ url, limitMs }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    shaka.polyfill.installAll();
    const player = new shaka.Player();
    const errors = [];
    const behind = [];
    let done = false;
    const finish = async (how) => {
      if (done) return;
      done = true;
      clearInterval(sampler);
      const result = { how, currentTime: video.currentTime, errors, behind, live: wasLive };
      await player.destroy().catch(() => {});
      resolve(result);
    };
    // Once the channel has ended the manifest stays dynamic with its duration (DASH-IF's
    // end of a live presentation): Shaka then plays to the last frame but fires no
    // 'ended'; three seconds without progress end the run, judged against the duration.
    let last = 0;
    let still = 0;
    let wasLive = false;
    const sampler = setInterval(() => {
      const date = player.getPlayheadTimeAsDate();
      const moved = video.currentTime > last;
      if (moved && !video.paused && date) behind.push((Date.now() - date.getTime()) / 1000);
      if (moved && !video.paused) wasLive = wasLive || player.isLive();
      still = moved ? 0 : still + 1;
      if (still >= 3 && video.currentTime > 0) finish('stopped');
      last = video.currentTime;
    }, 1000);
    setTimeout(() => finish('time limit'), limitMs);
    player.addEventListener('error', (e) => { errors.push(`${e.detail.code} ${e.detail.message || ''}`); finish('error'); });
    video.addEventListener('ended', () => finish('ended'));
    player.attach(video).then(() => player.load(url)).then(() => video.play())
      .catch((e) => { errors.push(String(e.code || e)); finish('error'); });
  });
}

// Runs in the page: dash.js plays the live manifest at normal speed; how far behind the
// wall clock the playhead's date is, sampled every second once playing.
function playLiveInPageDashJs({ url, limitMs }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const player = dashjs.MediaPlayer().create();
    player.updateSettings({ debug: { logLevel: dashjs.Debug.LOG_LEVEL_WARNING } });
    const errors = [];
    const behind = [];
    let done = false;
    let wasLive = false;
    let last = 0;
    let still = 0;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearInterval(sampler);
      const result = { how, currentTime: video.currentTime, errors, behind, live: wasLive };
      player.reset();
      resolve(result);
    };
    const sampler = setInterval(() => {
      const moved = video.currentTime > last;
      if (moved && !video.paused) {
        behind.push(Date.now() / 1000 - player.timeAsUTC());
        wasLive = wasLive || player.isDynamic();
      }
      // As for Shaka: an ended channel plays to its last frame, then stands still.
      still = moved ? 0 : still + 1;
      if (still >= 3 && video.currentTime > 0) finish('stopped');
      last = video.currentTime;
    }, 1000);
    setTimeout(() => finish('time limit'), limitMs);
    player.on(dashjs.MediaPlayer.events.ERROR, (e) => {
      errors.push(JSON.stringify(e.error ?? e).slice(0, 300));
      finish('error');
    });
    video.addEventListener('ended', () => finish('ended'));
    player.initialize(video, url, true);
  });
}

// A live player's run: it played as live, near the edge, and to the channel's end.
function livePlayFaults(r, target) {
  const faults = [...r.errors];
  if (r.how === 'error' || r.how === 'time limit') faults.push(`playback stopped: ${r.how}`);
  if (!r.live) faults.push('not taken for live');
  if (r.behind.length < 3) faults.push(`played for ${r.behind.length} s only`);
  // The last seconds are the channel's end, when no segment follows.
  const worst = Math.max(...r.behind.slice(0, -3));
  // The live edge, the end of the newest whole segment, is itself up to a target
  // duration behind the wall clock the samples are taken against.
  if (worst > 3 * target)
    faults.push(`up to ${worst.toFixed(2)} s behind the wall clock, more than 2 target durations behind the live edge`);
  return faults;
}

async function live() {
  const check = checker();
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const target = Number(opt.duration);
  let played = null;
  const args = ['--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port), '--standard',
    '--segment-format', 'fmp4', '--dash', '--realtime', '--max-segments', '4', '--duration', opt.duration,
    '--index-name', 'clip', path.resolve(opt.input), path.join(work, 'hls')];
  const cli = spawn(opt.cli, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let said = '';
  cli.stdout.on('data', (d) => { said += d; });
  cli.stderr.on('data', (d) => { said += d; });
  const mpdUrl = `${origin}/hls/clip.mpd`;
  const fetches = [];
  let ended = false;
  const poll = (async () => {
    for (const started = Date.now(); Date.now() - started < 120_000 && !ended; await sleep(1000)) {
      const r = await fetch(mpdUrl).catch(() => null);
      if (r?.status !== 200) continue;
      const text = await r.text();
      if (fetches.at(-1) !== text) fetches.push(text);
      ended = !/minimumUpdatePeriod/.test(text);
    }
  })();
  try {
    requireModule(SHAKA_DASH_SCRIPT);
    requireModule(DASHJS_SCRIPT);
    const { server, port: pagePort } = await startServer(work,
      { scripts: { 'shaka.js': SHAKA_DASH_SCRIPT, 'dash.js': DASHJS_SCRIPT } });
    try {
      // The page is of another origin, as the server's CORS headers allow. Both players
      // side by side, each in its own browser.
      await sleep(1000 * target * 2);
      const page = `http://127.0.0.1:${pagePort}`;
      const [shakaRun, dashRun] = await Promise.all([
        withChromium(page, ['shaka.js'], (p) => p.evaluate(playLiveInPageShaka, { url: mpdUrl, limitMs: 100_000 })),
        withChromium(page, ['dash.js'], async (p) => {
          const said = [];
          p.on('console', (m) => { if (/^(error|warning)$/.test(m.type())) said.push(m.text().slice(0, 200)); });
          return { ...(await p.evaluate(playLiveInPageDashJs, { url: mpdUrl, limitMs: 100_000 })), said };
        }),
      ]);
      played = { shaka: shakaRun, dashjs: dashRun };
      for (const [name, r] of Object.entries(played))
        check(name, livePlayFaults(r, target),
          `(${r.how} at ${r.currentTime.toFixed(3)} s; behind the wall clock ${r.behind.map((b) => b.toFixed(1)).join(' ')})`
          + (r.said?.length ? `\n        dash.js said: ${r.said.slice(0, 8).join('\n        dash.js said: ')}` : ''));
    } finally {
      await stopServer(server);
    }
    await poll;
    check('timing', liveTimingFaults(fetches, target), `(${fetches.length} manifests)`);
    const listed = seconds(attrsOf(fetches.at(-1).match(/<MPD\b[^>]*>/)[0]).mediaPresentationDuration);
    // This input's audio ends a second before its video, and the media element stops
    // where both end.
    for (const [name, r] of Object.entries(played))
      check(`${name} to the end`, Math.abs(r.currentTime - listed) > 1.1
        ? [`playback stopped at ${r.currentTime.toFixed(3)} s of the ${listed} s listed`] : []);
  } finally {
    cli.kill('SIGINT');
  }
  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${said}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

runMain(async () => {
  if (opt.live) return live();
  const check = checker();
  const checks = new Set(opt.checks.split(','));
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  const out = path.join(work, 'out');
  fs.mkdirSync(out, { recursive: true });
  const args = [opt.input, out, '--standard', '--segment-format', 'fmp4', '--dash', '--max-segments', '0',
    '--duration', opt.duration,
    '--base-url', '', '--index-name', 'clip'];
  if (opt.ladder) args.push('--ladder', opt.ladder, '--preset', 'ultrafast');
  if (opt.tracks) args.push('--all-audio');
  const cut = await run(opt.cli, args, 300_000);
  if (cut.code !== 0) fail(`velomar-cli ${args.join(' ')} exited ${cut.code}:\n${cut.stdout}${cut.stderr}`);
  const mpdText = fs.readFileSync(path.join(out, 'clip.mpd'), 'utf8');
  const expectedEnd = await durationOf(opt.input);
  const switchAt = opt.ladder ? 0.4 : null;

  requireModule(DASHJS_SCRIPT);
  requireModule(SHAKA_DASH_SCRIPT);
  const { server, log, port } = await startServer(out,
    { scripts: { 'dash.js': DASHJS_SCRIPT, 'shaka.js': SHAKA_DASH_SCRIPT, 'hls.min.js': HLSJS_SCRIPT } });
  const origin = `http://127.0.0.1:${port}`;
  const url = `${origin}/clip.mpd`;
  try {
    if (checks.has('mpd')) check('mpd', mpdFaults(mpdText, out, { ladder: Boolean(opt.ladder), tracks: opt.tracks }));
    // A slow rate with tracks, so that a stall is the switch's fault, not the rate's.
    const tracks = opt.tracks ? { switchAt: 5 } : null;
    const rate = opt.tracks ? 2 : PLAYBACK_RATE;
    if (checks.has('dashjs')) {
      const r = await playWithDashJs(origin, url, { switchAt, rate, tracks: tracks && { ...tracks, textIndex: 0 } });
      const faults = dashJsFaults(r, expectedEnd);
      if (switchAt !== null) faults.push(...switchFaults(r));
      if (tracks) faults.push(...trackFaults(r, 'en'));
      check('dashjs', faults, `(${r.how} at ${r.currentTime.toFixed(3)} s of ${r.duration}; ${r.decodedFrames} frames)`
        + (faults.length ? `\n        ${r.console.filter((l) => /^(error|warning)/.test(l)).slice(0, 8).join('\n        ')}` : ''));
    }
    if (checks.has('shaka')) {
      const r = await playWithShaka(origin, url, { switchAt, rate, tracks: tracks && { ...tracks, textIndex: 1 } });
      const faults = shakaFaults(r, expectedEnd, { videoFrames: 1 });
      if (switchAt !== null) faults.push(...switchFaults(r));
      if (tracks) faults.push(...trackFaults(r, 'fr'));
      check('shaka', faults, shakaSummary(r));
    }
    if (checks.has('hlsjs')) {
      const r = await playWithHlsJs(origin, `${origin}/master.m3u8`);
      check('hlsjs', hlsJsFaults(r, expectedEnd), hlsJsSummary(r));
    }
  } finally {
    await stopServer(server);
  }
  return finishRun(check, log, work);
});
