// A small read-only HTTP/1.1 server for a folder of HLS output, so that the URLs a
// playlist lists resolve without installing a web server. Built on libmicrohttpd.
//
// What it serves: the output folder ROOT at /NAME/ (NAME: ROOT's last component, as the
// playlist's URLs name it) and nothing else from the file system: its playlists, and of
// the other kinds a job writes (see served_type()) only the files a playlist of the
// folder names (see NamedFiles), never a dot-file or anything in a dot-folder (a segment
// still being written has a dot-name), never through a symbolic link below ROOT. "/" and "/NAME/" list the playlists for people; /player.html plays
// one with hls.js from the program's web folder.
//
// HTTP: GET and HEAD (single byte ranges), OPTIONS (204, a CORS preflight), anything
// else 405. `Access-Control-Allow-Origin: *` on every answer; ETag and Last-Modified
// with 304 answers; playlists `no-cache` and gzip-compressed when the client takes it,
// segments cacheable for a day, keys `no-store` (a CDN or shared cache never keeps one;
// they keep the CORS header, which a player page of another origin needs to read them,
// as it does the segments). A playlist that lists no segment yet is held back until
// one is listed, at most 1.5 target durations (then 503). A future If-Modified-Since is
// ignored. Heads the library would take leniently are refused with one 400 that closes
// the connection: a request line other than "METHOD SP target SP version" with a target
// free of blanks and controls; a field name that is not a token (a blank before the
// colon, an empty name); a control other than HTAB in a value (NUL, bare CR); a folded
// line; a line not ended by CR LF; two different Content-Length values, Content-Length
// with Transfer-Encoding, a chunked body (its framing is not seen), HTTP/1.1 without
// Host or with two. An unknown Transfer-Encoding gets 501.
//
// Hostile clients: event-driven threads (epoll); a deadline for a whole request (its
// head and any body), also for the next request on a kept-alive connection; an
// inactivity timeout while answering; a bound on connections overall, and fair shares
// of them per client address group (an IPv6 /64 counts as one): each group at most an
// equal share among the groups connected, and once the bound is reached a newcomer takes
// a connection (a waiting one first) from the group holding the most, so that neither
// one address nor a thousand keep another out; a fixed memory pool per connection that
// also bounds the request head.
//
// The answers themselves come from a Responder (answer.h), which the HTTP/2 front asks
// too: with a certificate and key the server speaks HTTPS only, HTTP/2 or HTTP/1.1 by
// ALPN (tls_front.h), the HTTP/1.1 ones handed to this same libmicrohttpd daemon.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velomar::serve {

struct Options {
    std::string root;            // the output folder, served at /NAME/; it may appear after start()
    std::string listen_address;  // numeric IPv4/IPv6 (brackets allowed) or a host name;
                                 // "" = all interfaces
    uint16_t port = 80;          // 0 = any free port, see HttpServer::port()
    unsigned request_deadline_seconds = 10;  // for a whole request, from its first byte due
    std::string web_dir;         // the page's files; "" = default_web_dir()
    // Whether key files are served (then `no-store`). False when the playlists name the
    // keys elsewhere (--key-url): a key file in the folder is then never served.
    bool serve_keys = true;
    // The job's --base-url, when it has one: a URI that starts with it names a file of
    // the folder by what follows.
    std::string base_url;
    // With both: HTTPS only, HTTP/2 and HTTP/1.1 by ALPN (see tls_front.h); PEM files.
    std::string tls_certificate_file;
    std::string tls_key_file;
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
    // A file of the folder changed (a part or a playlist written): held requests look
    // again at once rather than at their next poll. Any thread; cheap.
    void files_changed();
    // "/NAME/", percent-encoded, where the folder is served.
    std::string folder_path() const;

    struct Impl;  // the implementation's own

private:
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

// The group a client address counts for in the shares of connections: an IPv4 address
// alone (also written as an IPv4-mapped IPv6 address), an IPv6 address by its /64.
std::string address_group(const sockaddr* address);

}  // namespace velomar::serve
