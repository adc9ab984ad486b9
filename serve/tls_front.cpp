/*
 * Serves HTTPS, or plain HTTP when `settings.plain` is set, on one or more epoll threads that
 * share the listening socket. Each connection finishes its TLS handshake; ALPN "h2" gets an
 * nghttp2 session fed from memory whose requests go to the Responder, while anything else is
 * relayed as HTTP/1.1 through a Unix socket pair to libmicrohttpd, with a HeadScreen able to
 * refuse heads. Connection records carry deadlines in Connections, and each loop's timers ask held
 * streams again and close stalled answers and lingering connections. `load` must succeed before
 * `start`; `stop` wakes and joins the threads, and `recheck_held` wakes them to ask held streams
 * again.
 */
#include "tls_front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "answer.h"
#include "connections.h"
#include "head_screen.h"
#include "http_rules.h"
#include "http_server.h"

namespace velomar::serve {

namespace {

// What is buffered per connection and direction before reading stops.
constexpr size_t kBufferLimit = 64 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr size_t kMaxHeaderList = 16 * 1024;
// How long, and how much, a refused client may still send before its connection closes.
constexpr int64_t kLingerMs = 2000;
constexpr size_t kLingerBytes = 1024 * 1024;
// Advertised as each stream's initial receive window in the first SETTINGS.
constexpr int32_t kReceiveWindow = 64 * 1024;
// Once this many streams have begun, a GOAWAY asks the client to go on over a new connection.
constexpr uint32_t kMaxStreamsPerConnection = 10000;
// nghttp2's limit on streams the client resets: 1000 at once, then 33 a second.
constexpr uint64_t kResetBurst = 1000, kResetRate = 33;
// Fills the `control` bucket that non-ACK SETTINGS and PING frames draw from.
constexpr double kControlBurst = 100, kControlRate = 10;
constexpr size_t kMaxOutboundAck = 1000;
constexpr size_t kMaxSettingsEntries = 32;
constexpr size_t kMaxContinuations = 8;
// At most this many accepts per wake, so that one loop does not take a whole burst while the
// others sit idle.
constexpr int kAcceptsPerWake = 16;

// A token bucket: `burst` at once, `rate` a second after.
struct Bucket {
    double tokens;
    double burst;
    double rate;
    int64_t last_ms;
    Bucket(double b, double r) : tokens(b), burst(b), rate(r), last_ms(now_ms()) {}
    bool take(int64_t now)
    {
        // Refills for the time passed, capped at `burst`: with 0 tokens, 250 ms later at rate 10
        // there are 2.5, and taking one leaves 1.5.
        tokens = std::min(burst, tokens + double(now - last_ms) * rate / 1000);
        last_ms = now;
        if (tokens < 1)
            return false;
        tokens -= 1;
        return true;
    }
};

struct Loop;
struct Conn;

// One HTTP/2 request.
struct Stream {
    Conn* conn = nullptr;
    int32_t id = 0;
    int64_t begun_ms = 0;
    bool complete = false;  // the whole request is in
    // Set while the Responder asked to wait; `timers` asks again at `recheck_ms`, at once on a
    // recheck or when stopping.
    bool held = false;
    int64_t recheck_ms = 0;
    bool head = false;
    std::vector<std::pair<std::string, std::string>> headers;  // regular fields, names in lower case
    std::string method, path;
    size_t header_bytes = 0;
    // Given back to the Responder on every ask of the same stream.
    Hold hold;
    Answer answer;
    // Body bytes already handed to nghttp2, counted from `answer.offset`.
    uint64_t sent = 0;
};

// What an epoll entry holds: the connection, its lowest bit set for the socket pair's
// end (so that it is told apart without reading a connection an earlier event closed).
void* tag(Conn* c, bool pair)
{
    // Conn holds pointers, so its address is at least 2-aligned and the lowest bit is free for the
    // flag.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(c) | (pair ? 1 : 0));
}

struct Conn {
    Loop* loop = nullptr;
    Connection record;
    bool counted = false;  // record in Connections
    sockaddr_storage address{};
    socklen_t address_length = 0;
    SSL* ssl = nullptr;
    // Handshake leads to H2 or Proxy by ALPN; FirstHead is used only in plain mode and leads to
    // Proxy.
    enum { Handshake, FirstHead, H2, Proxy } state = Handshake;
    bool closing = false;
    // The epoll masks last set, so that `update_events` calls epoll_ctl only on a change;
    // 0xffffffff in `pair_events` means the pair end was taken out of epoll.
    uint32_t tls_events = 0;
    uint32_t pair_events = 0;
    // OpenSSL needs the socket writable before it can go on; reset at the start of each `drive`.
    bool ssl_wants_write = false;

    // HTTP/2
    nghttp2_session* session = nullptr;
    std::string out;  // encrypted-to-be bytes from the session
    // Bytes of `out` before this index are already written to TLS.
    size_t out_pos = 0;
    std::unordered_set<Stream*> streams;
    uint32_t streams_begun = 0;
    Bucket control{kControlBurst, kControlRate};
    int64_t idle_since_ms = 0;    // the time the last stream closed (or the handshake ended)
    int64_t progress_ms = 0;      // the last time an answer's bytes were taken
    bool calm_down = false;       // a limit was passed: GOAWAY, then close

