/*
 * Turns text subtitle packets into WebVTT cues, and cues into segment files.
 * SubtitleDecoder::open() pairs a decoder for the stream's codec with a WebVTT encoder. decode()
 * runs each packet through both, cleans the text and places the cue on the input's timeline in
 * seconds. WebVttSegmenter collects these cues and gives an open cue its end when a later cue or
 * finish() arrives. segment() writes every cue that overlaps a cut range, then drops the cues that
 * ended by the end of that range.
 */
#include "webvtt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "text.h"

bool is_text_subtitle(const AVCodecParameters* par)
{
    // A stream that is not a subtitle stream is turned down before its codec is looked at.
    if (par->codec_type != AVMEDIA_TYPE_SUBTITLE)
        return false;
    switch (par->codec_id) {
    case AV_CODEC_ID_MOV_TEXT:
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_SRT:
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_SSA:
    case AV_CODEC_ID_WEBVTT:
    case AV_CODEC_ID_TEXT:
        return true;
    // Every other subtitle codec lands here, and bitmap_subtitle_line reports such a stream as
    // pictures.
    default:
        return false;
    }
}

std::string bitmap_subtitle_line(const AVStream* stream)
{
    return format_text("Leaving out subtitle stream %d: %s subtitles are pictures, which WebVTT cannot carry",
                       stream->index, avcodec_get_name(stream->codecpar->codec_id));
}

bool SubtitleDecoder::open(const AVStream* stream, std::string& error)
{
    const AVCodec* dec = avcodec_find_decoder(stream->codecpar->codec_id);
    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_WEBVTT);
    if (!dec || !enc) {
        // The message names what is missing: the decoder when the codec has none, otherwise the
        // WebVTT encoder.
        error = format_text("no %s for subtitle stream %d (%s)", dec ? "WebVTT encoder" : "decoder", stream->index,
                            avcodec_get_name(stream->codecpar->codec_id));
        return false;
    }
    decoder_.reset(avcodec_alloc_context3(dec));
    encoder_.reset(avcodec_alloc_context3(enc));
    if (!decoder_ || !encoder_) {
        error = "out of memory";
        return false;
    }
    int ret = avcodec_parameters_to_context(decoder_.get(), stream->codecpar);
    // This lets the decoder read packet times in the stream's own units.
    decoder_->pkt_timebase = stream->time_base;
    if (ret >= 0)
        ret = avcodec_open2(decoder_.get(), dec, nullptr);
    if (ret < 0) {
        error = format_text("could not open the decoder of subtitle stream %d: %s", stream->index,
                            av_error_text(ret).c_str());
        return false;
    }
    // The encoder reads the styles (italic, bold) from the decoder's ASS header.
    if (decoder_->subtitle_header_size > 0) {
        // The extra zeroed byte ends the copied header as a string.
        encoder_->subtitle_header = static_cast<uint8_t*>(av_mallocz(decoder_->subtitle_header_size + 1));
        if (!encoder_->subtitle_header) {
            error = "out of memory";
            return false;
        }
        std::memcpy(encoder_->subtitle_header, decoder_->subtitle_header, decoder_->subtitle_header_size);
        encoder_->subtitle_header_size = decoder_->subtitle_header_size;
    }
    // The encoder uses a millisecond time base, matching the millisecond display times of
    // AVSubtitle.
    encoder_->time_base = AVRational{1, 1000};
    if ((ret = avcodec_open2(encoder_.get(), enc, nullptr)) < 0) {
        error = format_text("could not open the WebVTT encoder: %s", av_error_text(ret).c_str());
        return false;
    }
    // This is seconds per tick of the stream's timestamps, so a time base of 1/90000 gives about
    // 0.0000111, which decode() uses for pts and duration.
    time_base_ = av_q2d(stream->time_base);
    return true;
}

namespace {

// Cue text as WebVTT allows it: no blank line (it would end the cue), no "-->".
std::string clean_cue_text(const char* data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\r')
            continue;
        // Carriage returns, leading newlines and repeated newlines are dropped, and trailing ones
        // are trimmed below, so "a\r\n\r\nb\n" becomes "a\nb".
        if (c == '\n' && (text.empty() || text.back() == '\n'))
            continue;
        text += c;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // "--&gt;" contains no "-->", so the loop ends; for example "--->" becomes "---&gt;".
    for (size_t at; (at = text.find("-->")) != std::string::npos;)
        text.replace(at, 3, "--&gt;");
    return text;
}

} // namespace

