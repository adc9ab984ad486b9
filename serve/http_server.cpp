#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http_rules.h"
#include "named_files.h"
#include "static_files.h"
#include "web_page.h"

namespace velomar::serve {

namespace {

// Inactivity while answering, not total time: a long segment to a slow device keeps
// its connection. Also what a kept-alive connection may idle before its next request.
constexpr unsigned kConnectionTimeoutSeconds = 20;
// Per connection, and so also the largest request header taken (browsers send ~1 KiB).
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kMaxConnections = 4096;
// Up to this many per address (a benchmark's 200 clients from one address fit), and
// never more than an equal share among the addresses connected (see admit()).
constexpr unsigned kMaxConnectionsPerAddress = 256;
constexpr unsigned kMaxThreads = 4;
// Playlists are read whole (to hold one back, to compress it); a larger file is sent as is.
constexpr off_t kMaxPlaylistInMemory = 8 << 20;
// How long a playlist without a segment is held back, in target durations, and the
// target duration assumed when the playlist names none.
constexpr double kPlaylistWaitTargets = 1.5;
constexpr double kDefaultTargetSeconds = 10;
// Segments and init segments keep their bytes once whole, but a later job into the same
// folder reuses their names: a day, not forever.
constexpr char kSegmentCacheControl[] = "max-age=86400";

constexpr char kAllowed[] = "GET, HEAD, OPTIONS";

std::string strip_brackets(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Numeric text of an address, IPv6 scope included.
std::string numeric_host(const sockaddr* sa, socklen_t len)
{
    char text[NI_MAXHOST] = {};
    if (getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

std::string endpoint_text(const sockaddr* sa, socklen_t len, uint16_t port)
{
    const std::string host = numeric_host(sa, len);
    return (sa->sa_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool system_has_ipv6()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// `numeric_only` keeps a name from being looked up.
int resolve(const std::string& host, bool numeric_only, AddressList* out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | (numeric_only ? AI_NUMERICHOST : 0);
    return getaddrinfo(host.c_str(), nullptr, &hints, &out->list);
}

bool is_own_address(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        const in_addr& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)  // the whole block is bound to lo
            return true;
    } else if (sa->sa_family == AF_INET6) {
        if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr))
            return true;
    } else {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != sa->sa_family || !(ifa->ifa_flags & IFF_UP))
            continue;
        if (sa->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr ==
                    reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
        } else {
            const auto* own = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            const auto* wanted = reinterpret_cast<const sockaddr_in6*>(sa);
            found = std::memcmp(&own->sin6_addr, &wanted->sin6_addr, sizeof own->sin6_addr) == 0 &&
                    (wanted->sin6_scope_id == 0 || wanted->sin6_scope_id == own->sin6_scope_id);
        }
    }
    freeifaddrs(list);
    return found;
}

std::string all_interfaces()
{
    return system_has_ipv6() ? "::" : "0.0.0.0";
}

// Connections and open files share the descriptor limit: each connection may hold a
// socket and a file at once. The soft limit is raised to what the connections need.
unsigned connection_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kMaxConnections;
    const rlim_t wanted = 2 * rlim_t(kMaxConnections) + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    const rlim_t spare = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 2 : 1;
    return unsigned(std::clamp<rlim_t>(spare, 1, kMaxConnections));
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One per connection, from the library's start notice to its close notice.
struct Connection {
    int fd = -1;
    // When the request in hand must have arrived whole; 0 while it is being answered.
    std::atomic<int64_t> deadline_ms{0};
    std::string group;     // the client address it counts for (see address_group)
    bool evicted = false;  // closed to make room for another address
    // Where the request target's text starts and ends in the library's buffer, and
    // whether it holds a byte it may not (see note_target_end).
    const char* target_start = nullptr;
    const char* target_end = nullptr;
    bool target_bad = false;
};

// The connections of one address group.
struct AddressShare {
    std::vector<Connection*> connections;
    unsigned evicted = 0;  // of them, closed to make room and not yet gone
    unsigned held() const { return unsigned(connections.size()) - evicted; }
};

// A playlist request held back until its playlist lists a segment.
struct Waiter {
    MHD_Connection* connection = nullptr;
    std::string path;  // the playlist's file
    int64_t until_ms = 0;
    bool queued = false;  // in the waiting list, so suspended
};

}  // namespace

struct HttpServer::Impl {
    Options options;
    std::string url_name;  // ROOT's last component
    std::mutex mutex;      // start/stop
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;