    // HTTP/1.1 through the socket pair
    int pair = -1;
    std::string to_pair, to_tls;
    bool tls_eof = false, pair_eof = false, pair_write_shut = false;
    bool pair_hung_up = false;  // libmicrohttpd closed its end: what it wrote is read whole
    HeadScreen screen;
    bool refused = false;  // a head was refused: its answer follows libmicrohttpd's last
    // The client may still be sending: a head was refused, or libmicrohttpd closed before
    // taking all it sent.
    bool client_may_send = false;
    // After a refusal, or an end with the client's bytes unread, until then: what the
    // client still sends is read and dropped, so that closing does not reset the
    // connection before the client has read the answer.
    int64_t linger_until_ms = 0;
    size_t lingered = 0;
};

struct Loop {
    TlsFront::Impl* front = nullptr;
    int epoll = -1;
    // An eventfd written by `stop` and `recheck_held` to end a wait early.
    int wake = -1;
    std::thread thread;
    std::unordered_set<Conn*> conns;
    // Otherwise the time at which the listening socket is watched again after running out of
    // descriptors.
    int64_t accept_paused_until_ms = 0;  // 0: the listening socket is watched
    int64_t timers_due_ms = 0;           // when held streams and stalls are looked at next
    std::atomic<bool> recheck{false};    // held streams are asked again now (a file changed)
};

}  // namespace

struct TlsFront::Impl {
    TlsSettings settings;
    Responder& responder;
    Connections& connections;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    // Each Loop owns an epoll instance, an eventfd and a thread; the connections in a loop are
    // touched only by its own thread.
    std::vector<std::unique_ptr<Loop>> loops;

    Impl(TlsSettings s, Responder& r, Connections& c) : settings(std::move(s)), responder(r), connections(c) {}

