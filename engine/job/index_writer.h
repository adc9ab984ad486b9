// The job's media playlist on disk: text from a playlist writer, stored under the
// index name with the classic messages on failure.
#pragma once

#include <cstdint>
#include <string>

#include "playlist.h"
#include "store.h"

// File name of segment n: "<segment_basename>-<n>.ts".
std::string segment_name(uint32_t n);
// URL of segment n in the playlist.
std::string segment_uri(uint32_t n);
// URL of another file of the job (an init segment, the single media file).
std::string file_uri(const std::string& name);

// Text of the playlist as the job's mode writes it (classic or standard); false
// (with the reason recorded) when there was no memory for it.
bool index_text(const MediaPlaylist& playlist, bool standard, std::string* text);

// Replaces the playlist `name` with `text`; 0, or -1 with the reason recorded and the
// classic message printed. The listener is not told.
int store_playlist_text(const LocalStore& store, const std::string& name, const std::string& text, bool end_list);

// Replaces the index with `text`; 0, or -1 with the reason recorded and the classic
// message printed. The listener is not told.
int store_index_text(const LocalStore& store, const std::string& text, bool end_list);
