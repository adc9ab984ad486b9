/*
 * Reads a stream's "language" and "title" metadata into the LANGUAGE and NAME values of an
 * EXT-X-MEDIA line, and keeps names distinct within one group. The language is checked here and
 * then passed to rfc5646_tag, and stream_name tries the title, then the language's name, then the
 * bare tag, then the caller's fallback.
 */
#include "renditions.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "language_tags.h"
#include "text.h"

namespace {

std::string tag_value(const AVStream* stream, const char* key)
{
    const AVDictionaryEntry* e = av_dict_get(stream->metadata, key, nullptr, 0);
    // A missing entry and an empty one both give "", so callers test only for emptiness.
    return e && e->value ? e->value : "";
}

} // namespace

std::string stream_language(const AVStream* stream)
{
    const std::string tag = tag_value(stream, "language");
    // Only tags of 1 to 35 letters, digits and hyphens reach rfc5646_tag: "en-US" passes, while
    // "en_US" or "und" give "".
    if (tag.empty() || tag == "und" || tag.size() > 35)
        return "";
    for (const char c : tag)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return "";
    return rfc5646_tag(tag);
}

std::string stream_name(const AVStream* stream, const std::string& fallback)
{
    std::string name = quotable(tag_value(stream, "title"));
    if (name.empty())
        name = quotable(language_name(stream_language(stream)));
    // The bare tag holds only letters, digits and hyphens, so it needs no quotable.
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
        // Each name is compared with the earlier ones as already renamed, and the suffix always
        // goes on the original base, so suffixes never stack. Three "English" entries become
        // "English", "English (2)", "English (3)"; the third tries " (2)", finds it taken and
        // moves on to " (3)".
        for (int n = 2; taken(group[i].name); ++n)
            group[i].name = base + " (" + std::to_string(n) + ")";
    }
}
