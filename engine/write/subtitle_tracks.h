// The text subtitle streams of an input as WebVTT renditions: one WebVTT segment per
// media segment, cut at the media's own cut times, and the #EXT-X-MEDIA line of each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "renditions.h"
#include "webvtt.h"

struct AVFormatContext;
struct AVPacket;

class SubtitleTracks {
public:
    // Stores one whole file of the output folder: 0, or an errno value.
    using StoreFile = std::function<int(const std::string& name, const std::string& content)>;

    // Takes every text subtitle stream of `input`; a bitmap one is left out with a line
    // on standard error. Files are "<index_name>.sub<k>-<n>.vtt" (k from 1 in stream
    // order, n the media segment's number). `mpegts_at_zero`: the media's 90 kHz
    // timestamp for time 0 of the input. False with the reason when a decoder fails.
    bool open(const AVFormatContext* input, const std::string& index_name, int64_t mpegts_at_zero,
              std::string& error);
    bool empty() const { return tracks_.empty(); }
    size_t size() const { return tracks_.size(); }

    // A packet of the input; true when it belonged to a subtitle track (and is used up).
    bool take(const AVPacket* pkt);

    // Media segment `number` covers [start, end) of the input's time, in seconds: each
    // track's segment file is stored. 0, or the first errno value met; `failed_name`
    // then names the file.
    int cut(uint32_t number, double start, double end, const StoreFile& store, std::string& failed_name);
    // The input ended at `end` seconds: cues still open end there.
    void finish(double end);

    // Each track is also kept as one whole file, "<index_name>.sub<k>.vtt", stored at
    // every cut with the cues ended by then, timed from input time `origin` (a DASH
    // player's period start). Before the first cut.
    void keep_whole(double origin);
    std::string whole_name(size_t track) const;
    const std::string& language(size_t track) const { return tracks_[track].language; }

    std::string segment_name(size_t track, uint32_t number) const;
    std::string playlist_name(size_t track) const;
    // The tracks as SUBTITLES renditions of group `group_id`: LANGUAGE from each stream's
    // language tag, NAME from its title (else the language), DEFAULT on the first
    // stream the input marks as default, AUTOSELECT on all.
    std::vector<Rendition> renditions(const std::string& group_id) const;

private:
    struct Track {
        int stream_index = -1;
        std::string language;
        std::string name;
        bool marked_default = false;
        SubtitleDecoder decoder;
        WebVttSegmenter segmenter{0};
        std::vector<SubtitleCue> whole; // keep_whole: the cues ended so far
    };
    bool whole_ = false;
    double whole_origin_ = 0;
    std::vector<Track> tracks_;
    std::vector<int> track_of_stream_; // stream index -> track, or -1
    std::string index_name_;
    std::vector<SubtitleCue> scratch_;
};