void SubtitleDecoder::decode(const AVPacket* pkt, std::vector<SubtitleCue>& cues)
{
    // A packet without a timestamp cannot be placed on the timeline, so it gives no cue.
    if (!decoder_ || pkt->pts == AV_NOPTS_VALUE)
        return;
    AVSubtitle sub{};
    int got = 0;
    // The decoder does not change the packet; the old signature wants it non-const.
    if (avcodec_decode_subtitle2(decoder_.get(), &sub, &got, const_cast<AVPacket*>(pkt)) < 0 || !got)
        return;
    if (sub.num_rects > 0) {
        // The encoder writes the cue text into this stack buffer; a size of 0 or less leaves the
        // text empty, and then no cue is made.
        uint8_t buffer[64 * 1024];
        const int size = avcodec_encode_subtitle(encoder_.get(), buffer, sizeof buffer, &sub);
        std::string text = size > 0 ? clean_cue_text(reinterpret_cast<const char*>(buffer), size_t(size)) : "";
        if (!text.empty()) {
            SubtitleCue cue;
            const double at = double(pkt->pts) * time_base_;
            // start_display_time counts milliseconds after the packet's time: pts 90000 at 1/90000
            // plus 500 ms gives 1.5 s.
            cue.start = at + sub.start_display_time / 1000.0;
            // A packet duration takes precedence over the decoder's end display time; with
            // neither, the cue stays open.
            if (pkt->duration > 0)
                cue.end = at + double(pkt->duration) * time_base_;
            else if (sub.end_display_time != UINT32_MAX && sub.end_display_time > sub.start_display_time)
                cue.end = at + sub.end_display_time / 1000.0;
            else
                cue.end = -1; // till the next cue
            cue.text = std::move(text);
            cues.push_back(std::move(cue));
        }
    }
    // The decoded subtitle is freed whether or not it produced a cue.
    avsubtitle_free(&sub);
}

std::string webvtt_time(double seconds)
{
    // The time is rounded to whole milliseconds and clamped at 0, and hours do not wrap at 24:
    // 3725.5 s gives 01:02:05.500.
    const int64_t ms = std::max<int64_t>(0, std::llround(seconds * 1000));
    return format_text("%02lld:%02lld:%02lld.%03lld", (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
                       (long long)(ms / 1000 % 60), (long long)(ms % 1000));
}

// The initialiser brings the value into [0, 2^33) even when it is negative, so -90000 becomes
// 8589844592.
WebVttSegmenter::WebVttSegmenter(int64_t mpegts_at_zero)
    // MPEG-TS timestamps have 33 bits.
    : mpegts_at_zero_(((mpegts_at_zero % (int64_t(1) << 33)) + (int64_t(1) << 33)) % (int64_t(1) << 33))
{
}

void WebVttSegmenter::add(SubtitleCue cue)
{
    // An open cue ends where the newly added cue starts, but never before its own start. An open
    // cue at 10 s followed by one at 12 s ends at 12 s; if the next cue starts at 8 s, the open
    // cue ends at 10 s.
    for (SubtitleCue& open : cues_)
        if (open.end < open.start)
            open.end = std::max(open.start, cue.start);
    cues_.push_back(std::move(cue));
}

void WebVttSegmenter::finish(double end)
{
    // An open cue that starts after `end` gets zero length instead of ending before it starts.
    for (SubtitleCue& open : cues_)
        if (open.end < open.start)
            open.end = std::max(open.start, end);
}

std::string WebVttSegmenter::segment(double start, double end, std::vector<SubtitleCue>* released)
{
    std::string text = format_text("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:%lld,LOCAL:00:00:00.000\n",
                                   (long long)mpegts_at_zero_);
    // The sort is stable, so cues with equal starts keep the order in which they were added.
    std::stable_sort(cues_.begin(), cues_.end(),
                     [](const SubtitleCue& a, const SubtitleCue& b) { return a.start < b.start; });
    for (const SubtitleCue& cue : cues_) {
        const bool open = cue.end < cue.start;
        const double cue_end = open ? end : cue.end;
        // A zero-length cue counts in the segment where it starts: one at exactly 4 s is written
        // in [4, 6) but not in [2, 4).
        const bool overlaps = cue.start < end && (cue_end > start || (cue_end == cue.start && cue.start >= start));
        // A cue that ends at or before time 0 is never written.
        if (!overlaps || cue_end <= 0)
            continue;
        text += "\n" + webvtt_time(cue.start) + " --> " + webvtt_time(cue_end) + "\n" + cue.text + "\n";
    }
    // Cues with a known end at or before `end` move to the back; the rest, open cues included,
    // stay in front in their order.
    const auto gone = std::stable_partition(cues_.begin(), cues_.end(), [end](const SubtitleCue& c) {
        return !(c.end >= c.start && c.end <= end);
    });
    // The cues let go are handed over in start order.
    if (released)
        released->insert(released->end(), gone, cues_.end());
    cues_.erase(gone, cues_.end());
    return text;
}
