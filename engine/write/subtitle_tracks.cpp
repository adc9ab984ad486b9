/*
 * Builds the subtitle side of a job. open() picks the input's text subtitle streams and gives each
 * one a decoder and a WebVTT segmenter. take() sends each demuxed packet to its track, cut()
 * stores one WebVTT file per track for each media segment, and renditions() describes the tracks
 * for the playlist. track_of_stream_ ties input stream indexes to tracks. open() must come before
 * take(), and keep_whole() before the first cut().
 */
#include "subtitle_tracks.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
}

bool SubtitleTracks::open(const AVFormatContext* input, const std::string& index_name, int64_t mpegts_at_zero,
                          std::string& error)
{
    tracks_.clear();
    index_name_ = index_name;
    // Every stream starts as -1, so take() turns away packets of audio, video and bitmap subtitle
    // streams.
    track_of_stream_.assign(input->nb_streams, -1);
    // Tracks live in a vector whose size is known first: decoders are not moved once open.
    size_t count = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        count += is_text_subtitle(input->streams[i]->codecpar);
    tracks_.reserve(count);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
            continue;
        if (!is_text_subtitle(st->codecpar)) {
            std::fprintf(stderr, "%s\n", bitmap_subtitle_line(st).c_str());
            continue;
        }
        Track& track = tracks_.emplace_back();
        track.stream_index = int(i);
        track.language = stream_language(st);
        // The fallback handed to stream_name carries the track's 1-based number, so the second
        // text track is offered "Subtitles 2".
        track.name = stream_name(st, "Subtitles " + std::to_string(tracks_.size()));
        track.marked_default = st->disposition & AV_DISPOSITION_DEFAULT;
        track.segmenter = WebVttSegmenter(mpegts_at_zero);
        // A failing decoder stops open() at once, and the tracks set up before it stay in tracks_.
        if (!track.decoder.open(st, error))
            return false;
        track_of_stream_[i] = int(tracks_.size() - 1);
    }
    return true;
}

bool SubtitleTracks::take(const AVPacket* pkt)
{
    // A stream index outside the streams seen at open() cannot belong to a subtitle track.
    if (pkt->stream_index < 0 || size_t(pkt->stream_index) >= track_of_stream_.size())
        return false;
    const int t = track_of_stream_[size_t(pkt->stream_index)];
    if (t < 0)
        return false;
    Track& track = tracks_[size_t(t)];
    // scratch_ is reused from packet to packet and holds only this packet's cues, each of which is
    // moved into the segmenter.
    scratch_.clear();
    track.decoder.decode(pkt, scratch_);
    for (SubtitleCue& cue : scratch_)
        track.segmenter.add(std::move(cue));
    // This is true even when the packet gave no cue, because it still belonged to a subtitle
    // track.
    return true;
}

int SubtitleTracks::cut(uint32_t number, double start, double end, const StoreFile& store, std::string& failed_name)
{
    for (size_t t = 0; t < tracks_.size(); ++t) {
        Track& track = tracks_[t];
        const std::string name = segment_name(t, number);
        // When keep_whole is on, segment() appends the cues it lets go to track.whole, so the
        // whole file written below includes them.
        if (const int error = store(name, track.segmenter.segment(start, end, whole_ ? &track.whole : nullptr))) {
            // The first failing store ends the cut, and the later tracks of this segment are not
            // stored.
            failed_name = name;
            return error;
        }
        if (!whole_)
            continue;
        // The whole file is rebuilt at each cut from every cue kept so far, with times shifted to
        // the origin and no timestamp map. For example, with origin 10 a cue from 8 to 12 is
        // written as 00:00:00.000 --> 00:00:02.000, and a cue ending at or before 10 is left out.
        std::string text = "WEBVTT\n";
        for (const SubtitleCue& cue : track.whole) {
            const double from = cue.start - whole_origin_, to = cue.end - whole_origin_;
            if (to > 0)
                text += "\n" + webvtt_time(std::max(0.0, from)) + " --> " + webvtt_time(to) + "\n" + cue.text + "\n";
        }
        if (const int error = store(whole_name(t), text)) {
            failed_name = whole_name(t);
            return error;
        }
    }
    return 0;
}

void SubtitleTracks::keep_whole(double origin)
{
    whole_ = true;
    whole_origin_ = origin;
}

std::string SubtitleTracks::whole_name(size_t track) const
{
    // Names count from 1, so track index 0 gives "<index_name>.sub1.vtt".
    return index_name_ + ".sub" + std::to_string(track + 1) + ".vtt";
}

void SubtitleTracks::finish(double end)
{
    for (Track& track : tracks_)
        track.segmenter.finish(end);
}

std::string SubtitleTracks::segment_name(size_t track, uint32_t number) const
{
    // Track 0 and segment 7 give "<index_name>.sub1-7.vtt".
    return index_name_ + ".sub" + std::to_string(track + 1) + "-" + std::to_string(number) + ".vtt";
}

std::string SubtitleTracks::playlist_name(size_t track) const
{
    return index_name_ + ".sub" + std::to_string(track + 1) + ".m3u8";
}

std::vector<Rendition> SubtitleTracks::renditions(const std::string& group_id) const
{
    std::vector<Rendition> out;
    bool have_default = false;
    for (size_t t = 0; t < tracks_.size(); ++t) {
        const Track& track = tracks_[t];
        Rendition r;
        r.type = "SUBTITLES";
        r.group_id = group_id;
        r.language = track.language;
        r.name = track.name;
        // Only the first track the input marks as default gets DEFAULT, so the group has at most
        // one default.
        r.is_default = track.marked_default && !have_default;
        have_default = have_default || r.is_default;
        r.autoselect = true;
        r.uri = playlist_name(t);
        out.push_back(std::move(r));
    }
    make_names_unique(out);
    return out;
}
