// The job's media playlist on disk: text from a playlist writer, stored under the
// index name with the classic messages on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job.h"
#include "playlist.h"
#include "store.h"

// File name of segment n: "<segment_basename>-<n>.ts".
std::string segment_name(const Job& job, uint32_t n);
// URL of segment n in the playlist.
std::string segment_uri(const Job& job, uint32_t n);
// URL of another file of the job (an init segment, the single media file).
std::string file_uri(const Job& job, const std::string& name);

// Text of the track's media playlist in its style (classic or standard); false (with
// the reason recorded and the classic message printed) when there was no memory for it.
bool index_text(Job& job, const Track& track, std::string* text);

// Replaces the playlist `name` with `text` and tells the store's listener; 0, or -1
// with the reason recorded and the classic message printed.
int store_playlist_text(Job& job, const LocalStore& store, const std::string& name, const std::string& text,
                        bool end_list);

// Replaces the index with `text` as store_playlist_text does.
int store_index_text(Job& job, const LocalStore& store, const std::string& text, bool end_list);

// The classic index of segments first to last (durations: entry k-1 for segment k), and
// the standards-mode one (exact seconds and `tags`), written into `output_directory`:
// 0, or -1 with the reason recorded and the classic message printed.
int write_classic_index(Job& job, const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                        int end_list, const std::vector<uint32_t>& durations);
// The standards-mode playlist's tags (durations in exact seconds, entry k-1 for segment k).
struct StandardIndex {
    uint32_t target_duration = 0;
    bool independent_segments = false;
    const char* playlist_type = nullptr; // "VOD", "EVENT" or none
};
int write_standard_index(Job& job, const char* output_directory, uint32_t first_segment, uint32_t last_segment,
                         int end_list, const std::vector<double>& seconds, const StandardIndex& tags);

// Name of the index's temporary file in the output directory.
extern const char* const index_temp_name;
