/*
 * Writes the m3u8 playlist of a segmented output from the shared segmenter_state: a header, one
 * #EXTINF entry per segment numbered first to last, and an optional end tag. write_index_file
 * gives whole-second durations, while write_standard_index_file gives three-decimal ones plus
 * extra tags. Both build their text in write_playlist, and write_index_text writes that text to a
 * temporary file in the output directory and renames it over the index. On failure each sets
 * segmenter_state.failure_text, prints a message and returns -1.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "segment_file.h"
#include "segmenter.h"
#include "text.h"

const char* const index_temp_name = ".velomar-index.tmp";

std::string url_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        // '#', '?' and '%' would read as a fragment, query or escape in a URL. They and control
        // bytes become %XX in upper-case hex, so "a#b" gives "a%23b"; every other byte passes
        // unchanged.
        if (c == '#' || c == '?' || c == '%' || is_control_character(c))
            out += format_text("%%%02X", c);
        else
            out += char(c);
    }
    return out;
}

std::string url_host(const std::string& server_address)
{
    // An address with a colon that is not already bracketed is bracketed, so "::1" becomes
    // "[::1]". An empty address has no colon, so front() is never reached on it.
    if (server_address.find(':') != std::string::npos && server_address.front() != '[')
        return "[" + server_address + "]";
    return server_address;
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

const char* const kWriteFailed = "Could not write to m3u8 index file, will not continue writing to index file\n";
const char* const kEndTagFailed = "Could not write last file and endlist tag to m3u8 index file\n";

// Text of the entries' URL before the segment number.
std::string entry_prefix()
{
    const SegmenterState& s = segmenter_state;
    // The basename is escaped, but url_prefix goes in as it is.
    return s.url_prefix + url_escape(s.segment_basename);
}

// Lines end in CR LF on every platform. The text goes to a temporary file first and
// is renamed over the index, so a reader sees either the old or the new playlist;
// on any failure the old one stays as it was.
int write_index_text(const char* output_directory, const std::string& body, bool end_list)
{
    SegmenterState& s = segmenter_state;
    const std::string m3u8_file_pathname = format_text("%s/%s", output_directory, s.index_filename.c_str());
    const std::string temp_pathname = format_text("%s/%s", output_directory, index_temp_name);
    auto reason = [&](const std::string& what, int error) {
        s.failure_text = format_text("could not write the playlist '%s': %s: %s", m3u8_file_pathname.c_str(),
                                     what.c_str(), std::strerror(error));
    };

    const int fd = create_fresh_file(temp_pathname);
    // fdopen hands the descriptor to the FILE; when it fails, the descriptor is still open and is
    // closed below.
    FilePtr index_fp(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!index_fp) {
        // errno is read before close and remove can overwrite it.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            std::remove(temp_pathname.c_str());
        }
        reason("cannot create " + std::string(index_temp_name), error);
        std::printf("Could not open m3u8 index file (%s), no index file will be created\n",
                    m3u8_file_pathname.c_str());
        return -1;
    }
    auto fail = [&](const char* message, int error) {
        reason("cannot write it", error);
        std::fputs(message, stdout);
        index_fp.reset();
        std::remove(temp_pathname.c_str());
        return -1;
    };

    // fwrite with a count of 1 returns 1 only when every byte went out. An empty body would also
    // return 0, but both callers always pass a header.
    if (std::fwrite(body.data(), body.size(), 1, index_fp.get()) != 1)
        return fail(end_list ? kEndTagFailed : kWriteFailed, errno);
    // A full disk often shows only when the buffered text reaches the file.
    if (std::fflush(index_fp.get()) != 0 || std::ferror(index_fp.get()))
        return fail(end_list ? kEndTagFailed : kWriteFailed, errno);
    // release() keeps the deleter from closing the stream a second time, whatever fclose returns.
    if (std::fclose(index_fp.release()) != 0) {
        const int error = errno;
        std::remove(temp_pathname.c_str());
        reason("cannot write it", error);
        std::fputs(end_list ? kEndTagFailed : kWriteFailed, stdout);
        return -1;
    }
    // The temporary file sits in the index's own directory, so on POSIX systems rename replaces
    // the index in one step.
    if (std::rename(temp_pathname.c_str(), m3u8_file_pathname.c_str()) != 0) {
        const int error = errno;
        std::remove(temp_pathname.c_str());
        reason("cannot replace it", error);
        std::fputs(kWriteFailed, stdout);
        return -1;
    }
    return 0;
}

// The header, then an entry per segment from first to last (`extinf` gives the
// duration text of segment k), then the end tag when asked.
template <typename Extinf>
int write_playlist(const char* output_directory, std::string body, uint32_t first_segment, uint32_t last_segment,
                   int end_list, Extinf extinf)
{
    try {
        const std::string prefix = entry_prefix();
        // Entries run from first_segment to last_segment inclusive, and there are none when
        // first_segment is 0 or above last_segment. The break at UINT32_MAX ends the loop before
        // ++k could wrap.
        for (uint32_t k = first_segment; k <= last_segment && k != 0; ++k) {
            // E.g. basename "movie", empty url_prefix, k = 3 and duration "6" give "#EXTINF:6,"
            // followed by "movie-3.ts".
            body += "#EXTINF:" + extinf(k) + format_text(",\r\n%s-%u.ts\r\n", prefix.c_str(), k);
            if (k == UINT32_MAX)
                break;
        }
        if (end_list)
            body += "#EXT-X-ENDLIST\r\n";
    } catch (const std::bad_alloc&) {
        segmenter_state.failure_text = "could not write the playlist: out of memory";
        std::printf("Could not allocate write buffer for index file, index file will be invalid\n");
        return -1;
    }
    return write_index_text(output_directory, body, end_list != 0);
}

} // namespace

int write_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                     int end_list, const std::vector<uint32_t>& durations)
{
    const SegmenterState& s = segmenter_state;
    const unsigned long target = s.segment_duration;
    // The media sequence is written only for a limited window (max_segments > 0), where the first
    // listed segment need not be number 1.
    std::string header = s.max_segments > 0
                             ? format_text("#EXTM3U\r\n#EXT-X-TARGETDURATION:%lu\r\n#EXT-X-MEDIA-SEQUENCE:%u\r\n",
                                           target, first_segment)
                             : format_text("#EXTM3U\r\n#EXT-X-TARGETDURATION:%lu\r\n", target);
    return write_playlist(output_directory, std::move(header), first_segment, last_segment, end_list,
                          [&](uint32_t k) { return format_text("%u", k - 1 < durations.size() ? durations[k - 1] : 0); });
}

int write_standard_index_file(const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                              int end_list, const std::vector<double>& seconds, const StandardIndex& tags)
{
    // Unlike write_index_file, this takes the target duration from tags rather than from
    // segmenter_state.
    std::string header = format_text("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:%u\r\n", tags.target_duration);
    if (segmenter_state.max_segments > 0)
        header += format_text("#EXT-X-MEDIA-SEQUENCE:%u\r\n", first_segment);
    if (tags.playlist_type)
        header += format_text("#EXT-X-PLAYLIST-TYPE:%s\r\n", tags.playlist_type);
    if (tags.independent_segments)
        header += "#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    return write_playlist(output_directory, std::move(header), first_segment, last_segment, end_list,
                          [&](uint32_t k) { return format_text("%.3f", k - 1 < seconds.size() ? seconds[k - 1] : 0.0); });
}