    // Connections for the deadline check, and held-back playlist requests.
    std::mutex watch_mutex;
    std::condition_variable watch_wake;
    std::unordered_set<Connection*> connections;
    std::unordered_map<std::string, AddressShare> by_address;
    unsigned evicted = 0;
    unsigned cap = 0;  // connections admitted before one is evicted for a newcomer
    std::vector<Waiter*> waiters;
    bool stopping = false;
    std::thread watcher;

    // What the folder's playlists name: nothing else in it is served.
    std::unique_ptr<NamedFiles> named;

    void watch();
    void resume_all_waiters();
};

namespace {

// Its address marks a request whose head has been seen (after the first call).
int headers_seen;

MHD_Response* text_response(const char* text)
{
    return MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
}

MHD_Result send(MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    if (!response)
        return MHD_NO;  // out of memory: MHD closes the connection
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_text(MHD_Connection* connection, unsigned status, const char* text)
{
    MHD_Response* response = text_response(text);
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    return send(connection, status, response);
}

MHD_Result send_copy(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    }
    return send(connection, status, response);
}

const char* header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

Connection* connection_state(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// Paths arrive undecoded so that split_request_path() can tell "%2f" from "/".
size_t keep_escaped(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

// Called with the raw request target before the library changes it: notes where its
// text starts and ends, and whether it holds a byte no request target may (a control
// or a space: the library would take "GET /a b HTTP/1.1"). The handler compares the
// end with where the HTTP version begins, so that a NUL inside the target (which would
// cut it short) is seen.
void* note_target_end(void*, const char* uri, MHD_Connection* connection)
{
    if (Connection* c = connection_state(connection)) {
        c->target_start = uri;
        c->target_end = uri + std::strlen(uri);
        c->target_bad = false;
        for (const char* p = uri; p < c->target_end; ++p)
            c->target_bad = c->target_bad || static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f;
    }
    return nullptr;
}

struct Field {
    const char* name;
    size_t name_size;
    const char* value;
    size_t value_size;
};

struct Framing {
    int content_lengths = 0;
    std::string content_length;
    bool differing = false;
    int transfer_encodings = 0;
    bool chunked_only = true;
    int hosts = 0;
    // The fields in the order received; more than fit is itself a fault (the head's
    // memory bounds them far lower).
    Field fields[1024];
    size_t field_count = 0;
    bool too_many = false;
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                         size_t value_size)
{
    auto* f = static_cast<Framing*>(cls);
    if (f->field_count == std::size(f->fields)) {
        f->too_many = true;
        return MHD_NO;
    }
    f->fields[f->field_count++] = {key, key_size, value ? value : "", value ? value_size : 0};
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        if (f->content_lengths++ && f->content_length != value)
            f->differing = true;
        f->content_length = value;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++f->transfer_encodings;
        f->chunked_only = f->chunked_only && strcasecmp(value, "chunked") == 0;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++f->hosts;
    }
    return MHD_YES;
}

bool is_token(const char* text, size_t size)
{
    if (size == 0)
        return false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    return true;
}

// The head as the library left it in its buffer: each line's CR LF turned into two
// NULs, each field's colon into one, the value after its leading blanks. So a line
// that is sound ends exactly two NULs before the next one starts; a NUL inside a value
// (which cuts the value short), a bare LF, or a folded line (copied elsewhere) does not.
bool head_is_strict(MHD_Connection* connection, const Connection& c, const char* method, const char* version,
                    const Framing& f)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info || !method || info->header_size < 4)
        return false;
    const char* const end = method + info->header_size;  // past the empty line's CR LF
    // "METHOD SP target SP version": one space each, nothing more.
    if (c.target_start != method + std::strlen(method) + 1 || c.target_bad)
        return false;
    const char* line_end = version + std::strlen(version);
    for (size_t i = 0; i < f.field_count; ++i) {
        const Field& field = f.fields[i];
        if (field.name != line_end + 2 || field.name + field.name_size + 1 > end)
            return false;
        if (!is_token(field.name, field.name_size))
            return false;  // an empty name, a blank before the colon, ...
        for (size_t k = 0; k < field.value_size; ++k) {
            const unsigned char ch = static_cast<unsigned char>(field.value[k]);
            if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
                return false;  // a bare CR among them
        }
        if (field.value < field.name + field.name_size + 1 || field.value + field.value_size > end)
            return false;
        line_end = field.value + field.value_size;
    }
    return line_end + 2 == end - 2 && !line_end[0] && !line_end[1] && !end[-2] && !end[-1];
}

// The framing checks the library leaves to the application: nullopt when sound, else
// the status to answer with (the answer closes the connection).
std::optional<unsigned> framing_fault(MHD_Connection* connection, const char* method, const char* version)
{
    const Connection* c = connection_state(connection);
    if (!version || version[0] == '\0' || !c || c->target_end != version - 1)
        return MHD_HTTP_BAD_REQUEST;
    Framing f;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &count_framing, &f);
    if (f.too_many || !head_is_strict(connection, *c, method, version, f))
        return MHD_HTTP_BAD_REQUEST;
    // HTTP/1.1 names its host once. (The library's own check answers with its status
    // line twice, so it is off and done here.)
    const bool http11 = std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    if (f.differing || (f.content_lengths && f.transfer_encodings) || f.hosts > 1 || (http11 && f.hosts == 0))
        return MHD_HTTP_BAD_REQUEST;
    if (f.transfer_encodings && (f.transfer_encodings > 1 || !f.chunked_only))
        return MHD_HTTP_NOT_IMPLEMENTED;
    // The library reads chunked framing leniently (a bare LF ends a chunk line) and
    // hands over only the bytes, so what it made of them cannot be checked; nothing
    // served takes a body anyway.
    if (f.transfer_encodings)
        return MHD_HTTP_BAD_REQUEST;
    return std::nullopt;
}

