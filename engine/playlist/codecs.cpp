#include "codecs.h"

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "text.h"

namespace {

// The three bytes after the SPS NAL header of Annex B data: profile, constraint
// flags, level. False when there is no SPS.
bool annex_b_sps(const uint8_t* d, int size, uint8_t out[3])
{
    for (int i = 0; i + 6 < size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1f) == 7) {
            out[0] = d[i + 4];
            out[1] = d[i + 5];
            out[2] = d[i + 6];
            return true;
        }
    }
    return false;
}

std::string avc1(const AVCodecParameters* par)
{
    uint8_t sps[3];
    const uint8_t* d = par->extradata;
    if (d && par->extradata_size >= 4 && d[0] == 1) { // avcC record
        sps[0] = d[1];
        sps[1] = d[2];
        sps[2] = d[3];
    } else if (!(d && annex_b_sps(d, par->extradata_size, sps))) {
        if (par->profile == FF_PROFILE_UNKNOWN || par->level == FF_LEVEL_UNKNOWN)
            return "";
        sps[0] = uint8_t(par->profile & 0xff);
        sps[1] = (par->profile & FF_PROFILE_H264_CONSTRAINED) ? 0x40 : (par->profile & FF_PROFILE_H264_INTRA) ? 0x10 : 0;
        sps[2] = uint8_t(par->level);
    }
    return format_text("avc1.%02x%02x%02x", sps[0], sps[1], sps[2]);
}

// ISO/IEC 14496-15 Annex E from an hvcC record.
std::string hvc1(const AVCodecParameters* par)
{
    const uint8_t* d = par->extradata;
    if (!d || par->extradata_size < 13 || d[0] != 1) {
        // Annex B parameters only: the profile and level the library read.
        if (par->profile <= 0 || par->level <= 0)
            return "";
        const uint32_t compat = 1u << par->profile;
        return format_text("hvc1.%d.%X.L%d.B0", par->profile, compat, par->level);
    }
    static const char* const spaces[] = {"", "A", "B", "C"};
    const int space = d[1] >> 6;
    const bool high_tier = (d[1] >> 5) & 1;
    const int profile = d[1] & 0x1f;
    uint32_t flags = uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5];
    uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i)
        reversed |= ((flags >> i) & 1u) << (31 - i);
    std::string text = format_text("hvc1.%s%d.%X.%c%d", spaces[space], profile, reversed, high_tier ? 'H' : 'L', d[12]);
    // Constraint bytes, trailing zero bytes left out.
    int last = 11;
    while (last >= 6 && d[last] == 0)
        --last;
    for (int i = 6; i <= last; ++i)
        text += format_text(".%X", d[i]);
    return text;
}

// MPEG-4 audio object type: from the profile the decoder found (it sees implicit
// SBR and PS), else from the AudioSpecificConfig.
int aac_object_type(const AVCodecParameters* par)
{
    switch (par->profile) {
    case FF_PROFILE_AAC_MAIN: return 1;
    case FF_PROFILE_AAC_LOW: return 2;
    case FF_PROFILE_AAC_SSR: return 3;
    case FF_PROFILE_AAC_LTP: return 4;
    case FF_PROFILE_AAC_HE: return 5;
    case FF_PROFILE_AAC_HE_V2: return 29;
    default: break;
    }
    if (par->extradata && par->extradata_size >= 2) {
        const int aot = par->extradata[0] >> 3;
        if (aot != 31)
            return aot;
        return 32 + (((par->extradata[0] & 7) << 3) | (par->extradata[1] >> 5));
    }
    return 2;
}

} // namespace

std::string rfc6381_codec(const AVCodecParameters* par)
{
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: return avc1(par);
    case AV_CODEC_ID_HEVC: return hvc1(par);
    case AV_CODEC_ID_AAC: return format_text("mp4a.40.%d", aac_object_type(par));
    case AV_CODEC_ID_MP3: return "mp4a.40.34";
    case AV_CODEC_ID_AC3: return "ac-3";
    case AV_CODEC_ID_EAC3: return "ec-3";
    default: return "";
    }
}

const char* video_range(const AVCodecParameters* par)
{
    switch (par->color_trc) {
    case AVCOL_TRC_SMPTE2084: return "PQ";
    case AVCOL_TRC_ARIB_STD_B67: return "HLG";
    default: return "SDR";
    }
}

StreamSummary summarize_streams(const AVStream* video, const AVStream* audio)
{
    StreamSummary s;
    // A list that leaves a stream out would tell players it is not there: without a
    // name for every stream, none is given.
    bool all_named = true;
    auto add = [&](const AVStream* st) {
        if (!st)
            return;
        const std::string name = rfc6381_codec(st->codecpar);
        all_named = all_named && !name.empty();
        s.codecs += (s.codecs.empty() ? "" : ",") + name;
    };
    add(video);
    add(audio);
    if (!all_named)
        s.codecs.clear();
    if (video) {
        s.has_video = true;
        s.width = video->codecpar->width;
        s.height = video->codecpar->height;
        const AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
        if (rate.num > 0 && rate.den > 0)
            s.frame_rate = av_q2d(rate);
        s.video_range = video_range(video->codecpar);
    }
    return s;
}