    void run(Loop& loop);
    void accept_all(Loop& loop);
    void drive(Conn* c, uint32_t events = 0, bool from_pair = false);
    void close_conn(Conn* c);
    void update_events(Conn* c);
    void start_session(Conn* c);
    void start_proxy(Conn* c);
    bool drive_h2(Conn* c);
    bool drive_proxy(Conn* c);
    void answer_stream(Stream* s);
    void timers(Loop& loop, int64_t now, int64_t* next);
    void set_deadline(Conn* c, int64_t now);
};

namespace {

std::string ssl_error_text()
{
    // Takes the oldest queued OpenSSL error; with the queue empty, the failure came from the
    // system and errno is described instead.
    const unsigned long e = ERR_get_error();
    if (!e)
        return std::strerror(errno);
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The socket under TLS, written with MSG_NOSIGNAL: a client that went away must not
// raise SIGPIPE in the program (OpenSSL's own socket BIO uses write()).
int bio_fd(BIO* b)
{
    // The descriptor is kept in the BIO's data pointer itself, not in memory it points at.
    return int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

int bio_write(BIO* b, const char* data, int length)
{
    // EAGAIN and EINTR are flagged as retry, so SSL_get_error reports WANT_WRITE; any other
    // failure returns -1 with no retry flag and is fatal to the connection.
    BIO_clear_retry_flags(b);
    const ssize_t n = send(bio_fd(b), data, size_t(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        BIO_set_retry_write(b);
    return int(n);
}

int bio_read(BIO* b, char* data, int length)
{
    BIO_clear_retry_flags(b);
    // A return of 0 is the client's orderly close.
    const ssize_t n = recv(bio_fd(b), data, size_t(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        BIO_set_retry_read(b);
    return int(n);
}

long bio_ctrl(BIO*, int command, long, void*)
{
    // Sends are not buffered here, so a flush always succeeds; every other control command is
    // answered with 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO* socket_bio(int fd)
{
    // Built once, on first use; no destroy callback is set, so freeing the BIO leaves the socket
    // open and `close_conn` closes it itself.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velomar socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    BIO* b = BIO_new(method);
    if (b) {
        BIO_set_data(b, reinterpret_cast<void*>(intptr_t(fd)));
        BIO_set_init(b, 1);
    }
    return b;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*)
{
    // ALPN wire format, each name preceded by its length; "h2" is listed first, so it wins
    // whenever the client offers it, and `sizeof ours - 1` leaves out the string's closing NUL.
    static const unsigned char ours[] = "\x02h2\x08http/1.1";
    unsigned char* chosen = nullptr;
    // When the client offers neither protocol the handshake ends with a fatal alert; a client that
    // sends no ALPN never reaches this callback and is relayed as HTTP/1.1.
    if (SSL_select_next_proto(&chosen, out_length, ours, sizeof ours - 1, in, in_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // RFC 7301: no_application_protocol
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// ---- nghttp2 callbacks ----

Stream* stream_of(nghttp2_session* session, int32_t id)
{
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user)
{
    auto* c = static_cast<Conn*>(user);
    // Only a request's HEADERS opens a Stream; trailers and other header blocks add none.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    auto* s = new Stream;
    s->conn = c;
    s->id = frame->hd.stream_id;
    s->begun_ms = now_ms();
    c->streams.insert(s);
    // Lets later callbacks find the Stream by id; `c->streams` owns it until `on_stream_close` or
    // `close_conn` deletes it.
    nghttp2_session_set_stream_user_data(session, s->id, s);
    // A long-lived connection is asked to make way for a new one.
    if (++c->streams_begun == kMaxStreamsPerConnection)
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR, nullptr, 0);
    return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void*)
{
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    Stream* s = stream_of(session, frame->hd.stream_id);
    if (!s)
        return 0;
    // RFC 9113's accounting: name, value and 32 bytes a field.
    s->header_bytes += name_length + value_length + 32;
    // With the 16 KiB limit, a stream whose fields total more is reset and the connection goes on.
    if (s->header_bytes > kMaxHeaderList)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
    const std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":method")
        s->method = std::move(v);
    else if (n == ":path")
        s->path = std::move(v);
    else if (n[0] != ':')
        s->headers.emplace_back(n, std::move(v));
    return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user)
{
    auto* c = static_cast<Conn*>(user);
    const int64_t now = now_ms();
    switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
        // ACKs cost nothing; an unanswered SETTINGS or PING past the bucket's rate ends the
        // session with ENHANCE_YOUR_CALM.
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c->control.take(now)) {
            c->calm_down = true;
            nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
        // The request is answered as soon as END_STREAM arrives, on HEADERS or the last DATA; no
        // body bytes are kept, and `complete` stops a second answer.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
            if (Stream* s = stream_of(session, frame->hd.stream_id); s && !s->complete) {
                s->complete = true;
                c->loop->front->answer_stream(s);
            }
        return 0;
    default:
        return 0;
    }
}

int on_stream_close(nghttp2_session* session, int32_t id, uint32_t, void* user)
{
    auto* c = static_cast<Conn*>(user);
    if (Stream* s = stream_of(session, id)) {
        c->streams.erase(s);
        nghttp2_session_set_stream_user_data(session, id, nullptr);
        // The Stream is gone from here, so nothing may read it after its close, `read_body`
        // included.
        delete s;
        if (c->streams.empty())
            c->idle_since_ms = now_ms();
    }
    return 0;
}

ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                  nghttp2_data_source* source, void*)
{
    auto* s = static_cast<Stream*>(source->ptr);
    const uint64_t size = s->answer.body_size();
    // Never more than is left: with 100000 bytes, 98304 sent and room for 16384, n is 1696, and
    // with all sent EOF ends the stream.
    const size_t n = size_t(std::min<uint64_t>(length, size - s->sent));
    if (n > 0) {
        if (s->answer.fd >= 0) {
            ssize_t got;
            do
                got = pread(s->answer.fd, buffer, n, off_t(s->answer.offset + s->sent));
            while (got < 0 && errno == EINTR);
            if (got <= 0)
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank: the stream is reset
            s->sent += uint64_t(got);
        } else {
            std::memcpy(buffer, s->answer.body.data() + s->sent, n);
            s->sent += n;
        }
        // Any progress restarts the stall clock that `timers` checks.
        s->conn->progress_ms = now_ms();
    }
    if (s->sent == size)
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
}

nghttp2_session_callbacks* session_callbacks()
{
    // Set up once and shared by every session of every loop.
    static nghttp2_session_callbacks* callbacks = [] {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
        return cb;
    }();
    return callbacks;
}

nghttp2_option* session_options()
{
    static nghttp2_option* options = [] {
        nghttp2_option* o = nullptr;
        nghttp2_option_new(&o);
        // Caps on queued ACKs, SETTINGS entries, CONTINUATION frames and client resets, each
        // turning a flood from one client into an error for that session.
        nghttp2_option_set_max_outbound_ack(o, kMaxOutboundAck);
        nghttp2_option_set_max_settings(o, kMaxSettingsEntries);
        nghttp2_option_set_max_continuations(o, kMaxContinuations);
        nghttp2_option_set_stream_reset_rate_limit(o, kResetBurst, kResetRate);
        return o;
    }();
    return options;
}

}  // namespace

void TlsFront::Impl::start_session(Conn* c)
{
    c->state = Conn::H2;
    nghttp2_session_server_new2(&c->session, session_callbacks(), c, session_options());
    // The first SETTINGS the server sends; push is switched off.
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderList)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kReceiveWindow)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    // The idle deadline counts from the handshake's end until the first stream.
    c->idle_since_ms = now_ms();
}

void TlsFront::Impl::start_proxy(Conn* c)
{
    c->state = Conn::Proxy;
    int fds[2];
    // On any failure `closing` is set and the caller closes the connection.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        c->closing = true;
        return;
    }
    // From here libmicrohttpd counts the connection (and may refuse it).
    connections.remove(&c->record);
    c->counted = false;
    c->pair = fds[0];
    // Gives the other end and the client's address to libmicrohttpd, which serves it like an
    // accepted connection.
    if (!settings.hand_over(fds[1], reinterpret_cast<const sockaddr*>(&c->address), c->address_length)) {
        c->closing = true;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag(c, true);
    // Watched with the tag's low bit set, so its events reach `drive` as coming from the pair.
    epoll_ctl(c->loop->epoll, EPOLL_CTL_ADD, c->pair, &ev);
    c->pair_events = EPOLLIN;
}

void TlsFront::Impl::answer_stream(Stream* s)
{
    Conn* c = s->conn;
    Request request;
    request.method = s->method;
    request.target = s->path;
    // Looks up regular fields case-insensitively; the last of duplicate names is never seen, the
    // first match wins.
    request.header = [s](const char* name) -> const char* {
        for (const auto& [n, v] : s->headers)
            if (strcasecmp(n.c_str(), name) == 0)
                return v.c_str();
        return nullptr;
    };
    s->head = s->method == "HEAD";
    // Tells the Responder the server is stopping, so a held stream is not held again.
    if (stopping)
        s->hold.stopping = true;
    s->answer = responder.answer(request, s->hold);
    // Not answered yet: the loop's timer is brought forward if this recheck is the earliest.
    if (s->answer.held) {
        s->held = true;
        s->recheck_ms = s->answer.recheck_ms;
        c->loop->timers_due_ms = std::min(c->loop->timers_due_ms, s->recheck_ms);
        return;
    }
    s->held = false;
    Answer& a = s->answer;
    const std::string status = std::to_string(a.status);
    const std::string length = std::to_string(a.body_size());
    const std::string date = http_date(time(nullptr));
    std::vector<std::string> names;
    // Reserved in full so that pushing never reallocates: `nva` holds pointers into these strings,
    // and moving them would leave those pointers dangling.
    names.reserve(a.headers.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& n, const std::string& v) {
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    };
    // Static, so their data stays put while `nva` points at it; `status`, `length` and `date` must
    // likewise live until the submit.
    static const std::string kStatus = ":status", kLength = "content-length", kDate = "date";
    add(kStatus, status);
    add(kDate, date);
    for (const auto& [n, v] : a.headers) {
        std::string lower = n;
        // HTTP/2 requires field names in lower case.
        for (char& ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        names.push_back(std::move(lower));
        add(names.back(), v);
    }
    // As libmicrohttpd frames them: no length on 204 and 304.
    if (a.status != 204 && a.status != 304)
        add(kLength, length);
    // A HEAD answer still carries the body's content-length but sends no DATA.
    const bool body = !s->head && a.status != 204 && a.status != 304 && a.body_size() > 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = read_body;
    c->progress_ms = now_ms();
    // When nghttp2 cannot take the response, the stream is reset with INTERNAL_ERROR instead.
    if (nghttp2_submit_response(c->session, s->id, nva.data(), nva.size(), body ? &provider : nullptr) != 0)
        nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
}

// Reads what TLS has, feeds the session, writes what it has to say. False: close.
bool TlsFront::Impl::drive_h2(Conn* c)
{
    uint8_t buffer[16384];
    // At most 16 reads per wake so that other connections get their turn, and none while 64 KiB of
    // output waits, so that a client that stops reading cannot make the server queue without end.
    for (int rounds = 0; rounds < 16 && c->out.size() - c->out_pos < kBufferLimit; ++rounds) {
        ERR_clear_error();
        const int n = SSL_read(c->ssl, buffer, sizeof buffer);
        if (n <= 0) {
            const int e = SSL_get_error(c->ssl, n);
            if (e == SSL_ERROR_WANT_READ)
                break;
            if (e == SSL_ERROR_WANT_WRITE) {
                c->ssl_wants_write = true;
                break;
            }
            return false;  // closed or broken
        }
        // nghttp2 fails here on a protocol error by the client; the connection is closed.
        if (nghttp2_session_mem_recv(c->session, buffer, size_t(n)) < 0)
            return false;
    }
    for (;;) {
        // Frames are pulled from the session until 64 KiB waits unwritten or it has nothing to
        // say.
        while (c->out.size() - c->out_pos < kBufferLimit) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c->session, &data);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            // Fully written output is reset; past 64 KiB written, say 70000 of 90000, the first
            // 70000 are erased and 20000 stay.
            if (c->out_pos == c->out.size()) {
                c->out.clear();
                c->out_pos = 0;
            } else if (c->out_pos >= kBufferLimit) {
                // What was written goes, so that a connection never drained holds no more.
                c->out.erase(0, c->out_pos);
                c->out_pos = 0;
            }
            c->out.append(reinterpret_cast<const char*>(data), size_t(n));
        }
        if (c->out_pos == c->out.size())
            break;
        ERR_clear_error();
        // Partial writes are enabled in `load`, so `n` may be less than asked; the buffer may move
        // between retries because moving-buffer mode is set too.
        const int n = SSL_write(c->ssl, c->out.data() + c->out_pos, int(c->out.size() - c->out_pos));
        if (n <= 0) {
            const int e = SSL_get_error(c->ssl, n);
            // A write that needs a read first (TLS may require one) waits for readability like any
            // other stall.
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                c->ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
                break;
            }
            return false;
        }
        c->out_pos += size_t(n);
    }
    const bool pending = c->out_pos < c->out.size();
    // The connection lives while bytes wait or the session still wants to read or write; after a
    // GOAWAY and its streams it wants neither and the connection closes.
    return pending || nghttp2_session_want_read(c->session) || nghttp2_session_want_write(c->session);
}

// The client's bytes, decrypted (or as they come, in the clear): > 0 bytes, 0 none for
// now, -1 the end or an error.
int client_read(Conn* c, char* data, int size)
{
    if (!c->ssl) {
        const ssize_t n = recv(c->record.fd, data, size_t(size), 0);
        // In plain mode recv's 0 is the client's close and maps to -1; EAGAIN and EINTR map to 0.
        return n > 0 ? int(n) : n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    ERR_clear_error();
    const int n = SSL_read(c->ssl, data, size);
    if (n > 0)
        return n;
    const int e = SSL_get_error(c->ssl, n);
    // Sticky within one `drive`, so `update_events` asks for writability if any call needed it.
    c->ssl_wants_write = c->ssl_wants_write || e == SSL_ERROR_WANT_WRITE;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Bytes to the client: > 0 taken, 0 none for now, -1 an error.
int client_write(Conn* c, const char* data, int size)
{
    if (!c->ssl) {
        const ssize_t n = send(c->record.fd, data, size_t(size), MSG_NOSIGNAL);
        return n > 0 ? int(n) : n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    ERR_clear_error();
    const int n = SSL_write(c->ssl, data, size);
    if (n > 0)
        return n;
    const int e = SSL_get_error(c->ssl, n);
    c->ssl_wants_write = c->ssl_wants_write || e == SSL_ERROR_WANT_WRITE;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Whether the first request head has come whole (or past the longest head there may be),
// looked at without taking it: until then a plain connection costs neither a socket pair
// nor one of libmicrohttpd's connections. `gone`: the client closed or failed first.
bool first_head_in(int fd, bool* gone)
{
    // Four bytes beyond the longest head, so that a head of full length with its ending fits.
    char buffer[HeadScreen::kMaxHead + 4];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (n <= 0) {
        *gone = n == 0 || (errno != EAGAIN && errno != EINTR);
        return false;
    }
    const std::string_view bytes(buffer, size_t(n));
    // A blank line ends the head, whether lines end in LF or CRLF; a head of full length without
    // one is let through too, for the screen to refuse.
    return size_t(n) >= HeadScreen::kMaxHead || bytes.find("\n\n") != std::string_view::npos ||
           bytes.find("\n\r\n") != std::string_view::npos;
}

// A refused connection's leftover bytes, dropped: false once the client is done (or sent
// more than a refused client may).
bool drain(Conn* c)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = recv(c->record.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c->lingered += size_t(n);
            // A client that keeps sending past 1 MiB is closed at once instead of lingering.
            if (c->lingered > kLingerBytes)
                return false;
            continue;
        }
        // EAGAIN or EINTR: still lingering; 0 (the client closed) or an error: done.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

bool TlsFront::Impl::drive_proxy(Conn* c)
{
    char buffer[16384];
    // TLS -> libmicrohttpd
    while (!c->tls_eof && c->to_pair.size() < kBufferLimit) {
        const int n = client_read(c, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            c->tls_eof = true;
            break;
        }
        // Only what the screen lets through is forwarded; the bytes of a refused head stay with
        // it.
        c->to_pair += c->screen.take(buffer, size_t(n));
        if (!c->screen.refusal().empty()) {
            // Nothing more is read; the answers before it go first, then the refusal.
            c->tls_eof = true;
            c->refused = true;
            c->client_may_send = true;
            break;
        }
    }
    while (!c->to_pair.empty()) {
        // MSG_NOSIGNAL, since libmicrohttpd may already have closed its end.
        const ssize_t n = send(c->pair, c->to_pair.data(), c->to_pair.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            // libmicrohttpd is done (an answer and a close, say 431): what it wrote still
            // goes out, and the client's further bytes are dropped.
            c->to_pair.clear();
            c->tls_eof = true;
            c->client_may_send = true;
            break;
        }
        c->to_pair.erase(0, size_t(n));
    }
    // Once the client is done and all is passed on, libmicrohttpd sees the end of the request
    // stream.
    if (c->tls_eof && c->to_pair.empty() && !c->pair_write_shut) {
        shutdown(c->pair, SHUT_WR);
        c->pair_write_shut = true;
    }
    // libmicrohttpd -> TLS
    while (!c->pair_eof && (c->to_tls.size() < kBufferLimit || c->pair_hung_up)) {
        const ssize_t n = recv(c->pair, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            c->pair_eof = true;
            break;
        }
        if (n == 0) {
            c->pair_eof = true;
            break;
        }
        // The stall clock starts when bytes begin waiting for the client, not when libmicrohttpd
        // produced earlier ones.
        if (c->to_tls.empty())
            c->progress_ms = now_ms();  // from here the client has to take it
        c->to_tls.append(buffer, size_t(n));
    }
    while (!c->to_tls.empty()) {
        const int n = client_write(c, c->to_tls.data(), int(c->to_tls.size()));
        if (n == 0)
            break;
        if (n < 0)
            return false;
        c->to_tls.erase(0, size_t(n));
        c->progress_ms = now_ms();
    }
    // After libmicrohttpd's last answer, the screen's refusal goes out; `refused` is cleared, so
    // this recurses once.
    if (c->pair_eof && c->refused) {
        c->to_tls += c->screen.refusal();
        c->refused = false;
        return drive_proxy(c);
    }
    // All sent: TLS close_notify goes out; if the client may still send, or unread bytes sit in
    // the socket, only the write side is shut and the connection lingers so that closing does not
    // reset it before the client reads the answer.
    if (c->pair_eof && c->to_tls.empty()) {
        if (c->ssl)
            SSL_shutdown(c->ssl);
        int unread = 0;
        if (!c->client_may_send && (ioctl(c->record.fd, FIONREAD, &unread) != 0 || unread <= 0))
            return false;
        shutdown(c->record.fd, SHUT_WR);
        c->linger_until_ms = now_ms() + kLingerMs;
        return true;
    }
    // Taken out of epoll once, marked with 0xffffffff so `update_events` leaves it alone.
    if (c->pair_eof && c->pair_events != 0xffffffff) {
        // Nothing more comes from it; a hung-up end would wake the loop for ever.
        epoll_ctl(c->loop->epoll, EPOLL_CTL_DEL, c->pair, nullptr);
        c->pair_events = 0xffffffff;
    }
    return true;
}

void TlsFront::Impl::drive(Conn* c, uint32_t events, bool from_pair)
{
    // A hang-up on the pair end only marks it; the bytes still in it are read by `drive_proxy`.
    if (events & (EPOLLERR | EPOLLHUP)) {
        if (!from_pair) {
            close_conn(c);  // the client is gone both ways (or shut down here: deadline, eviction)
            return;
        }
        c->pair_hung_up = true;
    }
    c->ssl_wants_write = false;
    // A lingering connection only has its client's bytes dropped until `drain` or the linger
    // deadline ends it.
    if (c->linger_until_ms) {
        if (!drain(c))
            close_conn(c);
        return;
    }
    // Plain mode: nothing is taken until the whole first head is in; then the state becomes Proxy
    // and the same pass goes on to relay it.
    if (c->state == Conn::FirstHead) {
        bool gone = false;
        if (!first_head_in(c->record.fd, &gone)) {
            if (gone)
                close_conn(c);
            return;
        }
        start_proxy(c);
        if (c->closing) {
            close_conn(c);
            return;
        }
    }
    if (c->state == Conn::Handshake) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(c->ssl);
        if (rc != 1) {
            const int e = SSL_get_error(c->ssl, rc);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                c->ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
                update_events(c);
                return;
            }
            close_conn(c);
            return;
        }
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(c->ssl, &protocol, &length);
        // Anything but "h2", including no ALPN at all, is relayed as HTTP/1.1.
        if (length == 2 && std::memcmp(protocol, "h2", 2) == 0)
            start_session(c);
        else
            start_proxy(c);
        if (c->closing) {
            close_conn(c);
            return;
        }
    }
    const bool alive = c->state == Conn::H2 ? drive_h2(c) : drive_proxy(c);
    if (!alive || c->closing) {
        close_conn(c);
        return;
    }
    // Only HTTP/2 deadlines are kept here; a proxied connection's record has left Connections in
    // `start_proxy`.
    if (c->state == Conn::H2)
        set_deadline(c, now_ms());
    update_events(c);
}

// The request deadline for a head in progress, the idle time between requests, none
// while answering.
void TlsFront::Impl::set_deadline(Conn* c, int64_t)
{
    int64_t deadline = 0;
    bool answering = false;
    // The earliest deadline among streams whose request is still coming: with a 10 s request
    // deadline, a stream begun at 5000 ms is due at 15000 ms.
    for (const Stream* s : c->streams) {
        if (!s->complete) {
            const int64_t due = s->begun_ms + int64_t(settings.request_deadline_seconds) * 1000;
            deadline = deadline ? std::min(deadline, due) : due;
        } else {
            answering = true;
        }
    }
    // No stream under way and all output written: idle time counts from `idle_since_ms`, only the
    // request deadline before any stream, else the longer of both (10 s and 30 s give 30 s); while
    // answering the deadline is 0.
    if (!deadline && !answering && c->out_pos == c->out.size())
        deadline = c->idle_since_ms +
                   int64_t(c->streams_begun ? std::max(settings.request_deadline_seconds, settings.idle_seconds)
                                            : settings.request_deadline_seconds) *
                       1000;
    c->record.deadline_ms = deadline;
}

void TlsFront::Impl::update_events(Conn* c)
{
    uint32_t tls = 0, pair = 0;
    // A lingering connection only reads, to drop what comes.
    if (c->linger_until_ms) {
        tls = EPOLLIN;
    } else if (c->state == Conn::Handshake) {
        tls = c->ssl_wants_write ? EPOLLOUT : EPOLLIN;
    } else if (c->state == Conn::H2) {
        const bool pending = c->out_pos < c->out.size();
        // While output waits, reading stops and writability is awaited, which holds a client that
        // does not read.
        tls = (pending ? 0u : uint32_t(EPOLLIN)) | (pending || c->ssl_wants_write ? uint32_t(EPOLLOUT) : 0u);
    } else {
        // Each direction reads only while its buffer is below 64 KiB and writes only when bytes
        // wait, so epoll wakes just when progress is possible.
        if (!c->tls_eof && c->to_pair.size() < kBufferLimit)
            tls |= EPOLLIN;
        if (!c->to_tls.empty() || c->ssl_wants_write)
            tls |= EPOLLOUT;
        if (!c->pair_eof && c->to_tls.size() < kBufferLimit)
            pair |= EPOLLIN;
        if (!c->to_pair.empty())
            pair |= EPOLLOUT;
    }
    if (tls != c->tls_events) {
        epoll_event ev{};
        ev.events = tls;
        ev.data.ptr = tag(c, false);
        epoll_ctl(c->loop->epoll, EPOLL_CTL_MOD, c->record.fd, &ev);
        c->tls_events = tls;
    }
    // The pair end is skipped before `start_proxy` made it and after it left epoll.
    if (c->pair >= 0 && c->pair_events != 0xffffffff && pair != c->pair_events) {
        epoll_event ev{};
        ev.events = pair;
        ev.data.ptr = tag(c, true);
        epoll_ctl(c->loop->epoll, EPOLL_CTL_MOD, c->pair, &ev);
        c->pair_events = pair;
    }
}

void TlsFront::Impl::close_conn(Conn* c)
{
    if (c->session) {
        // Streams first: they point at the connection.
        for (Stream* s : c->streams)
            delete s;
        c->streams.clear();
        nghttp2_session_del(c->session);
    }
    // Proxied connections left Connections in `start_proxy` and are not removed again.
    if (c->counted)
        connections.remove(&c->record);
    // Also frees the BIO given to `SSL_set_bio`; in plain mode `ssl` is null and SSL_free does
    // nothing.
    SSL_free(c->ssl);
    close(c->record.fd);
    if (c->pair >= 0)
        close(c->pair);
    // Erased before deletion, so `run` skips any later event of this round for it.
    c->loop->conns.erase(c);
    delete c;
}

void TlsFront::Impl::accept_all(Loop& loop)
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Any other failure, EAGAIN included, just ends this round of accepts.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting connection would wake the loop at once
                // for ever. Accepting pauses a moment, as the answers in hand free some.
                epoll_ctl(loop.epoll, EPOLL_CTL_DEL, listen_fd, nullptr);
                loop.accept_paused_until_ms = now_ms() + 100;
            }
            return;
        }
        // Connections may refuse the client by its address; the socket is closed at once.
        if (!connections.admit(reinterpret_cast<const sockaddr*>(&address))) {
            close(fd);
            continue;
        }
        // Records go out as they are written: Nagle's wait on top of the peer's delayed
        // acknowledgement would stall each answer's last record.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto* c = new Conn;
        c->loop = &loop;
        c->record.fd = fd;
        // The record's group and deadline are read by Connections, which the record joins below.
        c->record.group = address_group(reinterpret_cast<const sockaddr*>(&address));
        // The handshake and the first request are due within the request deadline.
        c->record.deadline_ms = now_ms() + int64_t(settings.request_deadline_seconds) * 1000;
        c->address = address;
        c->address_length = length;
        if (!settings.plain) {
            c->ssl = SSL_new(ctx);
            // A failure to set up TLS drops only this client.
            BIO* bio = c->ssl ? socket_bio(fd) : nullptr;
            if (!bio) {
                SSL_free(c->ssl);
                close(fd);
                delete c;
                continue;
            }
            SSL_set_bio(c->ssl, bio, bio);
            SSL_set_accept_state(c->ssl);
        }
        connections.add(&c->record);
        c->counted = true;
        loop.conns.insert(c);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = tag(c, false);
        epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev);
        c->tls_events = EPOLLIN;
        // Edge-triggered, because `first_head_in` only peeks: level-triggered epoll would wake for
        // ever on bytes left unread.
        if (settings.plain) {
            // In the clear there is nothing to negotiate: HTTP/1.1 once its first head is in
            // (read on each new arrival of bytes, left in the socket until then).
            c->state = Conn::FirstHead;
            ev.events = EPOLLIN | EPOLLET;
            epoll_ctl(loop.epoll, EPOLL_CTL_MOD, fd, &ev);
            c->tls_events = ev.events;
            // Looked at once right away, in case the head is already in.
            drive(c);
        }
    }
}

