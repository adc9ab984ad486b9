// What a standards-mode job writes beside its main variant: the keys of encrypted
// segments, an audio rendition per audio stream (--all-audio), a WebVTT rendition per
// text subtitle stream, and the multivariant playlist that names them. Every
// rendition is cut where the main variant is cut and lists the same durations.
// With --dash the audio is always a rendition of its own, in fMP4 (DASH players take
// no video and audio in one file), and every subtitle track is also one whole WebVTT
// file, which DASH players read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cut_policy.h"
#include "init_segment.h"
#include "job.h"
#include "keys.h"
#include "packet_source.h"
#include "playlist.h"
#include "renditions.h"
#include "store.h"
#include "stream_writer.h"
#include "subtitle_tracks.h"
#include "track_driver.h"
#include "track_output.h"

class JobTracks {
public:
    // The renditions are listed in `presentation`, whose first variant is the main one.
    JobTracks(Job& job, LocalStore& store, Presentation& presentation);

    // Sets the job up before the main variant's first segment: with --all-audio the
    // main variant keeps only the video (the job's audio_index becomes -1).
    // False with the job's failure_text set.
    bool open(AVFormatContext* input);
    // The multivariant playlist may be written: the playlists of the renditions it
    // would name are on disk (true for a job without renditions).
    bool multivariant_ready() const { return !multivariant_ || announced_; }
    bool has_renditions() const { return multivariant_; }
    // States the renditions in the presentation, whose one variant is the main one:
    // their #EXT-X-MEDIA attributes, the groups the variant names, the audio's codec
    // and bit rate (measured, once a segment is listed) in the variant's.
    void describe(Presentation& presentation) const;

    // Before the main variant opens segment `number`: its key and IV are chosen (a
    // new key file written when one is due) and set for the file.
    bool key_segment(uint32_t number);
    // The key of the main variant's segment (none when not encrypting).
    SegmentKey key(uint32_t number) const;
    // The main variant's segment `number` left the window: keys no segment uses go,
    // after `grace` seconds when that is above 0.
    void main_left(uint32_t number, double grace);

    // After the main variant has opened segment `number`: every rendition opens its own.
    bool begin_segments(uint32_t number);
    // The track that carries a packet the main variant does not (an audio rendition, the
    // subtitle tracks), null for none; it is fed after the main variant has seen the
    // packet, whose cuts it follows.
    TrackFeed* carrier(const SourcePacket& p);
    // Every track beside the main variant, for the job's driver.
    std::vector<TrackFeed*> feeds();
    // The segment `number` of every rendition ends at input time `end` (seconds) and
    // is listed with the main variant's timing.
    bool end_segments(uint32_t number, const SegmentTiming& timing, double end, bool last);
    // The input paused (a live publisher left): the segments that waited for a packet
    // past their cut end now, before the main one is listed.
    bool close_pending();
    // The job ends: renditions close; their segment in hand is listed when `list` (as
    // the main one is), else thrown away.
    // `end`: the input time reached.
    bool finish(uint32_t number, const SegmentTiming& timing, double end, bool list);
    // The playlists with parts again, their reports as the others ended (a ladder's other
    // rungs end after the renditions).
    bool write_part_playlists();

    bool encrypting() const { return bool(keys_); }
    // Why the renditions failed (the job's failure_text).
    const std::string& failure() const { return job_.failure_text; }
    // --low-latency: every track's playlist reports where the others stand, and the
    // renditions' segments are dated as the main variant's segment `number` is.
    RenditionReports& reports() { return reports_; }
    void date_segment(uint32_t number, int64_t ms)
    {
        if (job_.part_duration > 0)
            dates_[number] = ms;
    }

