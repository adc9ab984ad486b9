// What velomar-cli --serve tells about the folder it serves: where players reach it,
// and whether the folder's playlists point somewhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The host for URLs of a server bound to `listen_address` ("" or a wildcard: every
// interface): that address when it is one; else `server` (the playlist's host) when it
// names this machine; else an IPv4 address of an interface that is up, else 127.0.0.1.
// Never an address the server does not answer on.
std::string served_host(const std::string& listen_address, const std::string& server);

// The first absolute http(s) URL in a playlist below `folder` whose scheme, host and port
// are not those of the server bound to `listen_address` and `port`, serving `scheme`: the
// playlist (relative to `folder`) and the URL's origin ("http://HOST:PORT").
struct ForeignUrl {
    std::string playlist;
    std::string origin;
};
std::optional<ForeignUrl> first_foreign_url(const std::string& folder, const std::string& listen_address,
                                            uint16_t port, const std::string& scheme = "http");
