// A small read-only HTTP/1.1 server for a folder of HLS output, so that the URLs a
// playlist lists resolve without installing a web server. Built on libmicrohttpd.
//
// What it serves: regular files below `root` at `/`, for GET and HEAD only (anything
// else is 405 with Allow), single byte ranges (206, or 416 when unsatisfiable),
// `Access-Control-Allow-Origin: *` on every response, `.m3u8` with
// `Cache-Control: no-cache`. No directory listings: a directory is 404.
//
// What it refuses: dot segments (`..`, `.`), encoded separators (`%2f`, `%5c`), NUL,
// backslashes and badly encoded paths (400), and every symbolic link below the root,
// also one that stays inside it (404): paths are walked one component at a time with
// O_NOFOLLOW, so what is reached is always a regular file inside the root. The root
// path itself may be a symbolic link. Files are opened per request, so a playlist
// renamed over while it is served is seen at once; bodies are sent from the file.
//
// Hostile clients: event-driven threads (epoll), an inactivity timeout, a bound on
// connections overall and per client address, and a fixed memory pool per connection
// that also bounds the request header (a larger one is refused).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velomar::serve {

struct Options {
    std::string root;            // folder served at "/"; it may appear after start()
    std::string listen_address;  // numeric IPv4/IPv6 (brackets allowed) or a host name;
                                 // "" = all interfaces
    uint16_t port = 80;          // 0 = any free port, see HttpServer::port()
};

class HttpServer {
public:
    explicit HttpServer(Options options);
    ~HttpServer();  // stops if running
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds before returning; on failure returns false with a one-line reason such as
    // "cannot listen on 0.0.0.0:80: Permission denied". Then serves on its own threads.
    bool start(std::string* error);
    // Closes the listening socket and every connection; prompt and idempotent.
    void stop();
    // The bound port (the one chosen by the system when 0 was asked for); 0 before start().
    uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where to listen by default, given the host that the playlist's URLs name (the
// --server value: a host name, an IPv4 or IPv6 address, maybe in [brackets]):
//   - an address of one of this machine's interfaces (any 127.x.y.z and ::1 count):
//     that address, so the server is reachable exactly where the playlist points and
//     nowhere else (127.0.0.1 keeps it off the network);
//   - a host name that resolves to exactly one address, which is such an address:
//     that address;
//   - anything else (another machine's address, say behind port forwarding, a name with
//     several addresses such as "localhost", a name that does not resolve): all
//     interfaces, "::" (IPv6 and IPv4) where the system has IPv6, else "0.0.0.0".
// The result is numeric, without brackets, and suits Options::listen_address.
std::string default_listen_address(const std::string& playlist_host);

}  // namespace velomar::serve
