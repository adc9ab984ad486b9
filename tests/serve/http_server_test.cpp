// The HTTP server over real sockets on 127.0.0.1: what it serves, what it refuses, and
// that hostile clients do not keep others out.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sys/resource.h>
#include <zlib.h>

#include "http_client.h"
#include "http_rules.h"
#include "http_server.h"
#include "named_files.h"
#include "static_files.h"

namespace fs = std::filesystem;
using namespace velomar::serve;
using namespace velomar::serve::test;
using namespace std::chrono_literals;

namespace {

// Every file that must not be served holds this text, so a reply body that contains it shows a
// leak even when its status looks right.
constexpr char kSecret[] = "OUTSIDE-THE-ROOT-7f3a";

// Parent directories are created first, so a nested name such as "Vidéo Ω 01/clip ü+2.m3u8" needs
// one call. The temporary stream is flushed and closed at the end of the statement, so the file is
// complete before the next request reads it.
void write_file(const fs::path& path, const std::string& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Only the root, listen address and port are set; every other field keeps its default until a test
// overrides it, as with serve_keys or request_deadline_seconds. Port 0 lets the system choose, and
// port() reads the result back.
Options serving(const std::string& root, const std::string& address, uint16_t port)
{
    Options options;
    options.root = root;
    options.listen_address = address;
    options.port = port;
    return options;
}

// Fills the buffer with byte (i * 7 + i / 251) & 0xff, so a reply at the wrong offset shows up as
// wrong bytes. For example, i = 251 gives (1757 + 1) & 0xff = 222. The i / 251 term shifts the
// sequence, so positions 256 apart generally hold different values.
std::string pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

std::string all_interfaces()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return "0.0.0.0";
    close(fd);
    return "::";
}

// base/hls is served at /hls/; base/secret.ts, a sibling folder, links out of the folder
// and one inside it, dot-files and files of kinds a job does not write must not be.
class ServerTest : public ::testing::Test {
protected:
    // Builds one tree and starts one server, both shared by every ServerTest case; static state is
    // used because the fixture itself is created anew for each test. Tests that change files, such
    // as live.m3u8 and live/, restore or remove them so later tests see this same tree.
    static void SetUpTestSuite()
    {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array rather
        // than a string literal.
        char name[] = "/tmp/velomar-serve-XXXXXX";
        base_ = new fs::path(mkdtemp(name));
        const fs::path root = *base_ / "hls";
        write_file(*base_ / "secret.ts", kSecret);
        // The parent holds a playlist of the same name as the served one. A request resolved
        // against the wrong folder would therefore return kSecret instead of "#EXTM3U".
        write_file(*base_ / "video_list.m3u8", kSecret);
        // The sibling folder's name begins with "hls", so a check that compared path strings by
        // prefix would wrongly admit it.
        write_file(*base_ / "hls-sibling" / "secret.ts", kSecret);
        // This playlist names video_list.ts-1.ts, and only that naming makes the segment servable;
        // the key and init file are named from all.m3u8 below.
        write_file(root / "video_list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nvideo_list.ts-1.ts\n");
        // 200 * 1024 = 204800 bytes. HEAD and the range tests expect exactly this size.
        write_file(root / "video_list.ts-1.ts", pattern(200 * 1024));
        write_file(root / "video_list-iframes.m3u8", "#EXTM3U\n#EXT-X-I-FRAMES-ONLY\n");
        write_file(root / "video_list.mpd", "<?xml version=\"1.0\"?>\n<MPD/>\n");
        // 8 << 20 = 8388608 bytes, far more than socket buffers hold, so a client that never reads
        // it leaves the server in the middle of a download.
        write_file(root / "big.ts", pattern(8 << 20));
        write_file(root / "empty.ts", "");
        write_file(root / "init.MP4", "init");
        write_file(root / "Vidéo Ω 01" / "clip ü+2.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n");
        // A folder whose name is literally "%2e%2e". It can only be reached as "%252e%252e", which
        // shows the target is percent-decoded exactly once and the result is taken as a plain
        // name.
        write_file(root / "%2e%2e" / "literal.vtt", "WEBVTT\n");
        write_file(root / ".env", kSecret);
        // A hidden partial segment, in the form a job might use while writing, must stay
        // unreachable even though its final name would end in ".ts".
        write_file(root / ".video_list.ts-2.ts.part", kSecret);
        write_file(root / ".git" / "config.m3u8", kSecret);
        write_file(root / "sub" / ".hidden" / "a.ts", kSecret);
        // Text, HTML and shell files hold kSecret and must 404 by their kind alone, before any
        // question of being named.
        write_file(root / "notes.txt", kSecret);
        write_file(root / "page.html", kSecret);
        write_file(root / "run.sh", kSecret);
        // What the playlists name, some as other folders' players would (an absolute URL
        // of another host name, a path through "..").
        write_file(root / "all.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"init.MP4\"\n"
                   "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/video_list-1.key\"\n#EXTINF:2,\nbig.ts\n"
                   "#EXTINF:2,\nhttp://elsewhere.example:8080/hls/empty.ts?token=1\n"
                   "#EXTINF:2,\nsub/../%252e%252e/literal.vtt\n#EXT-X-ENDLIST\n");
        // The key is reachable only because all.m3u8 names it by a relative URI. It is served with
        // "no-store", as the first test checks.
        write_file(root / "keys" / "video_list-1.key", "0123456789abcdef");
        // Of the kinds a job writes, but named by no playlist of the folder.
        write_file(root / "tls" / "server.key", kSecret);
        // stray.ts and the files in other/ have served kinds, but no playlist resolves to them.
        // names.m3u8 names them only by absolute path, by another host or by a data: URI.
        write_file(root / "stray.ts", kSecret);
        write_file(root / "other" / "x.ts", kSecret);
        write_file(root / "other" / "elsewhere.key", kSecret);
        write_file(root / "other" / "names.m3u8",
                   "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.invalid/k/elsewhere.key\"\n"
                   "#EXTINF:2,\n/other/x.ts\n#EXTINF:2,\nhttp://127.0.0.1/x.ts\n#EXTINF:2,\ndata:,x.ts\n");
        // A directory named like a segment, so a check by extension alone would not turn it away.
        fs::create_directories(root / "empty-dir.ts");
        // The relative and absolute links point out of the folder, dir-link-out points to the
        // parent directory, and link-in points to a real playlist inside. All of them are expected
        // to 404.
        fs::create_symlink("../secret.ts", root / "link-out.ts");
        fs::create_symlink("..", root / "dir-link-out");
        fs::create_symlink(*base_ / "secret.ts", root / "absolute-link-out.ts");
        fs::create_symlink("video_list.m3u8", root / "link-in.m3u8");
        // A named pipe with a segment's name. A server that opened it for reading would block, and
        // the client's read timeout would then give status 0 instead of the expected 404.
        mkfifo((root / "fifo.ts").c_str(), 0600);

        Options options;
        options.root = root.string();
        options.listen_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so parallel runs of the suite do not collide.
        options.port = 0;
        server_ = new HttpServer(options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        // Checks that port() reports the port actually bound, not the 0 that was asked for.
        ASSERT_NE(server_->port(), 0);
    }

    static void TearDownTestSuite()
    {
        // The server is deleted before the tree is removed, so nothing is still being served while
        // its files disappear.
        delete server_;
        server_ = nullptr;
        fs::remove_all(*base_);
        delete base_;
    }

    static uint16_t port() { return server_->port(); }
    static fs::path root() { return *base_ / "hls"; }
    // Reads a whole file as raw bytes. A missing file gives an empty string.
    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Heap pointers created in SetUpTestSuite and freed in TearDownTestSuite.
    static fs::path* base_;
    static HttpServer* server_;
};

fs::path* ServerTest::base_ = nullptr;
HttpServer* ServerTest::server_ = nullptr;

TEST_F(ServerTest, ServesTheFolderAtItsNameWithTypesAndCacheHeaders)
{
    // file is relative to the served folder. The cases include doubled slashes with a query, and
    // an absolute-form target whose host is ignored. They also include percent-encoded UTF-8 and
    // spaces with a literal '+', and the double-encoded "%252e%252e" folder.
    struct Case {
        const char* target;
        const char* file;
        const char* type;
        const char* cache_control;
    } cases[] = {
        {"/hls/video_list.m3u8", "video_list.m3u8", "application/vnd.apple.mpegurl", "no-cache"},
        {"/hls/video_list.ts-1.ts", "video_list.ts-1.ts", "video/mp2t", "max-age=86400"},
        {"/hls/big.ts", "big.ts", "video/mp2t", "max-age=86400"},
        {"/hls/empty.ts", "empty.ts", "video/mp2t", "max-age=86400"},
        {"/hls/init.MP4", "init.MP4", "video/mp4", "max-age=86400"},
        // A live DASH manifest changes with every segment.
        {"/hls/video_list.mpd", "video_list.mpd", "application/dash+xml", "no-cache"},
        {"//hls//video_list.m3u8?_HLS_msn=3", "video_list.m3u8", "application/vnd.apple.mpegurl", "no-cache"},
        {"http://127.0.0.1/hls/video_list.m3u8", "video_list.m3u8", "application/vnd.apple.mpegurl", "no-cache"},
        // Names as a playlist writes them: UTF-8 and spaces percent-encoded, '+' literal.
        {"/hls/Vid%C3%A9o%20%CE%A9%2001/clip%20%C3%BC+2.m3u8", "Vidéo Ω 01/clip ü+2.m3u8",
         "application/vnd.apple.mpegurl", "no-cache"},
        {"/hls/%252e%252e/literal.vtt", "%2e%2e/literal.vtt", "text/vtt; charset=utf-8", "max-age=86400"},
        // A key: never kept by a cache, readable by a player page of another origin.
        {"/hls/keys/video_list-1.key", "keys/video_list-1.key", "application/octet-stream", "no-store"},
    };
    // Each case checks the type, CORS, cache policy, range support and validators. Content-length
    // and body are compared with the file on disk byte for byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = request(port(), "GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("cache-control"), c.cache_control);
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        EXPECT_FALSE(r.header("etag").empty());
        EXPECT_FALSE(r.header("last-modified").empty());
        const std::string want = contents(root() / c.file);
        EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
        // EXPECT_TRUE with a size message is used because EXPECT_EQ would print up to 8 MiB of
        // binary on failure.
        EXPECT_TRUE(r.body == want) << "body of " << r.body.size() << " bytes, file of " << want.size();
    }
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutABody)
{
    // The Range header is sent on purpose, to show HEAD still reports the whole file's length.
    const Reply r = request(port(), "HEAD", "/hls/video_list.ts-1.ts", "Range: bytes=0-9\r\n");
    EXPECT_EQ(r.status, 200);  // Range applies to GET only
    EXPECT_EQ(r.header("content-length"), std::to_string(200 * 1024));
    EXPECT_EQ(r.header("content-type"), "video/mp2t");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.body, "");
    // A missing file gives 404 for HEAD as for GET.
    EXPECT_EQ(request(port(), "HEAD", "/hls/missing.ts").status, 404);
}