MHD_Result answer_preflight(MHD_Connection* connection)
{
    MHD_Response* response = text_response("");
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
    MHD_add_response_header(response, "Access-Control-Allow-Methods", kAllowed);
    const std::optional<std::string> wanted = header_name_list(header(connection, "Access-Control-Request-Headers"));
    if (wanted && !wanted->empty())
        MHD_add_response_header(response, "Access-Control-Allow-Headers", wanted->c_str());
    MHD_add_response_header(response, "Access-Control-Max-Age", "86400");
    return send(connection, MHD_HTTP_NO_CONTENT, response);
}

bool read_whole(int fd, off_t size, std::string* text)
{
    text->resize(size_t(size));
    size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = pread(fd, text->data() + got, text->size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    text->resize(got);
    return true;
}

struct FileAnswer {
    int fd = -1;                  // owned until handed to a response
    struct stat st {};
    std::string type;
    bool playlist = false;
    bool key = false;  // never kept by a cache
    std::optional<std::string> text;  // a playlist read whole
    const std::vector<std::string>* below = nullptr;  // a file of the folder: its components
};

MHD_Result answer_file(HttpServer::Impl& server, MHD_Connection* connection, bool head, FileAnswer& file,
                       const std::string& path, void** request_state);

}  // namespace

void HttpServer::Impl::resume_all_waiters()
{
    for (Waiter* w : waiters) {
        w->queued = false;
        MHD_resume_connection(w->connection);
    }
    waiters.clear();
}

