// Where the ladder's packets come from: a local file read to its end, or a live input
// whose publishers come and go. The ladder decodes one video and one audio stream of
// streams() and does not care which kind of source it reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "live_timeline.h"

namespace transcode {

class LadderSource {
public:
    virtual ~LadderSource() = default;

    // Opens the input (a live one waits for its first publisher): 0, or an AVERROR with
    // `failure` saying why.
    virtual int open(std::string* failure) = 0;
    // The streams: codec parameters and time bases of every packet read. Valid once open.
    virtual AVFormatContext* streams() = 0;
    // The next packet; AVERROR_EOF at the end (a live input: its publisher left).
    virtual int read(AVPacket* packet) = 0;

    // A live input comes at its own pace, and has publishers that come and go.
    virtual bool live() const { return false; }
    // True when the packet just read follows a break (a new publisher, timestamps that
    // jumped): its timestamps were mended to go on from where the input was.
    virtual bool take_break() { return false; }
    // After the end of a publisher: waits for the next one. False ends the input.
    virtual bool wait_for_more() { return false; }
    // A stream's codec parameters as its publisher now sends them (another publisher may
    // send another picture size); streams()'s when they do not change.
    virtual const AVCodecParameters* sent_parameters(int index) { return streams()->streams[index]->codecpar; }
    // Ends a wait or a read in progress, from another thread; the source then ends.
    virtual void interrupt() {}

    // Breaks and wall-clock readings of a live input, as the ladder handed its packets on:
    // for the job's dates and discontinuities.
    LiveTimeline& timeline() { return timeline_; }

private:
    LiveTimeline timeline_;
};

// A local file (no network protocol reachable from it); `stop` ends a read in progress.
std::unique_ptr<LadderSource> file_source(const std::string& path, const std::atomic<bool>* stop);

} // namespace transcode