TEST_F(ServerTest, AnswersASingleByteRange)
{
    const std::string file = contents(root() / "video_list.ts-1.ts");
    const uint64_t size = file.size();
    // The current tag is taken with HEAD, so one case can send an If-Range that matches.
    const std::string etag = request(port(), "HEAD", "/hls/video_list.ts-1.ts").header("etag");
    // first and last are inclusive offsets. With size 204800: "-188" gives 204612–204799,
    // "5000-99999999999" is clamped to 5000–204799, and "204800-" is past the end, giving 416.
    struct Case {
        std::string headers;
        int status;
        uint64_t first, last;  // for 206
    } cases[] = {
        {"Range: bytes=0-99\r\n", 206, 0, 99},
        {"Range: bytes=1000-\r\n", 206, 1000, size - 1},
        {"Range: bytes=-188\r\n", 206, size - 188, size - 1},
        {"Range: bytes=5000-99999999999\r\n", 206, 5000, size - 1},
        {"Range: bytes=" + std::to_string(size - 1) + "-" + std::to_string(size - 1) + "\r\n", 206, size - 1, size - 1},
        {"Range: bytes=" + std::to_string(size) + "-\r\n", 416, 0, 0},
        {"Range: bytes=-0\r\n", 416, 0, 0},
        {"Range: bytes=0-99\r\nIf-Range: " + etag + "\r\n", 206, 0, 99},
        // Served whole: several ranges, bad syntax, and an If-Range of another version.
        {"Range: bytes=0-1,4-5\r\n", 200, 0, 0},
        {"Range: bytes=9-3\r\n", 200, 0, 0},
        {"Range: lines=0-3\r\n", 200, 0, 0},
        {"Range: bytes=0-99\r\nIf-Range: \"abc\"\r\n", 200, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const Reply r = request(port(), "GET", "/hls/video_list.ts-1.ts", c.headers);
        // ASSERT stops the case before the body checks when the status already differs.
        ASSERT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        if (c.status == 206) {
            EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                                     "/" + std::to_string(size));
            EXPECT_EQ(r.header("content-type"), "video/mp2t");
            // The expected body is substr(first, last - first + 1); for example, 0–99 is 100
            // bytes.
            EXPECT_TRUE(r.body == file.substr(c.first, c.last - c.first + 1)) << "wrong bytes";
        } else if (c.status == 416) {
            EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size));
        } else {
            EXPECT_EQ(r.header("content-range"), "");
            EXPECT_TRUE(r.body == file) << "not the whole file";
        }
    }
}

TEST_F(ServerTest, RefusesMethodsThatWriteAndAnswersThePreflight)
{
    const fs::path target = root() / "video_list.m3u8";
    const std::string before = contents(target);
    // The list mixes standard writing methods with the unknown "BREW". Each carries a nine-byte
    // body "overwrite" framed by Content-Length, so the server must read or drop it and still
    // answer 405.
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "TRACE", "PROPFIND", "MKCOL", "BREW"}) {
        SCOPED_TRACE(method);
        const Reply r = request(port(), method, "/hls/video_list.m3u8",
                                "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\noverwrite");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("allow"), "GET, HEAD, OPTIONS");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    // PUT to a name that does not exist must not create it either.
    EXPECT_EQ(request(port(), "PUT", "/hls/new-file.ts", "Content-Length: 2\r\n\r\nhi").status, 405);
    // The playlist's bytes are unchanged after all the refused writes.
    EXPECT_EQ(contents(target), before);
    EXPECT_FALSE(fs::exists(root() / "new-file.ts"));

    // A player page of another origin that adds a header asks first.
    const Reply preflight = request(port(), "OPTIONS", "/hls/video_list.m3u8",
                                    "Origin: http://player.example\r\nAccess-Control-Request-Method: GET\r\n"
                                    "Access-Control-Request-Headers: x-playback-session-id, range\r\n");
    // 204 means an empty body; the allowed methods and headers are in the fields.
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
    // The requested header list comes back exactly as sent, including its ", " separator.
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "x-playback-session-id, range");
    EXPECT_EQ(preflight.body, "");
    // Only header names are echoed back.
    EXPECT_EQ(request(port(), "OPTIONS", "/hls/video_list.m3u8",
                      "Access-Control-Request-Headers: a\tb, c:d\r\n").header("access-control-allow-headers"),
              "");
}