// Closes connections whose request is overdue and lets held-back playlist requests go
// once their playlist lists a segment or their time is up.
void HttpServer::Impl::watch()
{
    std::unique_lock<std::mutex> lock(watch_mutex);
    int64_t next_deadline_check = 0;
    while (!stopping) {
        watch_wake.wait_for(lock, std::chrono::milliseconds(waiters.empty() ? 250 : 50));
        if (stopping)
            break;
        const int64_t now = now_ms();
        for (size_t i = 0; i < waiters.size();) {
            Waiter* w = waiters[i];
            std::string text;
            bool ready = now >= w->until_ms;
            if (!ready) {
                const int fd = open(w->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                struct stat st {};
                if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPlaylistInMemory &&
                    read_whole(fd, st.st_size, &text))
                    ready = lists_segment(text) || has_end_tag(text);
                else
                    ready = true;  // gone: the handler answers 404
                if (fd >= 0)
                    close(fd);
            }
            if (!ready) {
                ++i;
                continue;
            }
            w->queued = false;
            MHD_resume_connection(w->connection);
            waiters[i] = waiters.back();
            waiters.pop_back();
        }
        if (now < next_deadline_check)
            continue;
        next_deadline_check = now + 250;
        for (Connection* c : connections) {
            const int64_t deadline = c->deadline_ms.load(std::memory_order_relaxed);
            // The library sees end of stream and closes; the descriptor stays its own
            // until the close notice, which waits for this lock.
            if (deadline != 0 && now >= deadline)
                shutdown(c->fd, SHUT_RDWR);
        }
    }
}

namespace {

// Fair shares of the connections, decided before the library takes one: each address
// group may hold an equal share of the cap among the groups connected (at most
// kMaxConnectionsPerAddress), so that many addresses each get less; and when the cap is
// reached, a newcomer holding fewer than the group holding the most takes one of that
// group's connections, one waiting for a request first (idle or trickling). So neither
// one address nor a thousand can keep another out.
MHD_Result admit(void* cls, const sockaddr* address, socklen_t)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    const std::string group = address_group(address);
    std::lock_guard<std::mutex> lock(server.watch_mutex);
    const auto own = server.by_address.find(group);
    const unsigned held = own == server.by_address.end() ? 0 : own->second.held();
    const size_t groups = server.by_address.size() + (own == server.by_address.end() ? 1 : 0);
    const unsigned share = unsigned(std::clamp<size_t>(server.cap / groups, 1, kMaxConnectionsPerAddress));
    if (held >= share)
        return MHD_NO;
    if (server.connections.size() - server.evicted < server.cap)
        return MHD_YES;
    AddressShare* heaviest = nullptr;
    for (auto& [other, s] : server.by_address)
        if (other != group && s.held() > held && (!heaviest || s.held() > heaviest->held()))
            heaviest = &s;
    if (!heaviest)
        return MHD_NO;
    Connection* victim = nullptr;
    for (Connection* c : heaviest->connections) {
        if (c->evicted)
            continue;
        const int64_t waiting_until = c->deadline_ms.load(std::memory_order_relaxed);
        const int64_t best = victim ? victim->deadline_ms.load(std::memory_order_relaxed) : 0;
        if (!victim || (waiting_until != 0 && (best == 0 || waiting_until < best)))
            victim = c;
    }
    if (!victim)
        return MHD_NO;
    // The library sees end of stream and closes; the close notice settles the counts.
    victim->evicted = true;
    ++heaviest->evicted;
    ++server.evicted;
    shutdown(victim->fd, SHUT_RDWR);
    return MHD_YES;
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info ? info->connect_fd : -1;
        c->deadline_ms = now_ms() + int64_t(server.options.request_deadline_seconds) * 1000;
        const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        c->group = client && client->client_addr ? address_group(client->client_addr) : std::string();
        *socket_context = c;
        std::lock_guard<std::mutex> lock(server.watch_mutex);
        server.connections.insert(c);
        server.by_address[c->group].connections.push_back(c);
    } else if (auto* c = static_cast<Connection*>(*socket_context)) {
        {
            std::lock_guard<std::mutex> lock(server.watch_mutex);
            server.connections.erase(c);
            const auto it = server.by_address.find(c->group);
            if (it != server.by_address.end()) {
                auto& list = it->second.connections;
                if (const auto at = std::find(list.begin(), list.end(), c); at != list.end())
                    list.erase(at);
                if (c->evicted) {
                    --it->second.evicted;
                    --server.evicted;
                }
                if (list.empty())
                    server.by_address.erase(it);
            }
        }
        delete c;
        *socket_context = nullptr;
    }
}

