// HTTPS in front of the server: OpenSSL takes each connection, negotiates ALPN ("h2"
// first, then "http/1.1"; no ALPN is HTTP/1.1), and
//   - h2: drives an HTTP/2 session with nghttp2, each stream answered by the Responder
//     that answers HTTP/1.1, a held stream kept pending while the others go on;
//   - http/1.1: hands the decrypted bytes over a socket pair to libmicrohttpd, so that
//     HTTP/1.1 is the same server, head checks included, in the clear or not.
// Without a certificate (TlsSettings::plain) every connection is HTTP/1.1 in the clear,
// handed over once its first request head is whole; the front is then there only for
// HeadScreen's checks.
// Every connection counts in the same Connections (bound, fair shares per address
// group, deadlines) from its first byte: the TLS handshake and an HTTP/2 session have
// the request deadline for their first request and for each request's head, and the
// idle time between requests; an HTTP/1.1 one is counted by libmicrohttpd once handed
// over.
//
// HTTP/2 limits, per connection: 100 concurrent streams; a request head of at most
// 16 KiB (SETTINGS_MAX_HEADER_LIST_SIZE, enforced); a receive window of 64 KiB (nothing
// served takes a body); 10000 streams, then GOAWAY (a new connection sheds whatever
// state a long one gathered); RST_STREAM from the client at most 1000 at once and 33 a
// second after (rapid reset), SETTINGS and PING 100 at once and 10 a second after, at
// most 1000 answers to them queued unsent, at most 32 SETTINGS entries and 8
// CONTINUATION frames a head; beyond any of these the connection is closed with
// ENHANCE_YOUR_CALM. An answer that makes no progress for 20 s (a client that stopped
// reading, or keeps its window shut) closes its connection, as with HTTP/1.1.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

namespace velomar::serve {

class Responder;
class Connections;

struct TlsSettings {
    std::string certificate_file;  // PEM, the chain
    std::string key_file;          // PEM
    unsigned request_deadline_seconds = 10;
    unsigned idle_seconds = 20;  // between requests, and without progress while answering
    // Gives a decrypted HTTP/1.1 connection (one end of a socket pair) to libmicrohttpd,
    // counted for `address`; false when it was refused (the descriptor is then closed).
    std::function<bool(int fd, const sockaddr* address, socklen_t length)> hand_over;
    // No TLS: every connection is HTTP/1.1 in the clear, through the same head checks
    // (load() is not called).
    bool plain = false;
};

class TlsFront {
public:
    TlsFront(TlsSettings settings, Responder& responder, Connections& connections);
    ~TlsFront();  // stops
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // Loads the certificate and key; false with a one-line reason.
    bool load(std::string* error);
    // Serves `listen_fd` (non-blocking, listening) on `threads` threads.
    bool start(int listen_fd, unsigned threads, std::string* error);
    // Held streams are asked again at once (a file of the folder changed). Any thread.
    void recheck_held();
    // Closes the listening socket and every connection.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velomar::serve
