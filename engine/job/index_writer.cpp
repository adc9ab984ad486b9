/*
 * Builds the job's main media playlist from segment numbers and the job's own per-segment
 * durations, renders it with the classic or the standards-mode text writer, and stores it under
 * the index name. write_classic_index and write_standard_index fill a MediaPlaylist through
 * listed(), then write_listed() makes the text under guarded_text() and hands it to
 * store_index_text(), which shares store_playlist_text() with other playlists. Every failure path
 * records a reason in the job's failure_text and prints one of the classic console messages before
 * returning -1.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "index_writer.h"
#include "url.h"
#include "text.h"

// The store writes the new text into this file first and then renames it over the playlist, so a
// failure names either this file (Create) or the replacement step (Rename).
const char* const index_temp_name = ".velomar-index.tmp";

namespace {

// Printed for a failed rename, or for a failed write of any playlist that does not end the list.
const char* const kWriteFailed = "Could not write to m3u8 index file, will not continue writing to index file\n";
const char* const kEndTagFailed = "Could not write last file and endlist tag to m3u8 index file\n";

// A playlist for the entry points below: segments first to last of the job's names.
template <typename Fill>
MediaPlaylist listed(const Job& job, uint32_t first_segment, uint32_t last_segment, int end_list, Fill fill)
{
    MediaPlaylist playlist;
    // A max_segments of 0 keeps every segment, so only a positive value makes the playlist a
    // sliding window.
    playlist.windowed = job.max_segments > 0;
    playlist.media_sequence = first_segment;
    playlist.end_list = end_list != 0;
    // Segments first to last become entries, and media_sequence starts at the first; for example,
    // 3..5 gives entries 3, 4 and 5. A first_segment of 0 gives an empty list, and the break at
    // UINT32_MAX stops the counter from wrapping to 0.
    for (uint32_t k = first_segment; k <= last_segment && k != 0; ++k) {
        Segment e;
        e.number = k;
        e.uri = segment_uri(job, k);
        fill(k, e);
        playlist.entries.push_back(std::move(e));
        if (k == UINT32_MAX)
            break;
    }
    return playlist;
}

// `writer`'s text, or false with the reason recorded when there was no memory for it.
template <typename Writer>
bool guarded_text(Job& job, Writer writer, std::string* text)
{
    // Only an allocation failure is caught; any other exception from the writer goes on to the
    // caller.
    try {
        *text = writer();
    } catch (const std::bad_alloc&) {
        job.failure_text = "could not write the playlist: out of memory";
        std::printf("Could not allocate write buffer for index file, index file will be invalid\n");
        return false;
    }
    return true;
}

int write_listed(Job& job, const char* output_directory, const MediaPlaylist& playlist, bool standard)
{
    std::string text;
    if (!guarded_text(
            job, [&] { return standard ? standard_playlist_text(playlist) : classic_playlist_text(playlist); }, &text))
        return -1;
    // The store is built for this one write from output_directory.
    return store_index_text(job, LocalStore(output_directory, nullptr), text, playlist.end_list);
}

} // namespace

std::string segment_name(const Job& job, uint32_t n)
{
    // For example, basename "live", n 7 and suffix ".m4s" give "live-7.m4s".
    return format_text("%s-%u%s", job.segment_basename.c_str(), n, job.segment_suffix.c_str());
}

std::string segment_uri(const Job& s, uint32_t n)
{
    // Unlike segment_name, the basename is URL-escaped and put after the job's url_prefix; the
    // number and suffix are used as they are.
    return format_text("%s%s-%u%s", s.url_prefix.c_str(), url_escape(s.segment_basename).c_str(), n,
                       s.segment_suffix.c_str());
}

std::string file_uri(const Job& job, const std::string& name)
{
    std::string uri = job.url_prefix + url_escape(name);
    // Inside a quoted attribute (EXT-X-MAP) a double quote would end the value.
    for (size_t q = uri.find('"'); q != std::string::npos; q = uri.find('"', q))
        uri.replace(q, 1, "%22");
    return uri;
}

bool index_text(Job& job, const Track& track, std::string* text)
{
    return guarded_text(job, [&] { return media_playlist_text(track); }, text);
}

const char* const multivariant_name = "master.m3u8";

int store_index_text(Job& job, const LocalStore& store, const std::string& text, bool end_list)
{
    return store_playlist_text(job, store, job.index_filename, text, end_list);
}

int store_playlist_text(Job& s, const LocalStore& store, const std::string& name, const std::string& text,
                        bool end_list)
{
    const StoreFailure failure = store.store_text(name, text, index_temp_name);
    if (!failure)
        return 0;
    // The failed step picks the phrase for failure_text; it is followed by the system's reason for
    // failure.error.
    const std::string what = failure.step == StoreFailure::Create ? "cannot create " + std::string(index_temp_name)
                             : failure.step == StoreFailure::Rename ? "cannot replace it"
                                                                    : "cannot write it";
    const std::string m3u8_file_pathname = store.path(name);
    s.failure_text = format_text("could not write the playlist '%s': %s: %s", m3u8_file_pathname.c_str(),
                                 what.c_str(), std::strerror(failure.error));
    if (failure.step == StoreFailure::Create)
        std::printf("Could not open m3u8 index file (%s), no index file will be created\n",
                    m3u8_file_pathname.c_str());
    else
        std::fputs(failure.step == StoreFailure::Rename || !end_list ? kWriteFailed : kEndTagFailed, stdout);
    return -1;
}

int write_classic_index(Job& job, const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                        int end_list, const std::vector<uint32_t>& durations)
{
    MediaPlaylist playlist = listed(job, first_segment, last_segment, end_list, [&](uint32_t k, Segment& e) {
        // Entry k-1 holds segment k; a segment past the end of `durations` is listed as 0 seconds
        // (for example, segment 3 with durations {10, 9}).
        e.whole_seconds = k - 1 < durations.size() ? durations[k - 1] : 0;
    });
    // The classic index takes its target duration from the job, and the standards-mode one takes
    // it from `tags`.
    playlist.target_duration = job.segment_duration;
    return write_listed(job, output_directory, playlist, false);
}

int write_standard_index(Job& job, const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                         int end_list, const std::vector<double>& seconds, const StandardIndex& tags)
{
    MediaPlaylist playlist = listed(job, first_segment, last_segment, end_list, [&](uint32_t k, Segment& e) {
        e.seconds = k - 1 < seconds.size() ? seconds[k - 1] : 0.0;
    });
    playlist.target_duration = tags.target_duration;
    playlist.playlist_type = tags.playlist_type;
    playlist.independent_segments = tags.independent_segments;
    return write_listed(job, output_directory, playlist, true);
}