// Only the folder, only the kinds of file a job writes, no dot-names, whatever the
// spelling; links are never followed, also one that stays inside; no special files.
TEST_F(ServerTest, ReachesOnlyTheJobsFilesInsideTheFolder)
{
    // 400 is expected for dot segments in any spelling, encoded slashes or backslashes, NUL, bad
    // escapes and targets not in origin or absolute form. 404 is expected for well-formed names
    // that are hidden, of the wrong kind, links, special files, directories, missing or unnamed by
    // a playlist.
    struct Case {
        std::string request_line_target;
        int status;
    } cases[] = {
        // The parent, a sibling and the parent's own playlist.
        {"/secret.ts", 404},
        {"/video_list.m3u8", 404},
        {"/hls-sibling/secret.ts", 404},
        {"/hls/../secret.ts", 400},
        {"/hls/../hls-sibling/secret.ts", 400},
        {"/hls/%2e%2e/secret.ts", 400},
        {"/hls/.%2e/secret.ts", 400},
        {"/hls/..%2fsecret.ts", 400},
        {"/hls%2f..%2fsecret.ts", 400},
        {"/hls/..%5csecret.ts", 400},
        {"/hls/..\\secret.ts", 400},
        {"/hls/./video_list.m3u8", 400},
        {"/hls/%c0%ae%c0%ae/secret.ts", 404},  // overlong UTF-8 dots are just a strange name
        {"/hls/secret.ts%00.ts", 400},
        {"/hls/%", 400},
        {"/hls/%zz.ts", 400},
        {"hls/video_list.m3u8", 400},
        {"*", 400},
        {"http://127.0.0.1/hls/../secret.ts", 400},
        {"/" + (*base_ / "secret.ts").string(), 404},
        // Dot-files and dot-folders: a segment still being written among them.
        {"/hls/.env", 404},
        {"/hls/.video_list.ts-2.ts.part", 404},
        {"/hls/.git/config.m3u8", 404},
        {"/hls/sub/.hidden/a.ts", 404},
        {"/hls/%2eenv", 404},
        // Kinds a job does not write.
        {"/hls/notes.txt", 404},
        {"/hls/page.html", 404},
        {"/hls/run.sh", 404},
        // Links, special files, directories.
        {"/hls/link-out.ts", 404},
        {"/hls/absolute-link-out.ts", 404},
        {"/hls/dir-link-out/secret.ts", 404},
        {"/hls/link-in.m3u8", 404},
        {"/hls/fifo.ts", 404},
        {"/hls/empty-dir.ts", 404},
        {"/hls/empty-dir.ts/", 404},
        {"/hls/video_list.m3u8/", 404},
        {"/hls/missing.ts", 404},
        // Of a served kind, but no playlist of the folder names them.
        {"/hls/tls/server.key", 404},
        {"/hls/stray.ts", 404},
        {"/hls/other/x.ts", 404},
        {"/hls/other/elsewhere.key", 404},
    };
    // Both methods are tried, because a server could check access on one path and not the other.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line_target);
        for (const char* method : {"GET", "HEAD"}) {
            const Reply r = request(port(), method, c.request_line_target);
            EXPECT_EQ(r.status, c.status) << method;
            // kSecret in the body means a refused file's bytes were sent anyway, whatever the
            // status.
            EXPECT_EQ(r.body.find(kSecret), std::string::npos) << "bytes that are not to be served";
        }
    }
}

// std::string(1, '\0') is needed because joining through a char literal would stop at the NUL.
std::string with_nul(const std::string& before, const std::string& after)
{
    return before + std::string(1, '\0') + after;
}

// What the library would take leniently: each must be refused, never answered with a file.
TEST_F(ServerTest, RefusesAmbiguousFraming)
{
    const std::string get = "GET /hls/video_list.m3u8 HTTP/1.1\r\n";
    // raw_request sends the bytes verbatim, so fields that a normal client would never produce can
    // be sent.
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"NUL in the target", with_nul("GET /hls/video_list.m3u8", ".ts HTTP/1.1\r\nHost: x\r\n\r\n"), 400},
        {"NUL before a query", with_nul("GET /hls/video_list.m3u8", "?a HTTP/1.1\r\nHost: x\r\n\r\n"), 400},
        {"HTTP/1.1 without Host", get + "\r\n", 400},
        {"two Host fields", get + "Host: x\r\nHost: y\r\n\r\n", 400},
        {"two Content-Length values", get + "Host: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"Content-Length and Transfer-Encoding", get + "Host: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab",
         400},
        {"unknown Transfer-Encoding", get + "Host: x\r\nTransfer-Encoding: gzip\r\n\r\nab", 501},
        {"Transfer-Encoding list", get + "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 501},
    };
    // Beyond the status, the playlist text must not appear, which shows no file was sent before or
    // after the refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = raw_request(port(), c.bytes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.find("#EXTM3U"), std::string::npos);
    }
    // The same request with one Content-Length twice is sound.
    EXPECT_EQ(raw_request(port(), get + "Host: x\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab")
                  .status,
              200);
}

