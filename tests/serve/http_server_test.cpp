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

#include "http_client.h"
#include "http_server.h"
#include "static_files.h"

namespace fs = std::filesystem;
using namespace velomar::serve;
using namespace velomar::serve::test;
using namespace std::chrono_literals;

namespace {

constexpr char kSecret[] = "OUTSIDE-THE-ROOT-7f3a";

void write_file(const fs::path& path, const std::string& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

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

// base/secret.txt and base/root/... with links out of the root and one inside it.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/velomar-serve-XXXXXX";
        base_ = new fs::path(mkdtemp(name));
        const fs::path root = *base_ / "root";
        write_file(*base_ / "secret.txt", kSecret);
        write_file(*base_ / "root-sibling" / "secret.txt", kSecret);
        write_file(root / "hls" / "video_list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n");
        write_file(root / "hls" / "video_list.ts-1.ts", pattern(200 * 1024));
        write_file(root / "big.bin", pattern(8 << 20));
        write_file(root / "empty.ts", "");
        write_file(root / "page.HTML", "<p>hi</p>");
        write_file(root / "Vidéo Ω 01" / "clip ü+2.m3u8", "#EXTM3U\n");
        write_file(root / "%2e%2e" / "literal.txt", "a folder named with a percent sign");
        fs::create_directories(root / "empty-dir");
        fs::create_symlink("../secret.txt", root / "link-out");
        fs::create_symlink("..", root / "dir-link-out");
        fs::create_symlink(*base_ / "secret.txt", root / "absolute-link-out");
        fs::create_symlink("hls/video_list.m3u8", root / "link-in");
        mkfifo((root / "fifo").c_str(), 0600);

        Options options;
        options.root = root.string();
        options.listen_address = "127.0.0.1";
        options.port = 0;
        server_ = new HttpServer(options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        ASSERT_NE(server_->port(), 0);
    }

    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        fs::remove_all(*base_);
        delete base_;
    }

    static uint16_t port() { return server_->port(); }
    static fs::path root() { return *base_ / "root"; }
    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static fs::path* base_;
    static HttpServer* server_;
};

fs::path* ServerTest::base_ = nullptr;
HttpServer* ServerTest::server_ = nullptr;

TEST_F(ServerTest, ServesFilesWithTheirTypeAndCorsHeader)
{
    struct Case {
        const char* target;
        const char* file;
        const char* type;
        bool no_cache;
    } cases[] = {
        {"/hls/video_list.m3u8", "hls/video_list.m3u8", "application/vnd.apple.mpegurl", true},
        {"/hls/video_list.ts-1.ts", "hls/video_list.ts-1.ts", "video/mp2t", false},
        {"/big.bin", "big.bin", "application/octet-stream", false},
        {"/empty.ts", "empty.ts", "video/mp2t", false},
        {"/page.HTML", "page.HTML", "text/html; charset=utf-8", false},
        {"//hls//video_list.m3u8?_HLS_msn=3", "hls/video_list.m3u8", "application/vnd.apple.mpegurl", true},
        {"http://127.0.0.1/hls/video_list.m3u8", "hls/video_list.m3u8", "application/vnd.apple.mpegurl", true},
        // Names as a playlist writes them: UTF-8 and spaces percent-encoded, '+' literal.
        {"/Vid%C3%A9o%20%CE%A9%2001/clip%20%C3%BC+2.m3u8", "Vidéo Ω 01/clip ü+2.m3u8",
         "application/vnd.apple.mpegurl", true},
        {"/%252e%252e/literal.txt", "%2e%2e/literal.txt", "text/plain; charset=utf-8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = request(port(), "GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("cache-control"), c.no_cache ? "no-cache" : "");
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        const std::string want = contents(root() / c.file);
        EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
        EXPECT_TRUE(r.body == want) << "body of " << r.body.size() << " bytes, file of " << want.size();
    }
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutABody)
{
    const Reply r = request(port(), "HEAD", "/hls/video_list.ts-1.ts", "Range: bytes=0-9\r\n");
    EXPECT_EQ(r.status, 200);  // Range applies to GET only
    EXPECT_EQ(r.header("content-length"), std::to_string(200 * 1024));
    EXPECT_EQ(r.header("content-type"), "video/mp2t");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(request(port(), "HEAD", "/missing.ts").status, 404);
}

