// A live input: a publisher's stream taken from the network, one publisher at a time.
//   srt://HOST:PORT?mode=listener (publishers call in) or mode=caller (pulled);
//   rtmp://HOST:PORT/APP/KEY      (listens; a publisher with another APP or KEY is refused);
//   udp://HOST:PORT, rtp://HOST:PORT (MPEG-TS; multicast groups too).
// The first publisher's streams make the channel's streams: every later publisher's
// packets are handed over as packets of those (same stream numbers, same time bases),
// so the stages after the source never see a connection change. Secrets (SRT passphrase
// and stream id, RTMP key) are never printed: messages show the URL masked, and the
// library's own log lines are masked while a live input exists.
//
// The network is untrusted: whatever reaches the port may be garbage, stall, or flood.
// See the limits in live_input.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "av_handles.h"

struct LiveSettings {
    std::string url;
    // From a secret file; the URL's own (passphrase=, streamid=, the RTMP path) count too.
    std::string passphrase; // SRT
    std::string streamid;   // SRT
    std::string key;        // RTMP: appended to rtmp://HOST:PORT/APP when the URL has no key
    uint32_t timeout = 0;   // seconds without a publisher that end the channel; 0: wait for ever
    bool fmp4 = false;      // segments are fragmented MP4: H.264 stays as the publisher sends it
    bool decoded = false;   // the packets are decoded (a ladder): any codec the library decodes, as sent
};

// "" when `url` is a live URL this input takes, else why not.
std::string check_live_url(const std::string& url);
// `url` with its secrets (and `more`) replaced by "****": the only form ever printed.
std::string shown_live_url(const std::string& url, const std::vector<std::string>& more = {});
// Reads "passphrase=", "streamid=" and "key=" lines (blank lines and # comments left
// out) into `settings`; "" or why the file cannot be used. Values are never printed.
std::string read_live_secret_file(const std::string& path, LiveSettings& settings);

// The limits every live connection is opened with (also for the fuzz target).
void apply_live_limits(AVFormatContext* ctx);

class LiveInput {
public:
    LiveInput(LiveSettings settings, std::function<bool()> stop_requested);
    ~LiveInput();
    LiveInput(const LiveInput&) = delete;
    LiveInput& operator=(const LiveInput&) = delete;

    // Waits for the first publisher and makes the channel's streams from it: 0, or -1
    // with `failure` (cannot listen, stop asked, timeout, nothing carried).
    int open(InputContextPtr& channel, int* video_index, int* audio_index, std::string* failure);
    // The next packet, as a packet of the channel's streams; AVERROR_EOF when the
    // publisher left (or stalled) and at a stop.
    int read(AVPacket* pkt);
    // After the publisher left: waits for the next one, calling `idle` a few times a
    // second meanwhile. False at a stop or once the timeout has passed without one.
    bool reconnect(const std::function<void()>& idle);

    // A channel stream's codec parameters as the publisher connected now sends them
    // (another picture size, say); null between publishers. From the reading thread.
    const AVCodecParameters* sent_parameters(int channel_index) const;
    // The clock's wrap period of a channel stream, in its time base (0: none).
    int64_t wrap(int channel_index) const;
    // Packets of the channel's streams so far, and those refused for their size.
    uint64_t oversized() const { return oversized_; }

    // The interrupt callback's view (public for the callback only).
    int interrupted();

private:
    struct Connection;
    int connect(std::string* failure, bool first);
    bool map_streams(Connection& c, std::string* failure);
    void say_connected(const Connection& c, double gone_seconds) const;
    void leave(int why);

    LiveSettings settings_;
    std::function<bool()> stop_requested_;
    std::vector<std::string> secrets_;
    std::string shown_;
    std::unique_ptr<Connection> connection_;
    // The channel's streams, as the first publisher made them.
    AVFormatContext* channel_ = nullptr; // owned by the caller of open()
    int video_index_ = -1;
    int audio_index_ = -1;
    AVRational time_base_[2]{{1, 1}, {1, 1}};
    AVCodecID codec_[2]{AV_CODEC_ID_NONE, AV_CODEC_ID_NONE};
    int64_t wrap_[2]{0, 0};
    // Waiting for a publisher: since when, and the idle call.
    bool waiting_ = false;
    int64_t waiting_since_ns_ = 0;
    int64_t last_idle_ns_ = 0;
    const std::function<void()>* idle_ = nullptr;
    bool timed_out_ = false;
    // The channel has held its address once: losing it between publishers is waited out.
    bool held_address_ = false;
    int64_t connected_at_ns_ = 0;
    // Reading from a connection: when its last packet came, and whether it stalled.
    bool reading_ = false;
    bool stalled_ = false;
    int64_t last_packet_ns_ = 0;
    int64_t left_at_ns_ = 0;
    uint64_t oversized_ = 0;
};
