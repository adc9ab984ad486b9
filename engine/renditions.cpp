/*
 * Turns stream metadata and codec parameters into the text of a one-variant multivariant playlist.
 * Callers derive each Rendition's language and name with stream_language and stream_name, then
 * make NAMEs distinct per group with make_names_unique. They fill a Variant, using codec_string
 * for CODECS. multivariant_text then writes the header, one media_tag line per rendition and the
 * variant's EXT-X-STREAM-INF and URI, in that order.
 */
#include "renditions.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "segmenter.h"
#include "text.h"

namespace {

std::string tag_value(const AVStream* stream, const char* key)
{
    const AVDictionaryEntry* e = av_dict_get(stream->metadata, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

// A quoted attribute value holds no double quote and no line break.
std::string quotable(const std::string& text)
{
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, so UTF-8 text passes
    // through and only the bytes is_control_character flags are dropped.
    for (const unsigned char c : text) {
        if (c == '"')
            out += '\'';
        else if (!is_control_character(c))
            out += char(c);
    }
    return out;
}

} // namespace

std::string media_tag(const Rendition& r)
{
    // TYPE is an enumerated value and goes unquoted; every quoted value passes through quotable so
    // it cannot end the quotes or the line.
    std::string line = "#EXT-X-MEDIA:TYPE=" + r.type + ",GROUP-ID=\"" + quotable(r.group_id) + "\"";
    if (!r.language.empty())
        line += ",LANGUAGE=\"" + quotable(r.language) + "\"";
    line += ",NAME=\"" + quotable(r.name) + "\"";
    line += std::string(",DEFAULT=") + (r.is_default ? "YES" : "NO");
    // A default rendition must be one that may be chosen automatically.
    line += std::string(",AUTOSELECT=") + (r.autoselect || r.is_default ? "YES" : "NO");
    // Six channels give CHANNELS="6"; 0 leaves the attribute out.
    if (r.channels > 0)
        line += ",CHANNELS=\"" + std::to_string(r.channels) + "\"";
    line += ",URI=\"" + quotable(r.uri) + "\"";
    return line;
}

std::string stream_language(const AVStream* stream)
{
    const std::string tag = tag_value(stream, "language");
    if (tag.empty() || tag == "und" || tag.size() > 35)
        return "";
    for (const char c : tag)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return "";
    // The tag is returned as written, with no case or form changes.
    return tag;
}

std::string stream_name(const AVStream* stream, const std::string& fallback)
{
    std::string name = quotable(tag_value(stream, "title"));
    // There is no language-name step here: a stream with no title but language "fr" is named "fr".
    if (name.empty())
        name = stream_language(stream);
    return name.empty() ? quotable(fallback) : name;
}

void make_names_unique(std::vector<Rendition>& group)
{
    for (size_t i = 1; i < group.size(); ++i) {
        auto taken = [&](const std::string& name) {
            for (size_t j = 0; j < i; ++j)
                if (group[j].name == name)
                    return true;
            return false;
        };
        const std::string base = group[i].name;
        // Three "Main" names become "Main", "Main (2)", "Main (3)", since each candidate is
        // checked against the earlier, already renamed entries.
        for (int n = 2; taken(group[i].name); ++n)
            group[i].name = base + " (" + std::to_string(n) + ")";
    }
}

namespace {

// profile_idc, constraint flags, level_idc of H.264, from avcC or an Annex B SPS.
bool h264_profile(const AVCodecParameters* par, uint8_t out[3])
{
    const uint8_t* d = par->extradata;
    const int n = par->extradata_size;
    // An avcC record starts with version 1, followed by the profile, constraint and level bytes.
    if (n >= 4 && d[0] == 1) {
        out[0] = d[1], out[1] = d[2], out[2] = d[3];
        return true;
    }
    // Searches for 00 00 01 followed by a NAL header whose low five bits are 7 (an SPS); a
    // four-byte start code matches on its last three bytes. The i + 6 < n bound keeps d[i + 6]
    // inside the extradata.
    for (int i = 0; i + 6 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1f) == 7) {
            out[0] = d[i + 4], out[1] = d[i + 5], out[2] = d[i + 6];
            return true;
        }
    // With no usable extradata, the profile and level fields are used and the constraint byte is
    // 0. Profile 100 and level 31 give "avc1.64001f".
    if (par->profile <= 0 || par->level <= 0)
        return false;
    out[0] = uint8_t(par->profile & 0xff), out[1] = 0, out[2] = uint8_t(par->level);
    return true;
}

} // namespace

std::string codec_string(const AVCodecParameters* par)
{
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: {
        uint8_t p[3];
        return h264_profile(par, p) ? format_text("avc1.%02x%02x%02x", p[0], p[1], p[2]) : "";
    }
    case AV_CODEC_ID_AAC:
        // The object type is the profile plus one (LC 2, HE 5, HE v2 29).
        return par->profile >= 0 ? format_text("mp4a.40.%d", par->profile + 1) : "mp4a.40.2";
    case AV_CODEC_ID_MP3:
        return "mp4a.40.34";
    case AV_CODEC_ID_AC3:
        return "ac-3";
    case AV_CODEC_ID_EAC3:
        return "ec-3";
    default:
        return "";
    }
}

std::string multivariant_text(const std::vector<Rendition>& renditions, const Variant& v)
{
    // The version is fixed at 3 whatever the attributes, and every line ends in CR LF.
    std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    for (const Rendition& r : renditions)
        text += media_tag(r) + "\r\n";
    // The cast matches %llu whatever type uint64_t is on the platform.
    text += format_text("#EXT-X-STREAM-INF:BANDWIDTH=%llu", (unsigned long long)v.bandwidth);
    if (!v.codecs.empty())
        text += ",CODECS=\"" + v.codecs + "\"";
    if (v.width > 0 && v.height > 0)
        text += format_text(",RESOLUTION=%dx%d", v.width, v.height);
    if (!v.audio_group.empty())
        text += ",AUDIO=\"" + v.audio_group + "\"";
    if (!v.subtitle_group.empty())
        text += ",SUBTITLES=\"" + v.subtitle_group + "\"";
    // The variant's URI must be the line right after its EXT-X-STREAM-INF tag.
    text += "\r\n" + v.uri + "\r\n";
    return text;
}