    // What the job's DASH manifest names (--dash): the audio renditions' files and
    // streams, the subtitle tracks' whole files.
    struct DashAudio {
        std::string base; // "<base>-init.mp4", "<base>-<n>.m4s"
        const AVStream* stream = nullptr;
        bool is_default = false;
        uint64_t bandwidth = 0; // measured peak, 0 before a segment is listed
    };
    struct DashText {
        std::string file; // "<index>.sub<k>.vtt"
        std::string language;
        bool is_default = false;
    };
    std::vector<DashAudio> dash_audio() const;
    std::vector<DashText> dash_text() const;

private:
    // A rendition beside the main variant. Its segments are listed as soon as they
    // are whole, with the main variant's timing.
    struct RenditionOutput final : TrackFeed {
        JobTracks* job = nullptr;
        bool feed(const SourcePacket& p) override { return job->write(*this, p); }
        bool finish() override { return true; }
        uint32_t finished() const override
        {
            const auto& listed = model->track.media.playlist().entries;
            return listed.empty() ? 0 : listed.back().number;
        }
        bool list_until(uint32_t, bool) override { return true; }
        void remove_due() override {}
        void abandon() override {}
        const std::string& failure() const override { return job->job_.failure_text; }

        bool audio = true; // else subtitles
        size_t track = 0;  // audio: input stream index; subtitles: track of subs_
        std::string base;  // "<index>.audio<k>" or "<index>.sub<k>"
        // The writer `output` owns, as one of the two.
        StreamTsWriter* writer = nullptr;
        Fmp4SegmentWriter* mp4 = nullptr; // --dash: the rendition in fMP4
        // Its writer, and its segments from the store's dot-files to its window (made
        // with the model).
        std::unique_ptr<TrackOutput> output;
        std::unique_ptr<TrackParts> parts; // --low-latency, audio
        bool started = false;
        uint32_t number = 0; // of the segment in hand
        RenditionTrack* model = nullptr; // in the presentation
        SegmentKey key; // of the segment in hand
        // The main variant was cut: the segment in hand ends at the first packet at or
        // past the cut's time.
        PendingCut pending;
    };

    // The subtitle tracks, fed as one: each cue goes to its track's segments, which are
    // written whole at every cut of the main variant.
    struct SubtitleFeed final : TrackFeed {
        JobTracks* job = nullptr;
        uint32_t cut = 0; // number of the last segment written
        bool feed(const SourcePacket& p) override { return job->subs_.take(p.packet), true; }
        bool finish() override { return true; }
        uint32_t finished() const override { return cut; }
        bool list_until(uint32_t, bool) override { return true; }
        void remove_due() override {}
        void abandon() override {}
        const std::string& failure() const override { return job->job_.failure_text; }
    };

    // A packet into rendition `r`; false when it failed.
    bool write(RenditionOutput& r, const SourcePacket& p);
    std::string segment_name(const RenditionOutput& r, uint32_t number) const;
    std::string playlist_name(const RenditionOutput& r) const { return r.base + ".m3u8"; }
    bool open_segment(RenditionOutput& r, uint32_t number);
    bool close_pending(RenditionOutput& r);
    bool list_segment(RenditionOutput& r, uint32_t number, const SegmentTiming& timing, bool last);
    bool store_text(const std::string& name, const std::string& text);
    bool write_playlist(const RenditionOutput& r);
    bool fail(const std::string& why);
    const std::string& writer_failure(const RenditionOutput& r) const { return r.mp4 ? r.mp4->failure() : r.writer->failure(); }
    // An fMP4 rendition's fragment goes out before its file closes; its init segment
    // is stored with the first one.
    bool flush_fragment(RenditionOutput& r);
    bool write_whole_subtitles();

    Job& job_;
    LocalStore& store_;
    Presentation& presentation_;
    std::unique_ptr<KeySchedule> keys_;
    SubtitleTracks subs_;
    SubtitleFeed subtitle_feed_;
    std::vector<RenditionOutput> renditions_;
    std::vector<int> rendition_of_stream_;
    std::vector<RenditionOutput*> audio_;
    std::string index_name_;
    double segment_start_ = -1e300;
    int video_index_ = -1;
    AVFormatContext* input_ = nullptr;
    bool multivariant_ = false;
    bool announced_ = false; // the playlists are on disk
    bool dash_ = false;
    RenditionReports reports_;
    std::map<uint32_t, int64_t> dates_; // by segment number, until every rendition listed it
};
