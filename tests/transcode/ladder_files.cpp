// Runs a ladder and writes each video rendition, with the audio, into one MPEG-TS
// file of its own (v0.ts best first; a.ts for audio only): the transcoding stage alone,
// for the benchmark and for looking at its output.
//   ladder_files INPUT OUTPUT_DIR RUNGS [PRESET [SEGMENT_SECONDS]]
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ladder.h"

namespace {
// Set only while run is active, so a signal that comes before or after it does nothing.
transcode::Ladder* running = nullptr;
void on_signal(int)
{
    // Asks for a stop instead of exiting, so run returns and the trailers below are still written.
    if (running)
        running->request_stop();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT_DIR RUNGS [PRESET [SEGMENT_SECONDS]]\n", argv[0]);
        // Exit codes: 2 for bad arguments or a bad ladder request, 3 for an input open reports as
        // Unsupported, and 1 for any other failure.
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    transcode::LadderOptions options;
    std::string error;
    if (!transcode::parse_ladder(argv[3], &options.request, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (argc > 4)
        options.preset = argv[4];
    if (argc > 5)
        options.segment_seconds = std::atof(argv[5]);

    transcode::Ladder ladder;
    std::vector<std::string> notes;
    const transcode::LadderResult opened = ladder.open(argv[1], options, &notes);
    // Notes are printed even when open fails.
    for (const std::string& line : notes)
        std::fprintf(stderr, "%s\n", line.c_str());
    if (opened != transcode::LadderResult::Done) {
        std::fprintf(stderr, "%s\n", ladder.message().c_str());
        return opened == transcode::LadderResult::Unsupported ? 3 : 1;
    }

    const auto& renditions = ladder.renditions();
    // Audio is looked for only in the last rendition: v, v, v, a gives 3, and a video rendition in
    // last place gives -1.
    const int audio = renditions.back().video ? -1 : static_cast<int>(renditions.size()) - 1;
    struct Out {
        AVFormatContext* ctx = nullptr;
        int video = -1, audio = -1;
    };
    std::vector<Out> outs;
    auto add_stream = [](AVFormatContext* ctx, const transcode::Rendition& r) {
        AVStream* st = avformat_new_stream(ctx, nullptr);
        avcodec_parameters_copy(st->codecpar, r.par);
        // Zeroing the tag lets the MPEG-TS muxer choose its own in place of the one copied with
        // the parameters.
        st->codecpar->codec_tag = 0;
        st->time_base = r.time_base;
        return st->index;
    };
    for (size_t i = 0; i < renditions.size(); ++i) {
        // Files are made in rendition order, and the first non-video rendition ends the loop once
        // a file exists, so a.ts is written only when there is no video rendition and file i
        // matches rendition i.
        if (!renditions[i].video && !outs.empty())
            break;
        Out o;
        const std::string path =
            std::string(argv[2]) + "/" + (renditions[i].video ? "v" + std::to_string(i) : std::string("a")) + ".ts";
        if (avformat_alloc_output_context2(&o.ctx, nullptr, "mpegts", path.c_str()) < 0 ||
            avio_open(&o.ctx->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        if (renditions[i].video)
            o.video = add_stream(o.ctx, renditions[i]);
        if (audio >= 0)
            o.audio = add_stream(o.ctx, renditions[size_t(audio)]);
        if (avformat_write_header(o.ctx, nullptr) < 0)
            return 1;
        outs.push_back(o);
    }

    running = &ladder;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // One packet is reused for every write; each write leaves it blank, so it can take a new
    // reference.
    AVPacket* copy = av_packet_alloc();
    const transcode::LadderResult result = ladder.run([&](int r, AVPacket* p) {
        if (!p)
            return true;
        for (Out& o : outs) {
            // An audio packet goes to every file, and a video packet of rendition r only to file
            // r. With audio only, the single file has no video stream and r equals audio.
            const int stream = r == audio ? o.audio : (&o - outs.data()) == r ? o.video : -1;
            if (stream < 0)
                continue;
            av_packet_ref(copy, p);
            copy->stream_index = stream;
            // The muxer may have changed the stream's time base in avformat_write_header, so
            // timestamps are converted from the rendition's.
            av_packet_rescale_ts(copy, renditions[size_t(r)].time_base, o.ctx->streams[stream]->time_base);
            if (av_interleaved_write_frame(o.ctx, copy) < 0)
                return false;
        }
        return true;
    });
    av_packet_free(&copy);
    running = nullptr;
    // Trailers are written and files closed whatever run returned, so files cut short by a stop or
    // a failure are still finished.
    for (Out& o : outs) {
        av_write_trailer(o.ctx);
        avio_closep(&o.ctx->pb);
        avformat_free_context(o.ctx);
    }
    if (ladder.damaged_frames() > 0)
        std::fprintf(stderr, "%lld damaged frames were concealed\n", static_cast<long long>(ladder.damaged_frames()));
    if (result != transcode::LadderResult::Done) {
        std::fprintf(stderr, "%s\n", ladder.message().c_str());
        return 1;
    }
    return 0;
}