// Held streams asked again, answers that stopped moving closed.
void TlsFront::Impl::timers(Loop& loop, int64_t now, int64_t* next)
{
    // Taken and cleared at once, so a `recheck_held` during this pass wakes the loop again.
    const bool recheck = loop.recheck.exchange(false);
    std::vector<Conn*> touched, stalled;
    if (loop.accept_paused_until_ms) {
        if (now >= loop.accept_paused_until_ms) {
            epoll_event ev{};
            // EPOLLEXCLUSIVE again, so a new connection wakes one loop, not all.
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.ptr = &listen_fd;
            epoll_ctl(loop.epoll, EPOLL_CTL_ADD, listen_fd, &ev);
            loop.accept_paused_until_ms = 0;
        } else {
            *next = std::min(*next, loop.accept_paused_until_ms);
        }
    }
    // An answer that has moved no bytes for `idle_seconds` counts as stalled.
    const int64_t stall_ms = int64_t(settings.idle_seconds) * 1000;
    for (Conn* c : loop.conns) {
        // A linger past its end is closed with the stalled ones.
        if (c->linger_until_ms) {
            if (now >= c->linger_until_ms)
                stalled.push_back(c);
            else
                *next = std::min(*next, c->linger_until_ms);
            continue;
        }
        // A proxied answer waiting for the client is judged by `progress_ms` alone.
        if (c->state == Conn::Proxy && !c->to_tls.empty()) {
            // libmicrohttpd's own timeout cannot see a client that stopped reading here.
            if (now - c->progress_ms >= stall_ms)
                stalled.push_back(c);
            else
                *next = std::min(*next, c->progress_ms + stall_ms);
        }
        if (c->state != Conn::H2)
            continue;
        bool answering = false;
        std::vector<Stream*> due;
        for (Stream* s : c->streams) {
            if (s->held) {
                if (now >= s->recheck_ms || stopping || recheck)
                    due.push_back(s);
                else
                    *next = std::min(*next, s->recheck_ms);
            } else if (s->complete) {
                answering = true;
            }
        }
        // Answers are submitted here; the touched connections are driven below to send them.
        for (Stream* s : due)
            answer_stream(s);
        if (!due.empty())
            touched.push_back(c);
        if (answering && now - c->progress_ms >= stall_ms)
            stalled.push_back(c);
        else if (answering)
            *next = std::min(*next, c->progress_ms + stall_ms);
    }
    for (Conn* c : stalled) {
        // A closed connection must not be driven after its deletion.
        if (std::find(touched.begin(), touched.end(), c) != touched.end())
            touched.erase(std::find(touched.begin(), touched.end(), c));
        close_conn(c);
    }
    for (Conn* c : touched)
        drive(c);
}