// What RFC 9112 and RFC 9110 call invalid in a request head, or that a proxy in front
// may read otherwise: each gets exactly one 400 and the connection closes, so that no
// second request is ever read out of the first one's bytes.
TEST_F(ServerTest, RefusesEveryMalformedHeadWithOneAnswer)
{
    // This head is valid apart from the flaw that each case adds.
    const std::string get = "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n";
    // A complete second request is placed where a body would go. If the server misread the
    // framing, it would answer this too, and "HTTP/1." would appear in the first reply's body.
    const std::string smuggled = "GET /hls/video_list.ts-1.ts HTTP/1.1\r\nHost: x\r\n\r\n";
    // Its byte count, so a server that accepted the misspelled Content-Length would take exactly
    // the smuggled bytes as a body.
    const std::string length = std::to_string(smuggled.size());
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"blank before the colon", get + "Content-Length : " + length + "\r\n\r\n" + smuggled},
        {"tab before the colon", get + "Content-Length\t: " + length + "\r\n\r\n" + smuggled},
        {"empty field name", get + ": x\r\nContent-Length: " + length + "\r\n\r\n" + smuggled},
        {"NUL in a value", get + with_nul("X-A: a", "b\r\n\r\n")},
        {"NUL ending a value", get + with_nul("X-A: ab", "\r\n\r\n")},
        {"bare CR in a value", get + "X-A: a\rb\r\n\r\n"},
        {"control in a value", get + "X-A: a\x01b\r\n\r\n"},
        {"folded line", get + "X-A: a\r\n b\r\n\r\n"},
        {"bare LF ending a field", get + "X-A: a\nX-B: b\r\n\r\n"},
        {"bare LF ending the head", "GET /hls/video_list.m3u8 HTTP/1.1\nHost: x\n\n"},
        {"bare LF in a chunk line", get + "Transfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n" + smuggled},
        {"chunked body", get + "Transfer-Encoding: chunked\r\n\r\n" + std::to_string(smuggled.size()) + "\r\n" +
                             smuggled + "\r\n0\r\n\r\n"},
        {"space inside the target", "GET /hls/video list.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"two spaces after the method", "GET  /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"HTTP/1.1 without Host", "GET /hls/video_list.m3u8 HTTP/1.1\r\n\r\n" + smuggled},
    };
    // Each case needs exactly one 400 followed by a close, so nothing from the smuggled request
    // reaches the client.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = raw_request(port(), c.bytes);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.find("HTTP/1."), std::string::npos) << "a second answer: " << r.body;
        EXPECT_EQ(r.body.find("#EXTM3U"), std::string::npos);
        // A file answer, such as the 204800-byte segment of the smuggled request, would far exceed
        // 1000 bytes.
        EXPECT_LT(r.body.size(), 1000u) << "a file in the answer";
    }
    // A sound head near the size limit is not taken for a malformed one.
    std::string fields;
    // Forty fields of about 220 bytes each, with a tab after the colon and a space before CRLF.
    // That whitespace around a value is allowed and must not be mistaken for the malformed cases
    // above.
    for (int i = 0; i < 40; ++i)
        fields += "X-Field-" + std::to_string(i) + ":\tvalue " + std::string(200, 'a' + i % 26) + " \r\n";
    EXPECT_EQ(raw_request(port(), get + fields + "Connection: close\r\n\r\n").status, 200);
    // HTTP/1.0 needs no Host field, and such a connection closes after the answer.
    EXPECT_EQ(raw_request(port(), "GET /hls/video_list.m3u8 HTTP/1.0\r\n\r\n").status, 200);
}

// windowBits 15 + 16 makes zlib expect a gzip wrapper. A single inflate with Z_FINISH into a 1 MiB
// buffer must reach Z_STREAM_END. Anything else returns "(not gzip)", which never equals the
// playlist.
std::string gunzip(const std::string& data)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : "(not gzip)";
}

TEST_F(ServerTest, ValidatorsGiveNotModifiedAndPlaylistsComeCompressed)
{
    const std::string playlist = contents(root() / "video_list.m3u8");
    const Reply plain = request(port(), "GET", "/hls/video_list.m3u8");
    // br is offered first, but the reply must come in gzip; the server's choice is checked, not
    // the client's order.
    const Reply zipped = request(port(), "GET", "/hls/video_list.m3u8", "Accept-Encoding: br, gzip;q=0.8\r\n");
    EXPECT_EQ(plain.header("content-encoding"), "");
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_EQ(zipped.header("vary"), "Accept-Encoding");
    EXPECT_EQ(gunzip(zipped.body), playlist);
    // The compressed and plain forms carry different tags, so a cache cannot swap one for the
    // other.
    EXPECT_NE(zipped.header("etag"), plain.header("etag"));
    // q=0 refuses gzip, so the playlist comes uncompressed.
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8", "Accept-Encoding: gzip;q=0\r\n").header("content-encoding"), "");
    // Segments are not compressed even when gzip is offered.
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.ts-1.ts", "Accept-Encoding: gzip\r\n").header("content-encoding"), "");

    const Reply segment = request(port(), "GET", "/hls/video_list.ts-1.ts");
    // The cases cover If-None-Match with the exact tag, with a weak form in a list, and with "*".
    // They also cover If-Modified-Since with the served date, the epoch, an unparsable date and a
    // future date. Another pair has If-None-Match overriding a matching date, and a final one
    // shows each playlist encoding matching its own tag.
    struct Case {
        std::string target, headers;
        int status;
    } cases[] = {
        {"/hls/video_list.ts-1.ts", "If-None-Match: " + segment.header("etag") + "\r\n", 304},
        {"/hls/video_list.ts-1.ts", "If-None-Match: \"other\", W/" + segment.header("etag") + "\r\n", 304},
        {"/hls/video_list.ts-1.ts", "If-None-Match: *\r\n", 304},
        {"/hls/video_list.ts-1.ts", "If-None-Match: \"other\"\r\n", 200},
        {"/hls/video_list.ts-1.ts", "If-Modified-Since: " + segment.header("last-modified") + "\r\n", 304},
        {"/hls/video_list.ts-1.ts", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
        {"/hls/video_list.ts-1.ts", "If-Modified-Since: yesterday\r\n", 200},
        // A date past the server's clock is no date: the whole file.
        {"/hls/video_list.ts-1.ts", "If-Modified-Since: " + http_date(time(nullptr) + 86400) + "\r\n", 200},
        // If-None-Match decides alone.
        {"/hls/video_list.ts-1.ts",
         "If-None-Match: \"other\"\r\nIf-Modified-Since: " + segment.header("last-modified") + "\r\n", 200},
        {"/hls/video_list.m3u8", "If-None-Match: " + plain.header("etag") + "\r\n", 304},
        {"/hls/video_list.m3u8", "Accept-Encoding: gzip\r\nIf-None-Match: " + zipped.header("etag") + "\r\n", 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const Reply r = request(port(), "GET", c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        // A 304 still carries the tag, cache policy and CORS field, so a cross-origin player can
        // reuse its copy.
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.header("etag").empty());
            EXPECT_FALSE(r.header("cache-control").empty());
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        }
    }
    // A new version of the playlist has a new tag.
    write_file(root() / "video_list.m3u8.tmp", playlist + "#EXTINF:2,\nvideo_list.ts-2.ts\n");
    fs::rename(root() / "video_list.m3u8.tmp", root() / "video_list.m3u8");
    // The new contents must yield a new tag, so the old tag no longer matches and the full
    // playlist returns.
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8", "If-None-Match: " + plain.header("etag") + "\r\n").status, 200);
    // The original playlist is put back for the tests that follow.
    write_file(root() / "video_list.m3u8.tmp", playlist);
    fs::rename(root() / "video_list.m3u8.tmp", root() / "video_list.m3u8");
}

// A playlist that lists no segment yet is held back, others meanwhile served, until a
// segment is listed or 1.5 target durations have passed.
TEST_F(ServerTest, HoldsBackAPlaylistWithoutASegment)
{
    const fs::path playlist = root() / "live.m3u8";
    // Target duration 2 and no EXTINF, so the hold lasts up to 1.5 × 2 = 3 seconds.
    const std::string empty = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n";
    write_file(playlist, empty);
    const auto started = std::chrono::steady_clock::now();
    // The request runs on another thread while this one changes the file. held.get() below joins
    // it.
    auto held = std::async(std::launch::async, [&] { return request(port(), "GET", "/hls/live.m3u8"); });
    std::this_thread::sleep_for(500ms);
    // Still pending after 500 ms means the server is holding it back.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "answered without a segment";
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8").status, 200);  // not blocked
    // Written aside and renamed, as a job does, so the held request sees the new file with a
    // segment in one step.
    write_file(root() / "live.m3u8.tmp", empty + "#EXTINF:2,\nlive.ts-1.ts\n");
    fs::rename(root() / "live.m3u8.tmp", playlist);
    const Reply r = held.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("live.ts-1.ts"), std::string::npos);
    // Under 1500 ms shows the answer followed the change, not the 3-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    // Never filled: 503 after 1.5 × 2 s, not a playlist without a segment.
    write_file(playlist, empty);
    const auto again = std::chrono::steady_clock::now();
    const Reply late = request(port(), "GET", "/hls/live.m3u8");
    const auto waited = std::chrono::steady_clock::now() - again;
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.header("retry-after"), "1");
    EXPECT_EQ(late.body.find("#EXTM3U"), std::string::npos);
    // Between 2.9 and 4.5 seconds brackets the 3-second limit, with room for scheduling.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4500ms);
    // An ended playlist is what it is.
    write_file(playlist, empty + "#EXT-X-ENDLIST\n");
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").status, 200);
    // Removed so that later tests find no live.m3u8.
    fs::remove(playlist);
}