void on_request_done(void* cls, MHD_Connection* connection, void** request_state, MHD_RequestTerminationCode)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    if (*request_state && *request_state != &headers_seen) {
        // Only a held-back request keeps an object; a finished one is out of the list.
        auto* w = static_cast<Waiter*>(*request_state);
        bool owned = false;
        {
            std::lock_guard<std::mutex> lock(server.watch_mutex);
            owned = !w->queued;
        }
        if (owned)
            delete w;
        *request_state = nullptr;
    }
    // The next request on a kept-alive connection is due within the idle time.
    if (Connection* c = connection_state(connection))
        c->deadline_ms = now_ms() + int64_t(std::max(server.options.request_deadline_seconds,
                                                     kConnectionTimeoutSeconds)) * 1000;
}

MHD_Result send_web_file(HttpServer::Impl& server, MHD_Connection* connection, bool head, const std::string& name,
                         void** request_state)
{
    const std::string dir = server.options.web_dir.empty() ? default_web_dir() : server.options.web_dir;
    FileAnswer file;
    file.fd = open_below(dir, {name}, &file.st);
    if (file.fd < 0)
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    file.type = content_type_for(name);
    return answer_file(server, connection, head, file, {}, request_state);
}

MHD_Result answer_file(HttpServer::Impl& server, MHD_Connection* connection, bool head, FileAnswer& file,
                       const std::string& path, void** request_state)
{
    const struct stat& st = file.st;
    const uint64_t size = uint64_t(st.st_size);

    // A playlist that lists no segment yet is held back until one is listed.
    if (file.playlist && st.st_size <= kMaxPlaylistInMemory) {
        file.text.emplace();
        read_whole(file.fd, st.st_size, &*file.text);
        if (file.below)
            server.named->note_playlist(*file.below, st, *file.text);
        if (!lists_segment(*file.text) && !has_end_tag(*file.text)) {
            auto* w = static_cast<Waiter*>(*request_state == &headers_seen ? nullptr : *request_state);
            const int64_t now = now_ms();
            if (!w) {
                w = new Waiter;
                w->connection = connection;
                w->path = path;
                const double target = target_duration(*file.text);
                w->until_ms = now + int64_t(kPlaylistWaitTargets * (target > 0 ? target : kDefaultTargetSeconds) * 1000);
                *request_state = w;
            }
            close(file.fd);
            std::unique_lock<std::mutex> lock(server.watch_mutex);
            if (now < w->until_ms && !server.stopping) {
                MHD_suspend_connection(connection);
                w->queued = true;
                server.waiters.push_back(w);
                server.watch_wake.notify_one();
                return MHD_YES;
            }
            lock.unlock();
            MHD_Response* response = text_response("503 Service Unavailable: no segment yet\n");
            if (response) {
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
                MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
                MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
            }
            return send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response);
        }
    }

    const char* range_header = head ? nullptr : header(connection, MHD_HTTP_HEADER_RANGE);
    // gzip for a playlist read whole, when taken and no part of it is asked for.
    std::optional<std::string> compressed;
    if (file.text && !range_header && accepts_gzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING)))
        compressed = gzip(*file.text);

    const std::string tags[] = {entity_tag(st), entity_tag(st, "gz")};
    const std::string& tag = compressed ? tags[1] : tags[0];
    const std::string modified = http_date(st.st_mtim.tv_sec);
    // A DASH manifest changes like a playlist (a live one with every segment).
    const bool manifest = file.playlist || file.type == "application/dash+xml";
    const char* cache_control = file.key                                                ? "no-store"
                                : manifest || file.type.rfind("text/html", 0) == 0 ? "no-cache"
                                                                                    : kSegmentCacheControl;
    auto add_common = [&](MHD_Response* response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, modified.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache_control);
        if (file.text)
            MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    };

    if (not_modified(header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH),
                     header(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE), tags, 2, st.st_mtim.tv_sec)) {
        close(file.fd);
        MHD_Response* response = text_response("");
        if (response)
            add_common(response);
        return send(connection, MHD_HTTP_NOT_MODIFIED, response);
    }

    // Range is defined for GET only; If-Range is honoured when it names this version.
    ByteRange range;
    if (range_header) {
        const char* if_range = header(connection, MHD_HTTP_HEADER_IF_RANGE);
        if (!if_range || tag == if_range || modified == if_range)
            range = parse_byte_range(range_header, size);
    }

    unsigned status = MHD_HTTP_OK;
    MHD_Response* response = nullptr;
    std::string content_range;
    const std::string* body = compressed ? &*compressed : file.text ? &*file.text : nullptr;
    if (range.kind == ByteRange::Unsatisfiable) {
        status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
        response = text_response("");
        content_range = "bytes */" + std::to_string(size);
    } else if (range.kind == ByteRange::Part) {
        status = MHD_HTTP_PARTIAL_CONTENT;
        content_range = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                        std::to_string(size);
        if (body) {
            response = MHD_create_response_from_buffer(range.last - range.first + 1,
                                                       const_cast<char*>(body->data() + range.first),
                                                       MHD_RESPMEM_MUST_COPY);
        } else {
            response = MHD_create_response_from_fd_at_offset64(range.last - range.first + 1, file.fd, range.first);
            if (response)
                file.fd = -1;
        }
    } else if (body) {
        response = MHD_create_response_from_buffer(body->size(), const_cast<char*>(body->data()), MHD_RESPMEM_MUST_COPY);
    } else if (size == 0) {
        response = text_response("");
    } else {
        response = MHD_create_response_from_fd64(size, file.fd);
        if (response)
            file.fd = -1;
    }
    if (file.fd >= 0)
        close(file.fd);
    if (!response)
        return MHD_NO;

    add_common(response);
    if (!content_range.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, content_range.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    if (status != MHD_HTTP_RANGE_NOT_SATISFIABLE)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.type.c_str());
    if (compressed)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return send(connection, status, response);
}

