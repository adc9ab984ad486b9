// Renditions other than the main video: the #EXT-X-MEDIA lines of a multivariant
// playlist, and what a stream's tags say about its language and name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecParameters;
struct AVStream;

struct Rendition {
    std::string type; // "AUDIO" or "SUBTITLES"
    std::string group_id;
    std::string language; // BCP 47 / ISO 639 tag, "" when not known
    std::string name;
    bool is_default = false;
    bool autoselect = true;
    int channels = 0; // AUDIO: channel count, 0 to leave out
    std::string uri;  // of the rendition's media playlist
};

// "#EXT-X-MEDIA:TYPE=...,GROUP-ID=...,..." (no line end)
std::string media_tag(const Rendition& r);

// NAME is unique within a group: a repeated one gets " (2)", " (3)", ...
void make_names_unique(std::vector<Rendition>& group);

// The stream's language tag, or "" when it has none, says "und", or is not a plain tag.
std::string stream_language(const AVStream* stream);
// The stream's title, else its language, else `fallback`; fit for a quoted attribute.
std::string stream_name(const AVStream* stream, const std::string& fallback);

// RFC 6381 name of a stream's codec for CODECS ("avc1.64001f", "mp4a.40.2", ...), or ""
// when this writer does not know it.
std::string codec_string(const AVCodecParameters* par);

// The one variant of a multivariant playlist and the renditions it names.
struct Variant {
    uint64_t bandwidth = 0;
    std::string codecs; // "" leaves CODECS out
    int width = 0, height = 0;
    std::string audio_group, subtitle_group; // "" when none
    std::string uri;
};

// The multivariant playlist: the renditions' #EXT-X-MEDIA lines, then the variant.
// Lines end in CR LF, as in the media playlists.
std::string multivariant_text(const std::vector<Rendition>& renditions, const Variant& variant);
