#include <cstdio>
#include <new>

#include "segmenter.h"
#include "text.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool write_all(std::FILE* f, const std::string& text)
{
    return std::fwrite(text.data(), text.size(), 1, f) == 1;
}

} // namespace

// Lines end in CR LF on every platform. The text goes to "<index>.tmp" first and
// is renamed over the index, so a reader sees either the old or the new playlist;
// on any failure the old one stays as it was.
int write_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                     int end_list, const std::vector<uint32_t>& durations)
{
    const SegmenterState& s = segmenter_state;
    const std::string m3u8_file_pathname = format_text("%s/%s", output_directory, s.index_filename.c_str());
    const std::string temp_pathname = m3u8_file_pathname + ".tmp";

    FilePtr index_fp(std::fopen(temp_pathname.c_str(), "wb"));
    if (!index_fp) {
        std::printf("Could not open m3u8 index file (%s), no index file will be created\n",
                    m3u8_file_pathname.c_str());
        return -1;
    }
    auto fail = [&](const char* message) {
        std::fputs(message, stdout);
        index_fp.reset();
        std::remove(temp_pathname.c_str());
        return -1;
    };

    std::string body;
    std::string end_tag;
    try {
        if (s.max_segments > 0)
            body = format_text("#EXTM3U\r\n#EXT-X-TARGETDURATION:%lu\r\n#EXT-X-MEDIA-SEQUENCE:%u\r\n",
                               static_cast<unsigned long>(s.segment_duration), first_segment);
        else
            body = format_text("#EXTM3U\r\n#EXT-X-TARGETDURATION:%lu\r\n",
                               static_cast<unsigned long>(s.segment_duration));
        for (uint32_t k = first_segment; k <= last_segment && k != 0; ++k) {
            const uint32_t duration = k - 1 < durations.size() ? durations[k - 1] : 0;
            body += format_text("#EXTINF:%u,\r\n%s%s-%u.ts\r\n", duration, s.url_prefix.c_str(),
                                s.segment_basename.c_str(), k);
            if (k == UINT32_MAX)
                break;
        }
        if (end_list)
            end_tag = "#EXT-X-ENDLIST\r\n";
    } catch (const std::bad_alloc&) {
        return fail("Could not allocate write buffer for index file, index file will be invalid\n");
    }

    if (!write_all(index_fp.get(), body))
        return fail("Could not write to m3u8 index file, will not continue writing to index file\n");
    if (end_list && !write_all(index_fp.get(), end_tag))
        return fail("Could not write last file and endlist tag to m3u8 index file\n");
    // A full disk often shows only when the buffered text reaches the file.
    const bool flushed = std::fflush(index_fp.get()) == 0 && !std::ferror(index_fp.get());
    const bool closed = std::fclose(index_fp.release()) == 0;
    if (!flushed || !closed) {
        std::remove(temp_pathname.c_str());
        std::fputs(end_list ? "Could not write last file and endlist tag to m3u8 index file\n"
                            : "Could not write to m3u8 index file, will not continue writing to index file\n",
                   stdout);
        return -1;
    }
    if (std::rename(temp_pathname.c_str(), m3u8_file_pathname.c_str()) != 0) {
        std::remove(temp_pathname.c_str());
        std::fputs("Could not write to m3u8 index file, will not continue writing to index file\n", stdout);
        return -1;
    }
    return 0;
}