// The server's clock for live DASH players (UTCTiming, urn:mpeg:dash:utc:http-iso:2014):
// "2026-12-17T07:42:47.120Z", never cached.
MHD_Result send_time(MHD_Connection* connection)
{
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const time_t seconds = time_t(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    // The text is on this stack: the response keeps a copy.
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(text), text, MHD_RESPMEM_MUST_COPY);
    if (response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    return send(connection, MHD_HTTP_OK, response);
}

MHD_Result handle_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char* version, const char*, size_t* upload_data_size, void** request_state)
{
    auto& server = *static_cast<HttpServer::Impl*>(cls);
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const bool options = std::strcmp(method, MHD_HTTP_METHOD_OPTIONS) == 0;
    const bool held_back = *request_state && *request_state != &headers_seen;
    if (*request_state != &headers_seen && !held_back) {
        // First call, with the head only. Answering now closes the connection after
        // the answer, which is right for every refusal.
        if (const std::optional<unsigned> fault = framing_fault(connection, method, version)) {
            // What follows on the connection cannot be trusted to be a request.
            MHD_Response* response =
                text_response(*fault == MHD_HTTP_BAD_REQUEST ? "400 Bad Request\n" : "501 Not Implemented\n");
            if (response) {
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
            }
            return send(connection, *fault, response);
        }
        *request_state = &headers_seen;
        if (!head && !options && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
            MHD_Response* response = text_response("405 Method Not Allowed\n");
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
            return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
        }
        // The answer waits for the end of the request; a body sent with GET is dropped.
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (Connection* c = connection_state(connection))
        c->deadline_ms = 0;  // the request is in whole

    if (options)
        return answer_preflight(connection);

    const auto components = split_request_path(url);
    if (!components)
        return send_text(connection, MHD_HTTP_BAD_REQUEST, "400 Bad Request\n");

    const auto& parts = *components;
    if (parts.empty() || (parts.size() == 1 && parts[0] == server.url_name)) {
        const std::string page = index_page(server.url_name, playlists_in(server.options.root));
        return send_copy(connection, MHD_HTTP_OK, page, "text/html; charset=utf-8");
    }
    if (parts.size() == 1 && parts[0] == kTimeName && parts[0] != server.url_name)
        return send_time(connection);
    if (parts[0] != server.url_name) {
        if (parts.size() == 1)
            for (int i = 0; i < kWebFileCount; ++i)
                if (parts[0] == kWebFiles[i])
                    return send_web_file(server, connection, head, parts[0], request_state);
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    }

    // Inside the folder: no dot-name anywhere, only the kinds of file a job writes, and
    // a trailing '/' names a directory, which is not listed.
    const std::vector<std::string> below(parts.begin() + 1, parts.end());
    const char* type = served_type(below.back());
    bool dot_name = false;
    for (const std::string& part : below)
        dot_name = dot_name || part[0] == '.';
    if (dot_name || !type || url[std::strlen(url) - 1] == '/')
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    // Every playlist of the folder is served; any other file only when a playlist names
    // it, and a key not at all when the job's keys are served from elsewhere.
    const bool playlist = std::strcmp(type, "application/vnd.apple.mpegurl") == 0;
    const bool manifest = std::strcmp(type, "application/dash+xml") == 0; // a DASH one, --dash
    const bool key_name = std::strcmp(type, content_type_for("k.key")) == 0 && below.back().size() > 4 &&
                          strcasecmp(below.back().c_str() + below.back().size() - 4, ".key") == 0;
    NamedFiles::Naming naming = NamedFiles::Media;
    if (!playlist && !manifest)
        naming = key_name && !server.options.serve_keys ? NamedFiles::None : server.named->naming(below);
    if (naming == NamedFiles::None)
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");

    FileAnswer file;
    file.fd = open_below(server.options.root, below, &file.st);
    if (file.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            return send_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "503 Service Unavailable\n");
        return send_text(connection, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    }
    file.type = type;
    file.playlist = playlist;
    file.key = key_name || naming == NamedFiles::Key;
    file.below = &below;
    std::string path = server.options.root;
    for (const std::string& part : below)
        path += "/" + part;
    return answer_file(server, connection, head, file, path, request_state);
}

}  // namespace

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    // Opened per request: a relative root must not depend on a later working directory.
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(impl_->options.root, ec);
    if (!ec && !impl_->options.root.empty())
        impl_->options.root = root.lexically_normal().string();
    std::filesystem::path folder(impl_->options.root);
    if (!folder.has_filename())
        folder = folder.parent_path();
    impl_->url_name = folder.filename().string();
    impl_->named = std::make_unique<NamedFiles>(impl_->options.root, impl_->url_name, impl_->options.serve_keys,
                                                impl_->options.base_url);
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(std::string* error)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto fail = [&](const std::string& message) {
        if (error)
            *error = message;
        return false;
    };
    if (impl_->daemon)
        return fail("the server is already running");

    const Options& opt = impl_->options;
    if (impl_->url_name.empty() || impl_->url_name == "." || impl_->url_name == "..")
        return fail("cannot serve '" + opt.root + "': the folder served needs a name of its own");
    std::string host = strip_brackets(opt.listen_address);
    const bool any = host.empty();
    if (any)
        host = all_interfaces();
    AddressList addresses;
    if (const int rc = resolve(host, false, &addresses); rc != 0 || !addresses.list)
        return fail("cannot listen on " + opt.listen_address + ":" + std::to_string(opt.port) + ": " + gai_strerror(rc));
    const addrinfo* ai = addresses.list;
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
    const socklen_t address_len = ai->ai_addrlen;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(opt.port);
    else
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(opt.port);
    const std::string where = endpoint_text(sa, address_len, opt.port);

    const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("cannot listen on " + where + ": " + std::strerror(errno));
    const int on = 1;
    const int off = 0;
    // Restarting right after a previous run must not wait out its closed connections.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (sa->sa_family == AF_INET6 && any)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, sa, address_len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int saved = errno;
        close(fd);
        return fail("cannot listen on " + where + ": " + std::strerror(saved));
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    const uint16_t port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    const unsigned limit = connection_limit();
    // Below the library's limit, which it splits among its threads: connections spread
    // unevenly over them, and an evicted one is gone only a moment later.
    impl_->cap = std::max(1u, limit - limit / 4);
    impl_->stopping = false;
    Impl* server = impl_.get();
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &admit, server,
        &handle_request, server, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr, MHD_OPTION_URI_LOG_CALLBACK,
        &note_target_end, nullptr, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, server,
        MHD_OPTION_NOTIFY_COMPLETED, &on_request_done, server, MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_END);
    if (!daemon) {
        const int saved = errno;
        if (fcntl(fd, F_GETFD) != -1)  // left open by the library on some failures
            close(fd);
        return fail("cannot serve on " + where + ": the HTTP server did not start (" + std::strerror(saved) + ")");
    }
    impl_->daemon = daemon;
    impl_->port = port;
    impl_->watcher = std::thread([server] { server->watch(); });
    return true;
}