void TlsFront::Impl::run(Loop& loop)
{
    epoll_event events[64];
    while (!stopping) {
        const int64_t now = now_ms();
        if (now >= loop.timers_due_ms || stopping) {
            // Timers run at least once a second even when nothing is due.
            int64_t next = now + 1000;
            timers(loop, now, &next);
            loop.timers_due_ms = next;
        }
        // The wait is kept within 0 to 1000 ms, so a due timer is never missed by more than a
        // second.
        const int timeout = int(std::clamp<int64_t>(loop.timers_due_ms - now_ms(), 0, 1000));
        const int n = epoll_wait(loop.epoll, events, 64, timeout);
        for (int i = 0; i < n && !stopping; ++i) {
            void* ptr = events[i].data.ptr;
            // The listener and eventfd are tagged with the addresses of their descriptors, which
            // no connection pointer can equal.
            if (ptr == &listen_fd) {
                accept_all(loop);
            } else if (ptr == &loop.wake) {
                uint64_t value;
                // Resets the eventfd's counter so it stops waking the loop.
                [[maybe_unused]] const ssize_t r = read(loop.wake, &value, sizeof value);
                // A recheck makes the timers run on the next turn of the loop.
                if (loop.recheck)
                    loop.timers_due_ms = 0;
            } else {
                auto* c = reinterpret_cast<Conn*>(reinterpret_cast<uintptr_t>(ptr) & ~uintptr_t(1));
                // An earlier event of this round may have closed it.
                if (loop.conns.count(c))
                    drive(c, events[i].events, reinterpret_cast<uintptr_t>(ptr) & 1);
            }
        }
    }
    // On stopping, every connection of this loop is closed from its own thread.
    while (!loop.conns.empty())
        close_conn(*loop.conns.begin());
}