TEST_F(ServerTest, PagesListThePlaylistsAndShipThePlayer)
{
    // The site root, the folder and the folder without its slash all give the same listing.
    for (const char* target : {"/", "/hls/", "/hls"}) {
        SCOPED_TRACE(target);
        const Reply page = request(port(), "GET", target);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        // The player link carries the playlist path percent-encoded: "/hls/video_list.m3u8"
        // becomes "%2Fhls%2Fvideo_list.m3u8".
        EXPECT_NE(page.body.find("href=\"/player.html?src=%2Fhls%2Fvideo_list.m3u8\""), std::string::npos) << page.body;
        EXPECT_NE(page.body.find("href=\"/player.html?src=%2Fhls%2Fvideo_list.mpd\""), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find(".git"), std::string::npos);
        EXPECT_EQ(page.body.find("iframes"), std::string::npos) << "I-frame playlists are for trick play";
        // The listing names no URL with a scheme, so the page loads nothing from elsewhere.
        EXPECT_EQ(page.body.find("http"), std::string::npos) << "nothing from another host";
    }
    const Reply player = request(port(), "GET", "/player.html");
    EXPECT_EQ(player.status, 200);
    EXPECT_NE(player.body.find("src=\"/hls.min.js\""), std::string::npos);
    const Reply script = request(port(), "GET", "/hls.min.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
    // More than 100000 bytes, so the full script is served and not a placeholder.
    EXPECT_GT(script.body.size(), 100000u);
    EXPECT_NE(request(port(), "GET", "/hls.js-LICENSE.txt").body.find("Apache"), std::string::npos);
    // Only the listed files are served outside the folder, and source files are not among them.
    EXPECT_EQ(request(port(), "GET", "/web.cpp").status, 404);
    // DASH manifests play with Shaka Player, shipped the same way.
    EXPECT_NE(player.body.find("'/shaka-player.compiled.js'"), std::string::npos);
    EXPECT_GT(request(port(), "GET", "/shaka-player.compiled.js").body.size(), 100000u);
    EXPECT_NE(request(port(), "GET", "/shaka-player-LICENSE.txt").body.find("Apache"), std::string::npos);
}

// Live DASH players ask the time here (UTCTiming, http-iso): an ISO date in UTC, near
// this machine's clock, never cached.
TEST_F(ServerTest, AnswersTheTimeForDashPlayers)
{
    const auto before = std::chrono::system_clock::now();
    const Reply r = request(port(), "GET", "/velomar-time");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    // Milliseconds and a trailing Z are both required.
    ASSERT_TRUE(std::regex_match(r.body, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << r.body;
    std::tm tm{};
    // strptime stops at the seconds and the fraction is ignored. timegm reads the fields as UTC,
    // matching the Z.
    strptime(r.body.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const auto served = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_LT(std::chrono::abs(served - before), std::chrono::seconds(5));
    // The time is only at the site root, not inside the folder.
    EXPECT_EQ(request(port(), "GET", "/hls/velomar-time").status, 404);
}

TEST_F(ServerTest, OpensTheFileAnewForEachRequest)
{
    // How the playlist is updated during a job: written aside, renamed over.
    const fs::path playlist = root() / "live.m3u8";
    write_file(playlist, "#EXTM3U\n#EXTINF:2,\nfirst.ts\n");
    // One connection stays open across the rename to show a kept-alive connection does not keep
    // the old file.
    const int keep = connect_local(port());  // keep-alive connection across the change
    ASSERT_GE(keep, 0);
    const std::string get = "GET /hls/live.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n";
    // Without "Connection: close", the server answers and keeps the connection open for the second
    // request below.
    ASSERT_TRUE(send_all(keep, get));
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").body, "#EXTM3U\n#EXTINF:2,\nfirst.ts\n");

    write_file(root() / "live.m3u8.tmp", "#EXTM3U\n#EXTINF:2,\nsecond-longer.ts\n");
    fs::rename(root() / "live.m3u8.tmp", playlist);
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").body, "#EXTM3U\n#EXTINF:2,\nsecond-longer.ts\n");
    // The second request on the same connection asks to close. read_reply then reads until the
    // close, so the bytes it gets include the second answer.
    ASSERT_TRUE(send_all(keep, "GET /hls/live.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const Reply both = read_reply(keep);
    close(keep);
    // The newer name must appear, which fails if the server reused the file it opened for the
    // first request.
    EXPECT_NE(both.body.find("second-longer.ts"), std::string::npos) << both.body;

    fs::remove(playlist);
    // Once the file is gone, the name gives 404.
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").status, 404);
}

// Playlists change while a job runs: what a new one names is served at once, and a
// segment a playlist no longer lists stays for players of the older playlist.
TEST_F(ServerTest, ServesWhatThePlaylistsNameAsTheyChange)
{
    write_file(root() / "live" / "seg-1.ts", "one");
    write_file(root() / "live" / "seg-2.ts", "two");
    // The segment exists but no playlist names it yet.
    EXPECT_EQ(request(port(), "GET", "/hls/live/seg-1.ts").status, 404);
    write_file(root() / "live" / "v.m3u8.tmp", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg-1.ts\n");
    fs::rename(root() / "live" / "v.m3u8.tmp", root() / "live" / "v.m3u8");
    // The new playlist has never been requested, yet what it names is servable at once.
    EXPECT_EQ(request(port(), "GET", "/hls/live/seg-1.ts").body, "one") << "a new playlist, never served yet";
    EXPECT_EQ(request(port(), "GET", "/hls/live/seg-2.ts").status, 404);
    // Slid on: seg-1 is no longer listed, seg-2 is.
    write_file(root() / "live" / "v.m3u8.tmp", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg-2.ts\n");
    fs::rename(root() / "live" / "v.m3u8.tmp", root() / "live" / "v.m3u8");
    // The changed playlist is fetched, as a player would, before its segments.
    EXPECT_EQ(request(port(), "GET", "/hls/live/v.m3u8").status, 200);
    EXPECT_EQ(request(port(), "GET", "/hls/live/seg-2.ts").body, "two");
    // seg-1 is no longer listed, but it is still served for players holding the older playlist.
    EXPECT_EQ(request(port(), "GET", "/hls/live/seg-1.ts").body, "one") << "gone before its grace";
    // A file that takes the name of a key the playlists name elsewhere is still not one of ours.
    fs::remove_all(root() / "live");
    // With the folder gone, a name once listed gives 404.
    EXPECT_EQ(request(port(), "GET", "/hls/live/seg-2.ts").status, 404);
}

// With the keys served from elsewhere (--key-url), a key file is never served, even
// one a playlist names as a relative URI; the rest is.
TEST(ServeKeys, KeysServedElsewhereAreNeverServedHere)
{
    char name[] = "/tmp/velomar-serve-XXXXXX";
    const fs::path base = mkdtemp(name);
    // The first key is named by a relative URI inside the folder, the second by an absolute URL of
    // another host, so only the first can resolve here.
    write_file(base / "hls" / "video_list.m3u8",
               "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"video_list-1.key\"\n#EXT-X-KEY:METHOD=AES-128,"
               "URI=\"https://keys.example.invalid/k/video_list-2.key\"\n#EXTINF:2,\nv-1.ts\n#EXT-X-ENDLIST\n");
    write_file(base / "hls" / "video_list-1.key", "0123456789abcdef");
    write_file(base / "hls" / "video_list-2.key", "0123456789abcdef");
    write_file(base / "hls" / "v-1.ts", "segment");
    // A fresh server is started for each setting and destroyed at the end of the iteration.
    for (const bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "keys served" : "keys elsewhere");
        Options options = serving((base / "hls").string(), "127.0.0.1", 0);
        options.serve_keys = keys;
        HttpServer server(options);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        const Reply key = request(server.port(), "GET", "/hls/video_list-1.key");
        EXPECT_EQ(key.status, keys ? 200 : 404);
        // The key's bytes appear in the body exactly when keys are served.
        EXPECT_EQ(key.body.find("0123456789abcdef") != std::string::npos, keys);
        if (keys)
            EXPECT_EQ(key.header("cache-control"), "no-store");
        EXPECT_EQ(request(server.port(), "HEAD", "/hls/video_list-1.key").status, keys ? 200 : 404);
        // The key named only on another host stays 404 either way.
        EXPECT_EQ(request(server.port(), "GET", "/hls/video_list-2.key").status, 404);
        // Segments are served in both settings.
        EXPECT_EQ(request(server.port(), "GET", "/hls/v-1.ts").status, 200);
    }
    fs::remove_all(base);
}

TEST(NamedFiles, ResolvesWhatAPlaylistNames)
{
    const std::string text =
        "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"../k/a.key\",IV=0x1\n"
        "#EXTINF:2,\r\n  seg%201.ts\r\n#EXTINF:2,\nhttp://h:1/hls/v/seg-2.ts#t\n#EXTINF:2,\n//h/hls/seg-3.ts\n"
        "#EXTINF:2,\n/hls/./v/../v/seg-4.ts?x=1\n#EXTINF:2,\n../../../hls/seg-5.ts\n"
        // Nothing of the folder: another path, another scheme, a bad escape, an encoded
        // slash or dot segment.
        "#EXTINF:2,\n/other/seg.ts\n#EXTINF:2,\ndata:,seg.ts\n#EXTINF:2,\nseg%zz.ts\n#EXTINF:2,\nseg%2f6.ts\n"
        "#EXTINF:2,\n%2e%2e/seg.ts\n";
    using N = NamedFiles;
    // Results follow the order of appearance, and each is a path relative to the served folder
    // with its kind.
    const std::vector<std::pair<std::string, N::Naming>> want = {
        {"v/init.mp4", N::Media}, {"k/a.key", N::Key},  {"v/seg 1.ts", N::Media}, {"v/seg-2.ts", N::Media},
        {"seg-3.ts", N::Media},   {"v/seg-4.ts", N::Media}, {"seg-5.ts", N::Media},
    };
    // The fourth argument decides whether key URIs count. Here it is true, so k/a.key is included.
    EXPECT_EQ(N::names_in("hls", {"v", "p.m3u8"}, text, true), want);
    auto without_keys = want;
    // Index 1 is k/a.key, the only key in the list, which is dropped when keys are not counted.
    without_keys.erase(without_keys.begin() + 1);
    EXPECT_EQ(N::names_in("hls", {"v", "p.m3u8"}, text, false), without_keys);
    // Behind a proxy that serves the folder at another path (--base-url).
    const std::vector<std::pair<std::string, N::Naming>> proxied = {{"v/seg-1.ts", N::Media}};
    EXPECT_EQ(N::names_in("hls", {"v", "p.m3u8"}, "#EXTINF:2,\nhttps://cdn.example/live/v/seg-1.ts\n", true,
                          "https://cdn.example/live/"),
              proxied);
}

// A DASH manifest names whole files (a subtitle track) by BaseURL; its segment
// templates name the files the HLS playlists name.
TEST(NamedFiles, ResolvesTheBaseUrlsOfADashManifest)
{
    // The BaseURL "a&amp;b.vtt" is XML-decoded to "a&b.vtt". "/other/x.vtt" lies outside hls and
    // is not kept.
    const std::string text = "<?xml version=\"1.0\"?>\n<MPD type=\"static\">\n  <Period id=\"1\">\n"
                             "    <AdaptationSet id=\"4\" mimeType=\"text/vtt\">\n      <BaseURL>c.sub1.vtt</BaseURL>\n"
                             "    </AdaptationSet>\n    <AdaptationSet id=\"5\" mimeType=\"text/vtt\">\n"
                             "      <BaseURL>a&amp;b.vtt</BaseURL>\n      <BaseURL>/other/x.vtt</BaseURL>\n"
                             "    </AdaptationSet>\n  </Period>\n</MPD>\n";
    using N = NamedFiles;
    const std::vector<std::pair<std::string, N::Naming>> want = {{"v/c.sub1.vtt", N::Media}, {"v/a&b.vtt", N::Media}};
    EXPECT_EQ(N::names_in("hls", {"v", "c.mpd"}, text, true), want);
}

TEST_F(ServerTest, StalledClientsDoNotBlockOthers)
{
    // Half a request line, a header without its end, a body that never comes, and a
    // download that is never read.
    std::vector<int> stalled;
    // Four kinds of stall: an unfinished request line, an unfinished head, a body cut short, and a
    // download left unread.
    const std::string partial[] = {
        "GET /hls/video_list.m3u8 HT",
        "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nX-Slow: a",
        "POST /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc",
        "GET /hls/big.ts HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    // Ten rounds give 40 stalled connections held open at once.
    for (int round = 0; round < 10; ++round)
        for (const std::string& p : partial) {
            const int fd = connect_local(port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, p));
            stalled.push_back(fd);
        }
    const auto started = std::chrono::steady_clock::now();
    // Five full 204800-byte downloads must finish in 4 seconds despite the 40 stalled connections.
    for (int i = 0; i < 5; ++i) {
        const Reply r = request(port(), "GET", "/hls/video_list.ts-1.ts");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), 200u * 1024);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "others waited on the stalled clients";
    // Clients that go away mid-download (the server then writes to a closed socket).
    for (int fd : stalled)
        close(fd);
    // Gives the server time to see the closes before the last request.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8").status, 200);
}

TEST_F(ServerTest, RefusesOversizedRequestHeaders)
{
    const std::string big_header = "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n";
    // 2000 short fields, about 36 KB of head built from small pieces rather than one large field.
    const std::string many_headers = [] {
        std::string h;
        for (int i = 0; i < 2000; ++i)
            h += "X-H" + std::to_string(i) + ": 0123456789\r\n";
        return h;
    }();
    // A 64 KiB target, so the request line alone is oversized.
    const std::string long_target = "/hls/" + std::string(64 * 1024, 'a') + ".ts";
    for (const std::string& bytes : {"GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n",
                                     "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n",
                                     "GET " + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        const Reply r = raw_request(port(), bytes);
        // Any of the three refusals is accepted. The test requires a refusal without the file, not
        // one particular code.
        EXPECT_TRUE(r.status == 431 || r.status == 414 || r.status == 413) << "status " << r.status;
        EXPECT_EQ(r.body.find("#EXTM3U"), std::string::npos);
    }
    // A client still sending when its head is refused gets the answer: the server reads
    // and drops the rest for a while rather than reset the connection under it.
    const int fd = connect_local(port());
    ASSERT_GE(fd, 0);
    // The 700 KiB head is written in one go. If the server closed with unread bytes, the
    // connection could be reset and the reply lost, so sent and status 431 are both required.
    const bool sent = send_all(fd, "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nX-Filler: " +
                                       std::string(700 * 1024, 'a') + "\r\n\r\n");
    const Reply late = read_reply(fd);
    close(fd);
    EXPECT_TRUE(sent);
    EXPECT_EQ(late.status, 431);
    // The server still answers others afterwards.
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8").status, 200);
}

// One address holding as many connections as it may does not keep another out.
TEST_F(ServerTest, OneClientCannotTakeEveryConnection)
{
    std::vector<int> hogs;
    // 300 connections from one source address, more than the server lets one address hold.
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_local(port(), "127.0.0.1");
        if (fd >= 0)
            hogs.push_back(fd);
    }
    // The ones past the limit are closed at once: the probe reads end of stream.
    std::this_thread::sleep_for(200ms);
    // Same source address with a 2-second timeout. The server closes it without an answer, so
    // read_reply gives status 0.
    const int probe = connect_local(port(), "127.0.0.1", 2000);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(send_all(probe, "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(read_reply(probe).status, 0) << "no limit per address";
    close(probe);

    const int other = connect_local(port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(other, "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(read_reply(other).status, 200);
    close(other);
    for (int fd : hogs)
        close(fd);
    // The address gets its connections back once the server has seen the closes.
    int status = 0;
    // Up to 50 tries, 50 ms apart. The comma expression sleeps after each try until a 200 arrives.
    for (int i = 0; i < 50 && status != 200; ++i, std::this_thread::sleep_for(50ms))
        status = request(port(), "GET", "/hls/video_list.m3u8").status;
    EXPECT_EQ(status, 200);
}

// Attackers from 16 addresses, then from 1,000, each holding every connection it gets,
// with half a request sent: a client of another address is still answered, and an
// IPv6 site counts as one address.
TEST(FairShare, ManyAddressesCannotLockOthersOut)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to the hard one, because client and server ends both live in this
    // process.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Skips unless 12544 descriptors are available.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 3 * 4096 + 256)
        GTEST_SKIP() << "too few descriptors for the test";
    char name[] = "/tmp/velomar-serve-XXXXXX";
    const fs::path base = mkdtemp(name);
    write_file(base / "hls" / "video_list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nv.ts-1.ts\n");
    HttpServer server(serving((base / "hls").string(), "127.0.0.1", 0));
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    const struct {
        int addresses;
        int each;
    } campaigns[] = {{16, 300}, {1000, 5}};
    for (const auto& campaign : campaigns) {
        SCOPED_TRACE(std::to_string(campaign.addresses) + " addresses");
        std::vector<int> held;
        for (int a = 0; a < campaign.addresses; ++a) {
            const std::string source = "127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250);
            for (int i = 0; i < campaign.each; ++i) {
                const int fd = connect_local(server.port(), source.c_str(), 1000);
                // One byte "G" makes each a started request, not just an idle connection.
                // Connections whose send fails are closed at once.
                if (fd >= 0 && send_all(fd, "G"))
                    held.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
        }
        std::this_thread::sleep_for(300ms);
        for (int probe = 0; probe < 3; ++probe) {
            const int fd = connect_local(server.port(), "127.0.9.9", 5000);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            EXPECT_EQ(read_reply(fd).status, 200) << "locked out";
            close(fd);
        }
        for (int fd : held)
            close(fd);
        // Lets the server release the closed connections before the next campaign.
        std::this_thread::sleep_for(300ms);
    }
    fs::remove_all(base);
}

TEST(FairShare, AnIPv6SiteIsOneAddress)
{
    auto v6 = [](const char* text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        // Builds an IPv6 socket address from text and returns its group.
        return address_group(reinterpret_cast<sockaddr*>(&a));
    };
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    // Addresses sharing their first 64 bits form one group; the next line differs in the fourth
    // group and forms another.
    EXPECT_EQ(v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff:1234:5678:9abc"));
    EXPECT_NE(v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"));
    // An IPv4-mapped IPv6 address falls in the same group as the plain IPv4 address.
    EXPECT_EQ(v6("::ffff:192.0.2.7"), address_group(reinterpret_cast<sockaddr*>(&v4)));
    EXPECT_NE(v6("::ffff:192.0.2.7"), v6("::ffff:192.0.2.8"));
}

// 1,100 connections from 8 addresses sending a byte every 5 s: a normal client still gets
// the playlist within a second each time, and the slow ones are closed at the deadline.
TEST(SlowClients, ManyAddressesTricklingCannotStarveOthers)
{
    char name[] = "/tmp/velomar-serve-XXXXXX";
    const fs::path base = mkdtemp(name);
    write_file(base / "hls" / "video_list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nv.ts-1.ts\n");
    Options options = serving((base / "hls").string(), "127.0.0.1", 0);
    // Requests must be complete within 7 seconds or the connection is closed.
    options.request_deadline_seconds = 7;
    HttpServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Client and server ends are both in this process, so each connection costs two descriptors.
    ASSERT_GT(limit.rlim_cur, 2 * 1100 + 100) << "too few descriptors for the test";

    std::vector<int> slow;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 1100; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 8);
        const int fd = connect_local(server.port(), source.c_str(), 1000);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(send_all(fd, "G"));
        slow.push_back(fd);
    }
    // The rest of a request line, sent one byte at a time. sent counts bytes already sent; the
    // first is the "G" above.
    const char* rest = "ET /hls/video_list.m3u8 HTTP/1.1\r\n";
    int sent = 1;
    auto probe_until = [&](std::chrono::milliseconds until) {
        while (std::chrono::steady_clock::now() - started < until) {
            const auto asked = std::chrono::steady_clock::now();
            const int fd = connect_local(server.port(), "127.0.0.1", 1000);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            const Reply r = read_reply(fd);
            close(fd);
            EXPECT_EQ(r.status, 200);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
            std::this_thread::sleep_for(250ms);
        }
    };
    probe_until(5s);
    // rest[0] is "E", sent at about 5 seconds and still before the 7-second deadline, so the
    // server must not have closed yet.
    for (int fd : slow)  // the next byte, 5 s on
        EXPECT_TRUE(send_all(fd, std::string(1, rest[sent - 1]))) << "closed before the deadline";
    ++sent;
    probe_until(6500ms);

    // Past the deadline: every slow connection has been closed.
    std::this_thread::sleep_for(std::chrono::steady_clock::now() - started < 8500ms
                                    ? 8500ms - (std::chrono::steady_clock::now() - started)
                                    : 0ms);
    int open = 0;
    for (int fd : slow) {
        // With a 1 ms timeout, recv fails with EAGAIN only on a connection still open with nothing
        // to read. One the server closed returns 0 or another error.
        timeval tv{0, 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        if (recv(fd, &byte, 1, 0) < 0 && errno == EAGAIN)
            ++open;
        close(fd);
    }
    EXPECT_EQ(open, 0) << "slow connections kept past the deadline";
    fs::remove_all(base);
}

// Serving a system folder shares only what a job would have written there.
TEST(ServeFolder, ASystemFolderSharesNothingButJobFiles)
{
    // The folder is served at its own name, so targets here begin with /etc/.
    HttpServer server(serving("/etc", "127.0.0.1", 0));
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    for (const char* target : {"/etc/passwd", "/etc/shadow", "/etc/hostname", "/etc/ssl/openssl.cnf", "/passwd",
                               "/etc/../etc/passwd", "/etc/.pwd.lock"})
        EXPECT_EQ(request(server.port(), "GET", target).status == 200, false) << target;
    // The listing of the folder must not name passwd.
    EXPECT_EQ(request(server.port(), "GET", "/").body.find("passwd"), std::string::npos);

    HttpServer top(serving("/", "127.0.0.1", 0));
    // "/" has no name to serve it under, so start fails with a message.
    EXPECT_FALSE(top.start(&error));
    EXPECT_NE(error.find("needs a name"), std::string::npos) << error;
}

TEST(ServerLifecycle, BindFailureIsOneLineAndStopIsPromptAndIdempotent)
{
    // A port taken by a listener of our own.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t taken_port = ntohs(addr.sin_port);

    const struct {
        std::string address;
        std::string error;
    } failures[] = {
        {"127.0.0.1", "cannot listen on 127.0.0.1:" + std::to_string(taken_port) + ": Address already in use"},
        {"[127.0.0.1]", "cannot listen on 127.0.0.1:" + std::to_string(taken_port) + ": Address already in use"},
        // TEST-NET-3: no interface of this machine has it.
        {"203.0.113.9", "cannot listen on 203.0.113.9:" + std::to_string(taken_port) +
                            ": Cannot assign requested address"},
    };
    for (const auto& f : failures) {
        // The root does not exist, yet the expected message is the listening error alone.
        HttpServer server(serving("/nonexistent", f.address, taken_port));
        std::string error;
        EXPECT_FALSE(server.start(&error));
        EXPECT_EQ(error, f.error);
        // Each error fits on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    close(taken);

    char name[] = "/tmp/velomar-serve-XXXXXX";
    const fs::path root = mkdtemp(name);
    // 16 << 20 = 16777216 bytes, which the final HEAD check expects as content-length.
    write_file(root / "big.ts", pattern(16 << 20));
    write_file(root / "big.m3u8", "#EXTM3U\n#EXTINF:10,\nbig.ts\n#EXT-X-ENDLIST\n");
    HttpServer server(serving(root.string(), "127.0.0.1", 0));
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const uint16_t port = server.port();
    // Busy at stop: a download nobody reads, a half-sent request and a playlist held
    // back for its first segment.
    const int busy = connect_local(port);
    // folder_path() gives the folder's URL path. The download is never read, so the server is
    // blocked mid-write.
    ASSERT_TRUE(send_all(busy, "GET " + server.folder_path() + "big.ts HTTP/1.1\r\nHost: x\r\n\r\n"));
    const int half = connect_local(port);
    ASSERT_TRUE(send_all(half, "GET /big"));
    // With target duration 10 the hold would last up to 15 seconds, far past the 2-second limit on
    // stop.
    write_file(root / "held.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n");
    const int held = connect_local(port);
    ASSERT_TRUE(send_all(held, "GET " + server.folder_path() + "held.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Gives the server time to read all three requests before stop.
    std::this_thread::sleep_for(100ms);

    const auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // A second stop has nothing left to do and must return.
    server.stop();
    // Nothing listens on the port after stop.
    EXPECT_EQ(connect_local(port), -1) << "still listening after stop";
    // The held request gets no playlist, only the close.
    EXPECT_EQ(read_reply(held).body.find("#EXTM3U"), std::string::npos);
    close(busy);
    close(half);
    close(held);

    // The port is free again, also for a new server on it.
    HttpServer again(serving(root.string(), "127.0.0.1", port));
    ASSERT_TRUE(again.start(&error)) << error;
    EXPECT_EQ(again.port(), port);
    EXPECT_EQ(request(port, "HEAD", again.folder_path() + "big.ts").header("content-length"), std::to_string(16 << 20));
    fs::remove_all(root);
}

TEST(DefaultListenAddress, ThePlaylistHostWhenItIsOursElseAllInterfaces)
{
    const std::string all = all_interfaces();
    const struct {
        const char* host;
        std::string want;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"[127.0.0.1]", "127.0.0.1"},
        {"127.0.1.1", "127.0.1.1"},  // Debian's address for the host name, on lo
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"203.0.113.9", all},  // another machine, say a router that forwards the port
        {"[2001:db8::1]", all},
        {"", all},
    };
    // Loopback hosts, bracketed or not, are returned as bare addresses. Foreign addresses and an
    // empty host give the wildcard that all_interfaces computed.
    for (const auto& c : cases)
        EXPECT_EQ(default_listen_address(c.host), c.want) << c.host;

    // An address of one of this machine's interfaces, when it has one besides lo.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // Every IPv4 address of a non-loopback interface maps to itself. Without such an interface the
    // loop checks nothing.
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
        EXPECT_EQ(default_listen_address(text), text);
    }
    freeifaddrs(list);
}

TEST(ByteRangeParser, OneSpecOrTheWholeFile)
{
    using K = ByteRange;
    // The cases show that the unit is matched regardless of case and that blanks are allowed
    // around "=" and the value but not around "-". A suffix longer than the file covers the whole
    // file, and huge numbers are clamped or unsatisfiable. Any range on an empty file is
    // unsatisfiable. A missing header, several ranges, signs, hex or bad syntax mean the whole
    // file.
    const struct {
        const char* value;
        uint64_t size;
        K::Kind kind;
        uint64_t first, last;
    } cases[] = {
        {"bytes=0-0", 10, K::Part, 0, 0},
        {"bytes=2-5", 10, K::Part, 2, 5},
        {"BYTES = 2-", 10, K::Part, 2, 9},
        {" bytes=2-5 ", 10, K::Part, 2, 5},
        {"bytes=-3", 10, K::Part, 7, 9},
        {"bytes=-30", 10, K::Part, 0, 9},
        {"bytes=8-30", 10, K::Part, 8, 9},
        {"bytes=0-99999999999999999999999999", 10, K::Part, 0, 9},
        {"bytes=10-", 10, K::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999999-", 10, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, K::Unsatisfiable, 0, 0},
        {nullptr, 10, K::Whole, 0, 0},
        {"", 10, K::Whole, 0, 0},
        {"bytes=", 10, K::Whole, 0, 0},
        {"bytes=-", 10, K::Whole, 0, 0},
        {"bytes=5-4", 10, K::Whole, 0, 0},
        {"bytes=1-2,4-5", 10, K::Whole, 0, 0},
        {"bytes=1-2,", 10, K::Whole, 0, 0},
        {"bytes=+1-2", 10, K::Whole, 0, 0},
        {"bytes=1 - 2", 10, K::Whole, 0, 0},
        {"bytes=0x1-2", 10, K::Whole, 0, 0},
        {"bytesx=1-2", 10, K::Whole, 0, 0},
        {"bytes 1-2", 10, K::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        const ByteRange r = parse_byte_range(c.value, c.size);
        EXPECT_EQ(r.kind, c.kind);
        // first and last are only defined for a Part, so they are checked only then.
        if (c.kind == K::Part) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

}  // namespace