TEST_F(ServerTest, AnswersASingleByteRange)
{
    const std::string file = contents(root() / "hls/video_list.ts-1.ts");
    const uint64_t size = file.size();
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
        // Served whole: several ranges, bad syntax, and an If-Range this server cannot check.
        {"Range: bytes=0-1,4-5\r\n", 200, 0, 0},
        {"Range: bytes=9-3\r\n", 200, 0, 0},
        {"Range: lines=0-3\r\n", 200, 0, 0},
        {"Range: bytes=0-99\r\nIf-Range: \"abc\"\r\n", 200, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const Reply r = request(port(), "GET", "/hls/video_list.ts-1.ts", c.headers);
        ASSERT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        if (c.status == 206) {
            EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                                     "/" + std::to_string(size));
            EXPECT_EQ(r.header("content-type"), "video/mp2t");
            EXPECT_TRUE(r.body == file.substr(c.first, c.last - c.first + 1)) << "wrong bytes";
        } else if (c.status == 416) {
            EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size));
        } else {
            EXPECT_EQ(r.header("content-range"), "");
            EXPECT_TRUE(r.body == file) << "not the whole file";
        }
    }
}

TEST_F(ServerTest, RefusesEveryMethodButGetAndHeadAndWritesNothing)
{
    const fs::path target = root() / "hls/video_list.m3u8";
    const std::string before = contents(target);
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "PROPFIND", "MKCOL", "BREW"}) {
        SCOPED_TRACE(method);
        const Reply r = request(port(), method, "/hls/video_list.m3u8",
                                "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\noverwrite");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("allow"), "GET, HEAD");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    EXPECT_EQ(request(port(), "PUT", "/new-file.txt", "Content-Length: 2\r\n\r\nhi").status, 405);
    EXPECT_EQ(contents(target), before);
    EXPECT_FALSE(fs::exists(root() / "new-file.txt"));
    EXPECT_FALSE(fs::exists(root() / "hls/new-file.txt"));
}