TlsFront::TlsFront(TlsSettings settings, Responder& responder, Connections& connections)
    : impl_(std::make_unique<Impl>(std::move(settings), responder, connections))
{
}

TlsFront::~TlsFront()
{
    // The loops go before the context their SSL objects were made from.
    stop();
    if (impl_->ctx)
        SSL_CTX_free(impl_->ctx);
}

bool TlsFront::load(std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + ssl_error_text();
        return false;
    };
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return fail("cannot set up TLS");
    impl_->ctx = ctx;
    // TLS 1.0 and 1.1 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // HTTP/2 over TLS 1.2 allows only ephemeral key exchange with AEAD ciphers.
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
    // No renegotiation, no compression, and the server's cipher order wins.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, impl_->settings.certificate_file.c_str()) != 1)
        return fail("cannot use the TLS certificate '" + impl_->settings.certificate_file + "'");
    if (SSL_CTX_use_PrivateKey_file(ctx, impl_->settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("cannot use the TLS key '" + impl_->settings.key_file + "'");
    // A key that does not belong to the certificate is caught here, not at the first handshake.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail("the TLS key '" + impl_->settings.key_file + "' does not match the certificate");
    return true;
}

bool TlsFront::start(int listen_fd, unsigned threads, std::string* error)
{
    Impl& f = *impl_;
    f.listen_fd = listen_fd;
    f.stopping = false;
    // One loop per thread, each with its own epoll and eventfd, all watching the same listening
    // socket with EPOLLEXCLUSIVE.
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->front = &f;
        loop->epoll = epoll_create1(EPOLL_CLOEXEC);
        loop->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = &f.listen_fd;
        const bool ok = loop->epoll >= 0 && loop->wake >= 0 && epoll_ctl(loop->epoll, EPOLL_CTL_ADD, listen_fd, &ev) == 0;
        ev.events = EPOLLIN;
        ev.data.ptr = &loop->wake;
        if (!ok || epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) {
            if (error)
                *error = std::string("cannot serve HTTPS: ") + std::strerror(errno);
            if (loop->epoll >= 0)
                close(loop->epoll);
            if (loop->wake >= 0)
                close(loop->wake);
            // `stop` closes the loops made so far, and the listening socket too.
            stop();
            return false;
        }
        f.loops.push_back(std::move(loop));
    }
    for (auto& loop : f.loops) {
        Loop* l = loop.get();
        // Threads start only after every loop is set up, so a failure leaves none running.
        l->thread = std::thread([&f, l] { f.run(*l); });
    }
    return true;
}

void TlsFront::recheck_held()
{
    for (auto& loop : impl_->loops) {
        // Set before the write, so the loop that reads the eventfd finds the flag.
        loop->recheck = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(loop->wake, &one, sizeof one);
    }
}

void TlsFront::stop()
{
    Impl& f = *impl_;
    // Set first, then every loop is woken, so none waits the full second.
    f.stopping = true;
    for (auto& loop : f.loops) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(loop->wake, &one, sizeof one);
    }
    for (auto& loop : f.loops) {
        if (loop->thread.joinable())
            loop->thread.join();
        close(loop->epoll);
        close(loop->wake);
    }
    f.loops.clear();
    // Reset to -1 so that a second `stop`, from the destructor, closes nothing twice.
    if (f.listen_fd >= 0) {
        close(f.listen_fd);
        f.listen_fd = -1;
    }
}

}  // namespace velomar::serve