void HttpServer::stop()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->daemon)
        return;
    {
        // The library must not be stopped with a request held back.
        std::lock_guard<std::mutex> watch_lock(impl_->watch_mutex);
        impl_->stopping = true;
        impl_->resume_all_waiters();
        impl_->watch_wake.notify_one();
    }
    impl_->watcher.join();
    MHD_stop_daemon(impl_->daemon);  // also closes the listening socket
    impl_->daemon = nullptr;
}

std::string HttpServer::folder_path() const
{
    return "/" + url_encode(impl_->url_name) + "/";
}

uint16_t HttpServer::port() const
{
    return impl_->port;
}

std::string address_group(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        return "4" + std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        const char* bytes = reinterpret_cast<const char*>(&a->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            return "4" + std::string(bytes + 12, 4);
        return "6" + std::string(bytes, 8);  // one site's /64: its hosts pick addresses at will
    }
    return "?";
}

std::string default_listen_address(const std::string& playlist_host)
{
    const std::string host = strip_brackets(playlist_host);
    if (host.empty())
        return all_interfaces();
    AddressList numeric;
    if (resolve(host, true, &numeric) == 0 && numeric.list)
        return is_own_address(numeric.list->ai_addr) ? host : all_interfaces();

    AddressList named;
    if (resolve(host, false, &named) != 0 || !named.list)
        return all_interfaces();
    const addrinfo* only = named.list;
    for (const addrinfo* ai = named.list->ai_next; ai; ai = ai->ai_next) {
        const bool same = ai->ai_addrlen == only->ai_addrlen && std::memcmp(ai->ai_addr, only->ai_addr, ai->ai_addrlen) == 0;
        if (!same)
            return all_interfaces();
    }
    return is_own_address(only->ai_addr) ? numeric_host(only->ai_addr, only->ai_addrlen) : all_interfaces();
}

}  // namespace velomar::serve
