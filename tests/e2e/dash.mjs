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
//   hlsjs     hls.js plays master.m3u8 of the same files to the end (with --tracks, the
//             audio switched mid-play and the English cues shown; for a ladder, a forced
//             switch of quality too).
// One page load per player.
// With --live, velomar-cli --serve --realtime --max-segments 4 --dash makes a live channel
// (with --tracks, of an input the test makes: two audio languages, two subtitle tracks,
// --all-audio; with --ladder, of those rungs) and the manifest is fetched every second while it runs:
//   timing    every fetch is dynamic with the same availabilityStartTime and Period@start,
//             publishTime, minimumUpdatePeriod, timeShiftBufferDepth as long as the
//             window, a UTCTiming the server answers, no S@n; from one fetch to the next
//             the timeline only appends (a segment still listed keeps its number, @t
//             and @d; startNumber never falls); the last fetch has a duration and no
//             minimumUpdatePeriod,
//   named     every version of the manifest, as it is renamed into place, names only
//             files already there whole (an audio rendition closes its segment a little
//             after the video's is listed),
//   shaka, dashjs  each plays the live manifest at normal speed (side by side), within
//             2 target durations and a segment of the live edge (the end of the newest
//             segment the manifest lists; for dash.js, which does not catch up, less the
//             stalls it had with the next segment listed), until the channel ends; with --tracks for a minute, both
//             languages listed, the audio switched and cues shown on their times.
// With --live-input, velomar-cli --live --dash takes an SRT publisher that is killed and
// comes back: the timing and named-file rules on every version, a second Period that starts when the
// new publisher came, and dash.js playing through the Period change to the end.
//
//   node dash.mjs --cli BIN --input FILE --work DIR [--ladder RUNGS] [--tracks] [--duration N] [--live]
//   node dash.mjs --cli BIN --work DIR --live --tracks [--ladder RUNGS] | --live-input
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  checker, durationOf, fail, here, playWithShaka, requireModule, run, shakaFaults, shakaSummary, startServer,
  stopServer, switchFaults, finishRun, runMain, withChromium, CLIENT_LIMIT_MS, PLAYBACK_RATE, freePort, sleep,
  playWithHlsJs, hlsJsFaults, hlsJsSummary, HLSJS_SCRIPT, installCueKeeper, heldPublishers, stopPublishers,
  liveCli, startWithBreak,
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
    'live-input': { type: 'boolean' },
    tracks: { type: 'boolean' },
  },
});
if (!opt.cli || !(opt.input || (opt.live && opt.tracks) || opt['live-input']) || !opt.work) fail('usage: node dash.mjs --cli BIN --input FILE --work DIR [--ladder RUNGS]');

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
        Object.assign(result, { switched: trackSwitch, quality: switched, audio: listed.audio, text: listed.text, firstBuffered,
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

// Segments of each Period's first set: number -> [Period id, t, d]; the Periods with
// their start and the end of their media (seconds).
function segmentsOf(mpd) {
  const out = new Map();
  const periods = [];
  for (const p of mpd.matchAll(/<Period\b[^>]*>[\s\S]*?<\/Period>/g)) {
    const period = attrsOf(p[0].match(/<Period\b[^>]*>/)[0]);
    const text = p[0].match(/<AdaptationSet\b[\s\S]*?<\/AdaptationSet>/)[0];
    const st = attrsOf(text.match(/<SegmentTemplate\b[^>]*>/)[0]);
    let number = Number(st.startNumber);
    let time = 0;
    for (const s of text.matchAll(/<S\b[^>]*\/>/g)) {
      const e = attrsOf(s[0]);
      if ('t' in e) time = Number(e.t);
      for (let k = 0; k <= Number(e.r ?? 0); k++) {
        out.set(number++, [period.id, time, Number(e.d)]);
        time += Number(e.d);
      }
    }
    const offset = Number(st.presentationTimeOffset ?? 0);
    periods.push({ id: period.id, start: seconds(period.start), end: seconds(period.start) + (time - offset) / Number(st.timescale) });
  }
  return { start: Math.min(...out.keys()), out, periods };
}

// The files a manifest names: every representation's init segment and each segment of
// its timeline (sets of a whole file, a BaseURL, are left out).
function namedFiles(text) {
  const files = [];
  for (const p of text.matchAll(/<Period\b[\s\S]*?<\/Period>/g))
    for (const set of p[0].matchAll(/<AdaptationSet\b[\s\S]*?<\/AdaptationSet>/g)) {
      const t = set[0].match(/<SegmentTemplate\b[^>]*>/);
      if (!t) continue;
      const st = attrsOf(t[0]);
      const numbers = [];
      let number = Number(st.startNumber ?? 1);
      for (const s of set[0].matchAll(/<S\b[^>]*\/>/g))
        for (let k = 0; k <= Number(attrsOf(s[0]).r ?? 0); k++) numbers.push(number++);
      for (const rep of set[0].matchAll(/<Representation\b[^>]*>/g)) {
        const name = (template, n) => decodeURIComponent(template.replaceAll('$RepresentationID$', attrsOf(rep[0]).id)
          .replaceAll('$Number$', String(n)).replaceAll('$$', '$'));
        if (st.initialization) files.push(name(st.initialization));
        for (const n of numbers) files.push(name(st.media, n));
      }
    }
  return files;
}

// Watches DIR for each version of the manifest NAME as it is renamed into place and
// checks it against the folder at that moment: every file it names is there, whole (a
// segment is renamed into place once written). stop() gives the faults and the versions seen.
function watchNamedFiles(dir, name) {
  const faults = [];
  let versions = 0;
  let last = '';
  let watcher = null;
  const look = () => {
    let text;
    try { text = fs.readFileSync(path.join(dir, name), 'utf8'); } catch { return; }
    if (text === last) return;
    last = text;
    versions++;
    const missing = namedFiles(text).filter((f) => !fs.existsSync(path.join(dir, f)));
    if (missing.length) faults.push(`version ${versions} names ${missing.join(', ')} before it is there`);
  };
  const waiting = setInterval(() => {
    if (!fs.existsSync(dir)) return;
    clearInterval(waiting);
    watcher = fs.watch(dir, (event, file) => { if (file === name) look(); });
    look();
  }, 20);
  return () => {
    clearInterval(waiting);
    watcher?.close();
    return { faults, versions };
  };
}

// DASH-IF's rules for a live manifest, each fetch against the one before: dynamic with
// the same availabilityStartTime, a Period keeps its start, a later Period starts where
// or after the one before ends, the timeline only appends. `window`: --max-segments
// (0: every segment stays, and the ended manifest may be static).
function liveTimingFaults(fetches, { window = 0 } = {}) {
  const faults = [];
  if (fetches.length < 3) return [`only ${fetches.length} manifests fetched`];
  const first = attrsOf(fetches[0].match(/<MPD\b[^>]*>/)[0]);
  const periodStarts = new Map();
  let before = null;
  fetches.forEach((text, i) => {
    const mpd = attrsOf(text.match(/<MPD\b[^>]*>/)[0]);
    const last = i === fetches.length - 1;
    if (mpd.type !== 'dynamic' && !(last && !window && mpd.type === 'static')) faults.push(`fetch ${i}: type ${mpd.type}`);
    if (mpd.type === 'dynamic') {
      if (mpd.availabilityStartTime !== first.availabilityStartTime) faults.push(`fetch ${i}: availabilityStartTime moved`);
      if (!mpd.publishTime) faults.push(`fetch ${i}: no publishTime`);
      if (!/<UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-iso:2014" value="http:\/\/127\.0\.0\.1:\d+\/velomar-time"\/>/.test(text))
        faults.push(`fetch ${i}: no UTCTiming of the server`);
    }
    if (!last && !mpd.minimumUpdatePeriod) faults.push(`fetch ${i}: no minimumUpdatePeriod`);
    if (last && (mpd.minimumUpdatePeriod || !mpd.mediaPresentationDuration))
      faults.push('the ended manifest still asks for updates or has no duration');
    if (/<S\b[^>]*\bn="/.test(text)) faults.push(`fetch ${i}: S@n`);
    const now = segmentsOf(text);
    if (i === 0 && now.periods[0].start !== 0) faults.push(`fetch 0: the first Period starts at ${now.periods[0].start} s`);
    now.periods.forEach((p, k) => {
      if (periodStarts.has(p.id) && periodStarts.get(p.id) !== p.start)
        faults.push(`fetch ${i}: Period ${p.id} moved from ${periodStarts.get(p.id)} s to ${p.start} s`);
      periodStarts.set(p.id, p.start);
      if (k > 0 && p.start < now.periods[k - 1].end - 0.001)
        faults.push(`fetch ${i}: Period ${p.id} starts at ${p.start} s, before the media of the one before ends (${now.periods[k - 1].end} s)`);
    });
    if (window) {
      let listed = 0;
      for (const [, [, , d]] of now.out) listed += d;
      if (Math.abs(seconds(mpd.timeShiftBufferDepth) * 1000 - listed) > 1)
        faults.push(`fetch ${i}: timeShiftBufferDepth ${mpd.timeShiftBufferDepth}, the window lasts ${listed} ms`);
      if (now.out.size > window) faults.push(`fetch ${i}: ${now.out.size} segments listed, the window is ${window}`);
    }
    if (before) {
      if (now.start < before.start) faults.push(`fetch ${i}: startNumber fell from ${before.start} to ${now.start}`);
      for (const [n, td] of before.out)
        if (now.out.has(n) && now.out.get(n).join() !== td.join()) faults.push(`fetch ${i}: segment ${n} changed`);
      const lastBefore = Math.max(...before.out.keys());
      for (let n = now.start; n <= lastBefore; n++)
        if (!now.out.has(n)) faults.push(`fetch ${i}: segment ${n} left from inside the window`);
    }
    before = now;
  });
  return faults;
}

// Runs in the page: Shaka Player plays the live manifest at normal speed; how far behind
// the live edge it plays (the wall clock less the playhead's date) is sampled every
// second once playing.
function playLiveInPageShaka({ url, limitMs, tracks, stillLimit = 3 }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    shaka.polyfill.installAll();
    const player = new shaka.Player();
    // Back to the edge after a stall, as a live site sets it: the test machine is shared.
    player.configure({ streaming: { liveSync: { enabled: true } } });
    const errors = [];
    const behind = [];
    let done = false;
    const listed = { audio: [], text: [] };
    let trackSwitch = null;
    let playedFor = 0;
    // Each cue noted when seen (installCueKeeper).
    const cues = tracks ? cueKeeper(video) : null;
    const finish = async (how) => {
      if (done) return;
      done = true;
      clearInterval(sampler);
      const result = { how, currentTime: video.currentTime, errors, behind, live: wasLive };
      if (tracks)
        Object.assign(result, { audio: listed.audio, text: listed.text, switched: trackSwitch,
          audioNow: (player.getAudioTracks().find((t) => t.active) ?? {}).language, cues: cues.list() });
      await player.destroy().catch(() => {});
      resolve(result);
    };
    // Once the channel has ended the manifest stays dynamic with its duration (DASH-IF's
    // end of a live presentation): Shaka then plays to the last frame but fires no
    // 'ended'; `stillLimit` seconds without progress end the run, judged against the duration.
    let last = 0;
    let still = 0;
    let wasLive = false;
    const sampler = setInterval(() => {
      const date = player.getPlayheadTimeAsDate();
      const moved = video.currentTime > last;
      if (moved && !video.paused && date) behind.push([Date.now(), date.getTime()]);
      if (moved && !video.paused) wasLive = wasLive || player.isLive();
      if (tracks) cues.keep();
      if (moved && tracks && ++playedFor === tracks.switchAfter) {
        const other = player.getAudioTracks().find((t) => !t.active);
        trackSwitch = { after: playedFor, to: other?.language };
        if (other) player.selectAudioTrack(other);
      }
      still = moved ? 0 : still + 1;
      if (still >= stillLimit && video.currentTime > 0) finish('stopped');
      last = video.currentTime;
    }, 1000);
    setTimeout(() => finish('time limit'), limitMs);
    player.addEventListener('error', (e) => { errors.push(`${e.detail.code} ${e.detail.message || ''}`); finish('error'); });
    video.addEventListener('ended', () => finish('ended'));
    player.attach(video).then(() => player.load(url)).then(() => {
      if (tracks) {
        listed.audio = player.getAudioTracks().map((t) => ({ lang: t.language }));
        const texts = player.getTextTracks();
        listed.text = texts.map((t) => ({ lang: t.language }));
        if (texts[tracks.textIndex]) player.selectTextTrack(texts[tracks.textIndex]);
      }
      return video.play();
    }).catch((e) => { errors.push(String(e.code || e)); finish('error'); });
  });
}

// Runs in the page: dash.js plays the live manifest at normal speed; how far behind the
// wall clock the playhead's date is, sampled every second once playing.
function playLiveInPageDashJs({ url, limitMs, tracks, stillLimit = 3, nudge = false }) {
  return new Promise((resolve) => {
    const video = document.querySelector('video');
    const player = dashjs.MediaPlayer().create();
    // Without its catch-up, which sped it onto the newest segment's end, stalled there and
    // left the last segment unplayed.
    player.updateSettings({ debug: { logLevel: dashjs.Debug.LOG_LEVEL_WARNING } });
    const errors = [];
    const behind = [];
    const periods = [];
    // Each stall once playing: [when it began, the playhead's date then, when it ended] (ms).
    const stalls = [];
    let stalled = null;
    video.addEventListener('waiting', () => {
      if (stalled === null && video.currentTime > 0) stalled = [Date.now(), player.timeAsUTC() * 1000];
    });
    video.addEventListener('playing', () => {
      if (stalled) stalls.push([...stalled, Date.now()]);
      stalled = null;
    });
    let done = false;
    let nudges = 0;
    let wasLive = false;
    let last = 0;
    let still = 0;
    const listed = { audio: [], text: [] };
    let trackSwitch = null;
    let playedFor = 0;
    // Each cue noted when seen (installCueKeeper).
    const cues = tracks ? cueKeeper(video) : null;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearInterval(sampler);
      const buffered = [];
      for (let i = 0; i < video.buffered.length; ++i) buffered.push([video.buffered.start(i), video.buffered.end(i)]);
      const result = { how, currentTime: video.currentTime, errors, behind, live: wasLive, periods, stalls, buffered, nudges,
        element: { paused: video.paused, rate: video.playbackRate, readyState: video.readyState, seeking: video.seeking } };
      if (tracks)
        Object.assign(result, { audio: listed.audio, text: listed.text, switched: trackSwitch,
          audioNow: (player.getCurrentTrackFor('audio') ?? {}).lang, cues: cues.list() });
      player.reset();
      resolve(result);
    };
    player.on(dashjs.MediaPlayer.events.PERIOD_SWITCH_COMPLETED, (e) => {
      periods.push({ id: e.toStreamInfo?.id, at: video.currentTime });
    });
    if (tracks)
      player.on(dashjs.MediaPlayer.events.STREAM_INITIALIZED, () => {
        if (listed.audio.length) return;
        listed.audio = player.getTracksFor('audio').map((t) => ({ lang: t.lang }));
        listed.text = player.getTracksFor('text').map((t) => ({ lang: t.lang }));
        player.setTextTrack(tracks.textIndex);
      });
    const sampler = setInterval(() => {
      const moved = video.currentTime > last;
      if (tracks) cues.keep();
      if (moved && !video.paused) {
        behind.push([Date.now(), player.timeAsUTC() * 1000]);
        wasLive = wasLive || player.isDynamic();
        if (tracks && ++playedFor === tracks.switchAfter) {
          const now = player.getCurrentTrackFor('audio');
          const other = player.getTracksFor('audio').find((t) => t.lang !== (now && now.lang));
          trackSwitch = { after: playedFor, to: other && other.lang };
          if (other) player.setCurrentTrack(other);
        }
      }
      // As for Shaka: an ended channel plays to its last frame, then stands still.
      still = moved ? 0 : still + 1;
      // Chromium once stood still for good where a starved playhead had waited, though both
      // tracks were then buffered half a second and more past it: a page's nudge, only then
      // (dash.js's own stall fix also seeks into a break, and then never jumps it).
      const ahead = Array.from({ length: video.buffered.length }, (_, i) => [video.buffered.start(i), video.buffered.end(i)])
        .some(([a, b]) => a <= video.currentTime + 0.05 && b >= video.currentTime + 0.5);
      if (nudge && still >= 3 && ahead && !video.paused && !video.seeking) {
        nudges += 1;
        video.currentTime += 0.01;
      }
      if (still >= stillLimit && video.currentTime > 0) finish('stopped');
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

// The live edge through a channel: when each manifest was read, and the date its newest
// segment ends at (ms).
function liveEdge(at, text) {
  const mpd = attrsOf(text.match(/<MPD\b[^>]*>/)[0]);
  if (!mpd.availabilityStartTime) return null;
  return { at, edge: Date.parse(mpd.availabilityStartTime) + 1000 * Math.max(...segmentsOf(text).periods.map((p) => p.end)) };
}

// How far behind the live edge a player's playhead was at each of its samples ([when,
// the playhead's date], ms), in seconds: against the newest manifest read before it.
// `stalls` ([began, the playhead's date then, ended], ms) of a player that does not catch
// up: a stall that began while the manifest already listed more than a segment past the
// playhead was the player's own (a busy machine), and its length is taken off every later
// sample; one waiting at the edge for a segment not yet listed stays in.
function behindEdge(samples, edges, { stalls = [], target = 0 } = {}) {
  const knownAt = (when) => edges.filter((e) => e.at <= when).at(-1);
  const own = stalls.filter(([began, date]) => knownAt(began) && knownAt(began).edge - date > 1000 * target);
  return samples.map(([when, date]) => {
    const known = knownAt(when);
    const stalled = own.filter(([, , ended]) => ended <= when).reduce((sum, [began, , ended]) => sum + ended - began, 0);
    return known ? (known.edge - date - stalled) / 1000 : NaN;
  }).filter((b) => !Number.isNaN(b));
}

// A live player's run: it played as live, near the live edge, and to the channel's end.
function livePlayFaults(r, target) {
  const faults = [...r.errors];
  if (r.how === 'error' || r.how === 'time limit') faults.push(`playback stopped: ${r.how}`);
  if (!r.live) faults.push('not taken for live');
  if (r.behind.length < 3) faults.push(`played for ${r.behind.length} s only`);
  // The first seconds are the join (dash.js may start a segment back and then seek); the
  // last ones the channel's end, when no segment follows.
  const worst = Math.max(...r.behindEdge.slice(2, -3));
  // Both players aim suggestedPresentationDelay (a target and a half) behind the live edge
  // (dash.js: behind the newest segment it has read of, which is up to half a target old),
  // and join at the start of the segment that holds that point: up to a segment further
  // back. So 2 target durations, and the segment a player joins at the start of.
  if (worst > 3 * target)
    faults.push(`up to ${worst.toFixed(2)} s behind the live edge, more than 2 target durations and a segment`);
  return faults;
}

// A live channel's input with tracks: LIVE_SECONDS of video, stereo English and mono
// German audio, English and French SubRip cues every 5 s (LIVE_CUES).
const LIVE_SECONDS = 90;
const LIVE_CUES = {
  en: Array.from({ length: 18 }, (_, k) => [1 + 5 * k, 3 + 5 * k, `en ${k}`]),
  fr: Array.from({ length: 17 }, (_, k) => [3 + 5 * k, 5 + 5 * k, `fr ${k}`]),
};
async function makeLiveTracksInput(dir) {
  const clock = (t) => `00:${String(Math.floor(t / 60)).padStart(2, '0')}:${String(t % 60).padStart(2, '0')},000`;
  for (const [lang, cues] of Object.entries(LIVE_CUES))
    fs.writeFileSync(path.join(dir, `${lang}.srt`),
      cues.map(([a, b, text], i) => `${i + 1}\n${clock(a)} --> ${clock(b)}\n${text}\n`).join('\n'));
  const file = path.join(dir, 'live_tracks.mkv');
  const made = await run('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    '-f', 'lavfi', '-i', 'sine=frequency=880:sample_rate=44100', '-i', path.join(dir, 'en.srt'),
    '-i', path.join(dir, 'fr.srt'), '-t', String(LIVE_SECONDS), '-map', '0', '-map', '1', '-map', '2', '-map', '3',
    '-map', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-bf', '0', '-g', '25',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k', '-ac:a:0', '2', '-c:s', 'srt',
    '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=deu',
    '-metadata:s:s:0', 'language=eng', '-metadata:s:s:1', 'language=fra', file], 600_000);
  if (made.code !== 0) fail(`ffmpeg could not make ${file} (${made.code}): ${made.stderr}`);
  return file;
}

// A live player's tracks: both languages of each kind listed, the audio switched, and
// the cues of `lang` it showed on the input's times.
function liveTrackFaults(r, lang) {
  const faults = [];
  const langs = (list) => list.map((t) => (t.lang ?? '').slice(0, 2)).sort().join(' ');
  if (langs(r.audio) !== 'de en') faults.push(`audio tracks: ${langs(r.audio)}`);
  if (langs(r.text) !== 'en fr') faults.push(`subtitle tracks: ${langs(r.text)}`);
  if (!r.switched) faults.push('the audio track was never switched');
  else if (!sameLanguage(r.audioNow, r.switched.to)) faults.push(`plays ${r.audioNow} after the switch to ${r.switched.to}`);
  const shown = LIVE_CUES[lang].map(([start, end, text]) => [start, end, r.cues.find((c) => c.text.trim() === text)])
    .filter(([, , c]) => c);
  if (shown.length < 3) faults.push(`${shown.length} of the ${lang} cues shown`);
  const offset = shown.length ? shown[0][2].start - shown[0][0] : 0;
  // The presentation starts with the input's first picture, a frame or so in.
  if (Math.abs(offset) > 0.1) faults.push(`the cues come ${offset.toFixed(3)} s off their times in the input`);
  for (const [start, end, c] of shown)
    if (Math.abs(c.start - offset - start) > CUE_SLACK || Math.abs(c.end - offset - end) > CUE_SLACK)
      faults.push(`cue '${c.text}' at ${c.start.toFixed(3)}-${c.end.toFixed(3)} s, expected ${(start + offset).toFixed(3)}-${(end + offset).toFixed(3)} s`);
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
  const input = opt.tracks ? await makeLiveTracksInput(work) : path.resolve(opt.input);
  const args = ['--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port), '--standard',
    '--segment-format', 'fmp4', '--dash', '--realtime', '--max-segments', '4', '--duration', opt.duration,
    '--index-name', 'clip', input, path.join(work, 'hls')];
  if (opt.tracks) args.push('--all-audio');
  if (opt.ladder) args.push('--ladder', opt.ladder, '--preset', 'ultrafast');
  // A player that stands still this long has reached the channel's end, not a stall of a
  // loaded machine.
  const stillLimit = 6;
  // Each player shows the other subtitle language, and switches audio half a minute in.
  const tracks = (textIndex) => (opt.tracks ? { textIndex, switchAfter: 30 } : undefined);
  const stopWatching = watchNamedFiles(path.join(work, 'hls'), 'clip.mpd');
  let cli = null;
  let said = '';
  const mpdUrl = `${origin}/hls/clip.mpd`;
  const fetches = [];
  const edges = [];
  let ended = false;
  let poll = null;
  const startChannel = () => {
    cli = spawn(opt.cli, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    cli.stdout.on('data', (d) => { said += d; });
    cli.stderr.on('data', (d) => { said += d; });
    poll = (async () => {
      for (const started = Date.now(); Date.now() - started < 120_000 && !ended; await sleep(1000)) {
        const r = await fetch(mpdUrl).catch(() => null);
        if (r?.status !== 200) continue;
        const text = await r.text();
        if (fetches.at(-1) !== text) fetches.push(text);
        const edge = liveEdge(Date.now(), text);
        if (edge) edges.push(edge);
        ended = !/minimumUpdatePeriod/.test(text);
      }
    })();
  };
  // The channel starts once both players' pages are up (a loaded machine took 40 s to
  // launch the browser, a minute of the channel gone), and they join 2 target durations in.
  let pagesUp = 0;
  let join;
  const joined = new Promise((resolve) => { join = resolve; });
  const whenBothUp = async () => {
    if (++pagesUp === 2) {
      startChannel();
      await sleep(1000 * target * 2);
      join();
    }
    await joined;
  };
  try {
    requireModule(SHAKA_DASH_SCRIPT);
    requireModule(DASHJS_SCRIPT);
    const { server, port: pagePort } = await startServer(work,
      { scripts: { 'shaka.js': SHAKA_DASH_SCRIPT, 'dash.js': DASHJS_SCRIPT } });
    try {
      // The page is of another origin, as the server's CORS headers allow. Both players
      // side by side, each in its own browser.
      const page = `http://127.0.0.1:${pagePort}`;
      const [shakaRun, dashRun] = await Promise.all([
        withChromium(page, ['shaka.js'], async (p) => {
          await p.evaluate(installCueKeeper);
          await whenBothUp();
          return p.evaluate(playLiveInPageShaka, { url: mpdUrl, limitMs: 120_000, tracks: tracks(1), stillLimit });
        }),
        withChromium(page, ['dash.js'], async (p) => {
          const said = [];
          p.on('console', (m) => { if (/^(error|warning)$/.test(m.type())) said.push(m.text().slice(0, 200)); });
          await p.evaluate(installCueKeeper);
          await whenBothUp();
          return { ...(await p.evaluate(playLiveInPageDashJs,
            { url: mpdUrl, limitMs: 120_000, tracks: tracks(0), stillLimit })), said };
        }),
      ]);
      played = { shaka: shakaRun, dashjs: dashRun };
      for (const [name, r] of Object.entries(played)) {
        r.behindEdge = behindEdge(r.behind, edges, { stalls: r.stalls, target });
        const faults = livePlayFaults(r, target);
        // A minute of play.
        const playedFor = r.behind.length ? (r.behind.at(-1)[0] - r.behind[0][0]) / 1000 : 0;
        if (opt.tracks && playedFor < 60) faults.push(`played for ${playedFor.toFixed(1)} s, not a minute`);
        if (opt.tracks) faults.push(...liveTrackFaults(r, name === 'shaka' ? 'fr' : 'en'));
        check(name, faults,
          `(${r.how} at ${r.currentTime.toFixed(3)} s; behind the live edge ${r.behindEdge.map((b) => b.toFixed(1)).join(' ')}`
          + `${r.stalls?.length ? `; stalls ${r.stalls.map(([a, , b]) => ((b - a) / 1000).toFixed(1)).join(' ')} s` : ''})`
          + (opt.tracks ? `\n        cues: ${r.cues.map((c) => `${c.text.trim()}@${c.start.toFixed(2)}`).join(' ')}` : '')
          + (r.said?.length ? `\n        dash.js said: ${r.said.slice(0, 8).join('\n        dash.js said: ')}` : ''));
      }
    } finally {
      await stopServer(server);
    }
    await poll;
    check('timing', liveTimingFaults(fetches, { window: 4 }), `(${fetches.length} manifests)`);
    const watched = stopWatching();
    check('named', watched.faults, `(${watched.versions} manifests)`);
    const listed = seconds(attrsOf(fetches.at(-1).match(/<MPD\b[^>]*>/)[0]).mediaPresentationDuration);
    // This input's audio ends a second before its video, and the media element stops
    // where both end.
    for (const [name, r] of Object.entries(played))
      check(`${name} to the end`, Math.abs(r.currentTime - listed) > 1.1
        ? [`playback stopped at ${r.currentTime.toFixed(3)} s of the ${listed} s listed`] : []);
  } finally {
    stopWatching();
    cli?.kill('SIGINT');
  }
  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${said}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

// A live channel from an SRT publisher (ffmpeg -re) through a break: velomar-cli --live
// --dash takes it on 127.0.0.1; the publisher is killed once dash.js plays, another
// comes 3 s after it is seen gone, and the channel ends --live-timeout after that one (12 s:
// a loaded machine took over 3 s from the second publisher's start to its connection).
async function liveInput() {
  const check = checker();
  const work = path.resolve(opt.work);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const port = await freePort();
  const srt = `srt://127.0.0.1:${await freePort()}`;
  const origin = `http://127.0.0.1:${port}`;
  // Both publishers are ready before the channel starts (heldPublishers).
  const publishers = await heldPublishers(work, srt, [['long', 60], ['short', 12]]);
  const args = ['--live', '--standard', '--segment-format', 'fmp4', '--dash', '--duration', '2', '--max-segments', '0',
    '--live-timeout', '12', '--serve', '--listen', '127.0.0.1', '--server', '127.0.0.1', '--port', String(port),
    '--index-name', 'clip', `${srt}?mode=listener`, path.join(work, 'hls')];
  const mpdUrl = `${origin}/hls/clip.mpd`;
  const channel = liveCli(opt.cli, args);
  const stopWatching = watchNamedFiles(path.join(work, 'hls'), 'clip.mpd');
  let watched = null;
  const fetches = [];
  let polling = true;
  const poll = (async () => {
    for (const started = Date.now(); Date.now() - started < 150_000 && polling; await sleep(500)) {
      const r = await fetch(mpdUrl).catch(() => null);
      if (r?.status !== 200) continue;
      const text = await r.text();
      if (fetches.at(-1) !== text) fetches.push(text);
      if (!/minimumUpdatePeriod/.test(text)) break;
    }
  })();
  requireModule(DASHJS_SCRIPT);
  const { server, port: pagePort } = await startServer(work, { scripts: { 'dash.js': DASHJS_SCRIPT } });
  let played = null;
  try {
    // Once the browser is up: the channel, its first publisher, and the break once two
    // segments are listed and dash.js has played a few seconds.
    played = await withChromium(`http://127.0.0.1:${pagePort}`, ['dash.js'], async (page) => {
      await startWithBreak(channel, publishers, () => fetches.length && segmentsOf(fetches.at(-1)).out.size >= 2,
        { after: 8000, gap: 3000 });
      // It waits through the break: the publisher is seen gone (the SRT peer's idle
      // timeout), the next one's first segment takes its time, and dash.js then waits the
      // break's length on the wall clock before it jumps it (about 20 s standing still).
      return page.evaluate(playLiveInPageDashJs, { url: mpdUrl, limitMs: 100_000, stillLimit: 40, nudge: true });
    });
  } finally {
    await stopServer(server);
    watched = stopWatching();
    polling = false;
    await poll;
    stopPublishers(publishers);
    await channel.stop();
  }
  check('timing', liveTimingFaults(fetches), `(${fetches.length} manifests)`);
  check('named', watched.faults, `(${watched.versions} manifests)`);
  const last = fetches.at(-1) ?? '';
  const periods = segmentsOf(last).periods;
  const breakFaults = [];
  if (periods.length !== 2) breakFaults.push(`${periods.length} Periods in the ended manifest`);
  else if (!(periods[1].start >= periods[0].end + 2)) breakFaults.push(`the second Period starts at ${periods[1].start} s, `
    + `the first one's media ends at ${periods[0].end} s: the 3 s without a publisher are missing`);
  check('a Period after the break, at its time', breakFaults,
    `(${periods.map((p) => `${p.id}: ${p.start.toFixed(3)}-${p.end.toFixed(3)} s`).join(', ')})`);
  const faults = [...played.errors];
  if (!['ended', 'stopped'].includes(played.how)) faults.push(`playback stopped: ${played.how}`);
  if (!played.live) faults.push('not taken for live');
  if (periods.length === 2 && !(played.currentTime > periods[1].end - 1))
    faults.push(`stopped at ${played.currentTime.toFixed(3)} s, the second Period's media ends at ${periods[1].end.toFixed(3)} s`);
  if (!played.periods.some((p) => p.id === periods[1]?.id)) faults.push('dash.js never switched to the second Period');
  // A nudge or two where Chromium stood still; more would be a fault of the media.
  if (played.nudges > 2) faults.push(`nudged on ${played.nudges} times where the playhead stood still with media ahead`);
  const ranges = played.buffered.map(([a, b]) => `${a.toFixed(3)}-${b.toFixed(3)}`).join(' ');
  check('dash.js plays through the break to the end', faults,
    `(${played.how} at ${played.currentTime.toFixed(3)} s; Period switches ${JSON.stringify(played.periods)}; `
    + `${played.nudges} nudges; buffered ${ranges}; element ${JSON.stringify(played.element)})`);
  if (check.faulty().length) {
    console.log(`velomar-cli said:\n${channel.said}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

runMain(async () => {
  if (opt['live-input']) return liveInput();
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
  // With tracks, the quality switch comes well before the audio switch at 5 s: asked 0.2 s
  // apart, Shaka stood still for good after both.
  const switchAt = opt.ladder ? (opt.tracks ? 0.2 : 0.4) : null;

  requireModule(DASHJS_SCRIPT);
  requireModule(SHAKA_DASH_SCRIPT);
  const { server, log, port } = await startServer(out,
    { scripts: { 'dash.js': DASHJS_SCRIPT, 'shaka.js': SHAKA_DASH_SCRIPT, 'hls.min.js': HLSJS_SCRIPT } });
  const origin = `http://127.0.0.1:${port}`;
  const url = `${origin}/clip.mpd`;
  try {
    if (checks.has('mpd')) check('mpd', mpdFaults(mpdText, out, { ladder: Boolean(opt.ladder), tracks: opt.tracks }));
    // A slow rate with tracks, so that a stall is the switch's fault, not the rate's; and
    // with a forced switch of quality, so that media of the new quality is still to come
    // when it is asked (at 8 times the speed a loaded machine asked it 6.5 s into 12 s,
    // and dash.js played to the end without rendering the new quality).
    const tracks = opt.tracks ? { switchAt: 5 } : null;
    const rate = opt.tracks || switchAt !== null ? 2 : PLAYBACK_RATE;
    if (checks.has('dashjs')) {
      const r = await playWithDashJs(origin, url, { switchAt, rate, tracks: tracks && { ...tracks, textIndex: 0 } });
      const faults = dashJsFaults(r, expectedEnd);
      if (switchAt !== null) faults.push(...switchFaults(tracks ? { ...r, switched: r.quality } : r));
      if (tracks) faults.push(...trackFaults(r, 'en'));
      check('dashjs', faults, `(${r.how} at ${r.currentTime.toFixed(3)} s of ${r.duration}; ${r.decodedFrames} frames)`
        + (faults.length ? `\n        ${r.console.filter((l) => /^(error|warning)/.test(l)).slice(0, 8).join('\n        ')}` : ''));
    }
    if (checks.has('shaka')) {
      const r = await playWithShaka(origin, url, { switchAt, rate, tracks: tracks && { ...tracks, textIndex: 1 } });
      const faults = shakaFaults(r, expectedEnd, { videoFrames: 1 });
      if (switchAt !== null) faults.push(...switchFaults(tracks ? { ...r, switched: r.quality } : r));
      if (tracks) faults.push(...trackFaults(r, 'fr'));
      check('shaka', faults, shakaSummary(r));
    }
    if (checks.has('hlsjs')) {
      const r = await playWithHlsJs(origin, `${origin}/master.m3u8`,
        tracks ? { rate, switchAt, tracks: { ...tracks, textIndex: 0 } } : {});
      const faults = hlsJsFaults(r, expectedEnd);
      if (tracks) {
        // hls.js names tracks by their index.
        const lang = (i) => r.audio[i]?.lang;
        faults.push(...trackFaults({ ...r, switched: r.switched && { ...r.switched, to: lang(r.switched.to) },
          audioNow: lang(r.switched?.done) }, 'en'));
        if (switchAt !== null) faults.push(...switchFaults({ ...r, switched: r.quality }));
      }
      check('hlsjs', faults, hlsJsSummary(r));
    }
  } finally {
    await stopServer(server);
  }
  return finishRun(check, log, work);
});
