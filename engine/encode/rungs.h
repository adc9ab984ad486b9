// Which renditions a ladder has: the --ladder text, and the rungs it gives for a source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcode {

// One rung as asked for: a height in lines and a video bit rate in bit/s.
struct RungRequest {
    int height = 0;
    int64_t bit_rate = 0;
};

struct LadderRequest {
    bool automatic = false;         // "auto": rungs from the built-in table
    std::vector<RungRequest> rungs; // as listed, when not automatic
};

// Parses "auto" or "HEIGHTp:RATE[,...]" (RATE in bit/s, or with k or M). False, with
// `error` set, on anything else.
bool parse_ladder(const std::string& text, LadderRequest* request, std::string* error);

// A rung as it will be encoded.
struct Rung {
    int width = 0;
    int height = 0;
    int64_t bit_rate = 0; // video, bit/s
    bool cellular = false; // added by "auto" to be the variant of at most 192 kbit/s
};

// The built-in table "auto" picks from, best first: the H.264 bit rates for 16:9 video
// in Apple's HLS authoring rules for Apple devices, one rate per height.
const std::vector<RungRequest>& automatic_table();

// A total (video + audio) at or below this suits cellular networks.
constexpr int64_t cellular_total_bit_rate = 192000;
// The cellular variant's own audio (AAC-LC; FFmpeg's encoder has no HE-AAC), and what
// its MPEG-TS packets and tables take besides, measured on 6 s segments.
constexpr int64_t cellular_audio_bit_rate = 48000;
constexpr int64_t cellular_overhead_bit_rate = 48000;

// Rungs for a source of width × height with sample pixel shape num/den, best first: no rung
// above the source's height (each one left out is named in `skipped`, one line each),
// widths keeping the displayed shape, even dimensions. For "auto", one rung
// whose video plus `audio_bit_rate` is at or below cellular_total_bit_rate is always
// there.
std::vector<Rung> choose_rungs(const LadderRequest& request, int width, int height, int sar_num, int sar_den,
                               int64_t audio_bit_rate, std::vector<std::string>* skipped);

} // namespace transcode
