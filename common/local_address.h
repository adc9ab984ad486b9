// The machine's own IPv4 address, as a default server address for playlists.
#pragma once

#include <string>

// The first IPv4 address of the host name that is not a loopback address, else
// the first non-loopback IPv4 address of an interface that is up, else "".
// (Debian maps the host name to 127.0.1.1, which no other machine can reach.)
std::string local_ipv4_address();
