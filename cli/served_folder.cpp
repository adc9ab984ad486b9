/*
 * Works out which host a served folder is reached under and finds playlist URLs that point
 * elsewhere. Both public functions compare numeric addresses: a host name is resolved with
 * getaddrinfo, and this machine's addresses come from getifaddrs. served_host picks the host to
 * name: the specific listen address, a given server that the socket answers for, the first up
 * non-loopback IPv4 address, or 127.0.0.1. first_foreign_url reads the folder's .m3u8 files, top
 * level first, and reports the first absolute http(s) URL whose scheme, port or host this server
 * does not match.
 */
#include "served_folder.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace {

std::string lower(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string strip_brackets(const std::string& host)
{
    // Only a bracketed literal longer than "[]" is unwrapped, e.g. "[::1]" becomes "::1", because
    // getaddrinfo does not take brackets.
    return host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// An empty listen address counts as binding everything, like "::".
bool wildcard(const std::string& address)
{
    return address.empty() || address == "::" || address == "0.0.0.0";
}

std::string numeric(const sockaddr* sa, socklen_t length)
{
    char text[NI_MAXHOST];
    // On failure the result is empty, and callers skip it.
    if (getnameinfo(sa, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    std::string address = text;
    // "fe80::1%eth0" becomes "fe80::1", so interface addresses compare equal to resolved ones.
    return address.substr(0, address.find('%')); // no IPv6 scope
}

// The numeric addresses `host` stands for (itself when numeric); none when it does not resolve.
std::vector<std::string> addresses_of(const std::string& host)
{
    std::vector<std::string> found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type gives one entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(strip_brackets(host).c_str(), nullptr, &hints, &list) != 0)
        return found;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next)
        if (std::string a = numeric(ai->ai_addr, ai->ai_addrlen); !a.empty())
            found.push_back(a);
    freeaddrinfo(list);
    return found;
}

// This machine's interface addresses, numeric, and of the interfaces that are up only
// when `up_only`.
std::vector<std::string> own_addresses(bool up_only)
{
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        if (up_only && !(i->ifa_flags & IFF_UP))
            continue;
        // getnameinfo needs the structure size that matches the family.
        const socklen_t length = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (std::string a = numeric(i->ifa_addr, length); !a.empty())
            found.push_back(a);
    }
    freeifaddrs(list);
    return found;
}

bool is_own(const std::string& address, const std::vector<std::string>& own)
{
    // The whole of 127.0.0.0/8 is answered on the loopback interface.
    return address.rfind("127.", 0) == 0 || std::find(own.begin(), own.end(), address) != own.end();
}

// Whether a server bound to `listen_address` answers requests for `host`.
bool answers_for(const std::string& host, const std::string& listen_address, const std::vector<std::string>& own)
{
    const std::vector<std::string> addresses = addresses_of(host);
    if (!wildcard(listen_address)) {
        const std::vector<std::string> bound = addresses_of(listen_address);
        return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
            return std::find(bound.begin(), bound.end(), a) != bound.end();
        });
    }
    // "0.0.0.0" takes IPv4 only; "::" both.
    return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
        return (listen_address != "0.0.0.0" || a.find(':') == std::string::npos) && is_own(a, own);
    });
}

struct Origin {
    std::string scheme;
    std::string host; // lower case, without brackets
    unsigned port = 0;
};

// The origin of an absolute http(s) URL; nothing for anything else (a relative URL).
std::optional<Origin> origin_of(const std::string& url)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
        return std::nullopt;
    Origin o;
    o.scheme = lower(url.substr(0, colon));
    if (o.scheme != "http" && o.scheme != "https")
        return std::nullopt;
    // The authority ends at the first '/', '?' or '#'; with none, substr clamps to the end of the
    // URL.
    std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - (colon + 3));
    // Any user information before the last '@' is dropped.
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string port;
    // Colons inside the brackets of an IPv6 literal are not the port separator.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        o.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else {
        const size_t c = authority.find(':');
        o.host = authority.substr(0, c);
        if (c != std::string::npos)
            port = authority.substr(c + 1);
    }
    o.host = lower(o.host);
    if (o.host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    o.port = port.empty() ? (o.scheme == "https" ? 443 : 80) : unsigned(std::stoul(port));
    return o;
}

// The URLs a playlist names: its URI lines and the URI="..." attributes of its tags.
std::vector<std::string> urls_in(const std::filesystem::path& playlist)
{
    std::vector<std::string> urls;
    std::ifstream in(playlist);
    std::string line;
    while (std::getline(in, line)) {
        // CRLF playlists are read like LF ones.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // Lines that are not comments are taken whole as URIs; relative ones are dropped later by
        // origin_of.
        if (line[0] != '#') {
            urls.push_back(line);
            continue;
        }
        for (size_t at = line.find("URI=\""); at != std::string::npos; at = line.find("URI=\"", at + 1)) {
            const size_t end = line.find('"', at + 5);
            // An unclosed quote ends the scan of that line.
            if (end == std::string::npos)
                break;
            urls.push_back(line.substr(at + 5, end - at - 5));
        }
    }
    return urls;
}

} // namespace

std::string served_host(const std::string& listen_address, const std::string& server)
{
    if (!wildcard(listen_address))
        return listen_address;
    const std::vector<std::string> own = own_addresses(false);
    // A given server is named only when this socket can actually be reached through it.
    if (!server.empty() && answers_for(server, listen_address, own))
        return server;
    // Unlike the check above, the fallback takes only interfaces that are up.
    for (const std::string& a : own_addresses(true))
        if (a.find(':') == std::string::npos && a.rfind("127.", 0) != 0)
            return a;
    return "127.0.0.1";
}

std::optional<ForeignUrl> first_foreign_url(const std::string& folder, const std::string& listen_address,
                                            uint16_t port, const std::string& scheme)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // The playlists a job writes: at the top, and one level down for a ladder's variants.
    std::vector<fs::path> playlists;
    // Errors end the walk through `ec` instead of throwing.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            // Hidden files and folders are skipped, and hidden folders are not entered.
            it.disable_recursion_pending();
            continue;
        }
        // Folders one level down are not entered, so nothing deeper than that is read.
        if (it.depth() >= 1)
            it.disable_recursion_pending();
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".m3u8")
            playlists.push_back(it->path());
    }
    // The top level first: the multivariant playlist names the others.
    std::sort(playlists.begin(), playlists.end(), [](const fs::path& a, const fs::path& b) {
        // Depth counts path components; equal depths sort by name, so the same folder always
        // reports the same URL.
        const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
        return depth(a) != depth(b) ? depth(a) < depth(b) : a < b;
    });
    const std::vector<std::string> own = own_addresses(false);
    // Each host is resolved once, however many playlists name it.
    std::map<std::string, bool> answered; // by host
    for (const fs::path& playlist : playlists) {
        for (const std::string& url : urls_in(playlist)) {
            const std::optional<Origin> o = origin_of(url);
            if (!o)
                continue;
            auto known = answered.find(o->host);
            if (known == answered.end())
                known = answered.emplace(o->host, answers_for(o->host, listen_address, own)).first;
            // A URL is foreign when its port or scheme differs or when the bound socket does not
            // answer for its host.
            if (o->port != port || o->scheme != scheme || !known->second) {
                const bool v6 = o->host.find(':') != std::string::npos;
                return ForeignUrl{playlist.lexically_relative(folder).string(),
                                  o->scheme + "://" + (v6 ? "[" + o->host + "]" : o->host) + ":" +
                                      std::to_string(o->port)};
            }
        }
    }
    // Relative URLs never count as foreign.
    return std::nullopt;
}