// Nothing from outside the root, whatever the spelling; links are never followed, also
// one that stays inside; no listings; special files are not opened for reading.
TEST_F(ServerTest, ReachesOnlyRegularFilesInsideTheRoot)
{
    struct Case {
        std::string request_line_target;
        int status;
    } cases[] = {
        {"/../secret.txt", 400},
        {"/hls/../../secret.txt", 400},
        {"/hls/../video_list.m3u8", 400},
        {"/./hls/video_list.m3u8", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/%2E%2E/secret.txt", 400},
        {"/.%2e/secret.txt", 400},
        {"/%2e./root-sibling/secret.txt", 400},
        {"/..%2fsecret.txt", 400},
        {"/hls%2f..%2f..%2fsecret.txt", 400},
        {"/hls%2Fvideo_list.m3u8", 400},
        {"/..%5csecret.txt", 400},
        {"/..%5Csecret.txt", 400},
        {"/..\\secret.txt", 400},
        {"/hls\\..\\..\\secret.txt", 400},
        {"/secret.txt%00.ts", 400},
        {"/%00", 400},
        {"/%", 400},
        {"/%2", 400},
        {"/%zz/secret.txt", 400},
        {"/%c0%ae%c0%ae/secret.txt", 404},  // overlong UTF-8 dots are just a strange name
        {"../secret.txt", 400},
        {"secret.txt", 400},
        {"*", 400},
        {"http://127.0.0.1/../secret.txt", 400},
        {"http://127.0.0.1/hls%2f..%2f..%2fsecret.txt", 400},
        {"http://127.0.0.1", 404},
        {"/link-out", 404},
        {"/absolute-link-out", 404},
        {"/dir-link-out/secret.txt", 404},
        {"/dir-link-out/root-sibling/secret.txt", 404},
        {"/link-in", 404},
        {"/" + (*base_ / "secret.txt").string(), 404},
        {"/", 404},
        {"/hls", 404},
        {"/hls/", 404},
        {"/empty-dir/", 404},
        {"/fifo", 404},
        {"/missing.ts", 404},
        {"/hls/video_list.m3u8/", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line_target);
        for (const char* method : {"GET", "HEAD"}) {
            const Reply r = request(port(), method, c.request_line_target);
            EXPECT_EQ(r.status, c.status) << method;
            EXPECT_EQ(r.body.find(kSecret), std::string::npos) << "bytes from outside the root";
            EXPECT_EQ(r.header("content-type").find("mpegurl"), std::string::npos) << "served a playlist";
        }
    }
    // Raw bytes in the request line that no client sends.
    for (const std::string& line : {std::string("GET /secret.txt\0.ts HTTP/1.1", 28),
                                    std::string("GET /..\t/secret.txt HTTP/1.1"),
                                    std::string("GET /../secret.txt HTTP/1.0")}) {
        SCOPED_TRACE(line);
        const Reply r = raw_request(port(), line + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_NE(r.status, 200);
        EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    }
}

TEST_F(ServerTest, OpensTheFileAnewForEachRequest)
{
    // How the playlist is updated during a job: written aside, renamed over.
    const fs::path playlist = root() / "hls" / "live.m3u8";
    write_file(playlist, "#EXTM3U\n#first\n");
    const int keep = connect_local(port());  // keep-alive connection across the change
    ASSERT_GE(keep, 0);
    const std::string get = "GET /hls/live.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(send_all(keep, get));
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").body, "#EXTM3U\n#first\n");

    write_file(root() / "hls" / "live.m3u8.tmp", "#EXTM3U\n#second, longer\n");
    fs::rename(root() / "hls" / "live.m3u8.tmp", playlist);
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").body, "#EXTM3U\n#second, longer\n");
    ASSERT_TRUE(send_all(keep, "GET /hls/live.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const Reply both = read_reply(keep);
    close(keep);
    EXPECT_NE(both.body.find("#second, longer\n"), std::string::npos) << both.body;

    fs::remove(playlist);
    EXPECT_EQ(request(port(), "GET", "/hls/live.m3u8").status, 404);
}

TEST_F(ServerTest, StalledClientsDoNotBlockOthers)
{
    // Half a request line, a header without its end, a body that never comes, and a
    // download that is never read.
    std::vector<int> stalled;
    const std::string partial[] = {
        "GET /hls/video_list.m3u8 HT",
        "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nX-Slow: a",
        "POST /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc",
        "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (int round = 0; round < 10; ++round)
        for (const std::string& p : partial) {
            const int fd = connect_local(port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, p));
            stalled.push_back(fd);
        }
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        const Reply r = request(port(), "GET", "/hls/video_list.ts-1.ts");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), 200u * 1024);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "others waited on the stalled clients";
    // Clients that go away mid-download (the server then writes to a closed socket).
    for (int fd : stalled)
        close(fd);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8").status, 200);
}

TEST_F(ServerTest, RefusesOversizedRequestHeaders)
{
    const std::string big_header = "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n";
    const std::string many_headers = [] {
        std::string h;
        for (int i = 0; i < 2000; ++i)
            h += "X-H" + std::to_string(i) + ": 0123456789\r\n";
        return h;
    }();
    const std::string long_target = "/" + std::string(64 * 1024, 'a') + ".ts";
    for (const std::string& bytes : {"GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n",
                                     "GET /hls/video_list.m3u8 HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n",
                                     "GET " + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        const Reply r = raw_request(port(), bytes);
        EXPECT_TRUE(r.status == 431 || r.status == 414 || r.status == 413) << "status " << r.status;
        EXPECT_EQ(r.body.find("#EXTM3U"), std::string::npos);
    }
    EXPECT_EQ(request(port(), "GET", "/hls/video_list.m3u8").status, 200);
}

// One address holding as many connections as it may does not keep another out.
TEST_F(ServerTest, OneClientCannotTakeEveryConnection)
{
    std::vector<int> hogs;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_local(port(), "127.0.0.1");
        if (fd >= 0)
            hogs.push_back(fd);
    }
    // The ones past the limit are closed at once: the probe reads end of stream.
    std::this_thread::sleep_for(200ms);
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
    for (int i = 0; i < 50 && status != 200; ++i, std::this_thread::sleep_for(50ms))
        status = request(port(), "GET", "/hls/video_list.m3u8").status;
    EXPECT_EQ(status, 200);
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
        HttpServer server({"/nonexistent", f.address, taken_port});
        std::string error;
        EXPECT_FALSE(server.start(&error));
        EXPECT_EQ(error, f.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    close(taken);

    char name[] = "/tmp/velomar-serve-XXXXXX";
    const fs::path root = mkdtemp(name);
    write_file(root / "big.bin", pattern(16 << 20));
    HttpServer server({root.string(), "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const uint16_t port = server.port();
    // Busy at stop: a download nobody reads and a half-sent request.
    const int busy = connect_local(port);
    ASSERT_TRUE(send_all(busy, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    const int half = connect_local(port);
    ASSERT_TRUE(send_all(half, "GET /big"));
    std::this_thread::sleep_for(100ms);

    const auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    server.stop();
    EXPECT_EQ(connect_local(port), -1) << "still listening after stop";
    close(busy);
    close(half);

    // The port is free again, also for a new server on it.
    HttpServer again({root.string(), "127.0.0.1", port});
    ASSERT_TRUE(again.start(&error)) << error;
    EXPECT_EQ(again.port(), port);
    EXPECT_EQ(request(port, "HEAD", "/big.bin").header("content-length"), std::to_string(16 << 20));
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
    for (const auto& c : cases)
        EXPECT_EQ(default_listen_address(c.host), c.want) << c.host;

    // An address of one of this machine's interfaces, when it has one besides lo.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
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
        if (c.kind == K::Part) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

}  // namespace
