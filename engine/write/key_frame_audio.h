// Trick play reads one video key frame of an MPEG-TS segment as a byte range. Browser
// players that transmux MPEG-TS (Shaka Player) split such a range of a stream with
// audio into a video and an audio append, and fail on an audio append without a
// single ADTS frame. The muxer groups audio frames into PES packets of up to ~3 KB
// (a third of a second at 64 kbit/s), so a key frame's range seldom holds one. With
// this on, the group in hand goes out before each key frame, and the first audio frame
// after it as a PES of its own right behind the key frame's: the range then runs on
// through that one audio frame and nothing else (ts_key_frames).
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

class KeyFrameAudio {
public:
    explicit KeyFrameAudio(bool on = false) : on_(on) {}
    void set(bool on) { on_ = on; }

    // Before a video packet goes to av_interleaved_write_frame: at a key frame, writes
    // out what is queued and the audio the muxer holds.
    void before_video(AVFormatContext* ctx, bool key);
    // After it: hands the key frame on to the muxer at once.
    void after_video(AVFormatContext* ctx, bool key);
    // True when `pkt` (an audio packet, already on its output time base) was written
    // here, right behind the key frame, as a PES packet of its own; the packet is then
    // unreferenced. False: write it as usual. `ret` gets the muxer's answer.
    bool write_audio(AVFormatContext* ctx, AVPacket* pkt, int* ret);

private:
    bool on_;
    bool pending_ = false; // a key frame went out; no audio after it yet
};
