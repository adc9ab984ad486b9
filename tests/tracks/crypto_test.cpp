/*
 * Tests segment encryption and key handling. EncryptingWriter output is fed in chunks, then
 * decrypted with the openssl command-line tool and compared with the original. read_key_file is
 * run against a table of accepted and refused key file contents. KeySchedule is checked for key
 * rotation, key file modes, dropping keys that left the window, a given key, key URLs, and the
 * error for an unwritable folder. The hex, encrypt and openssl_decrypt helpers are shared between
 * the tests.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libavutil/error.h>
}

#include "keys.h"
#include "segment_cipher.h"
#include "test_support.h"
#include "tool.h"

namespace {

// Turns a block into lowercase hex with two digits per byte, the form passed to openssl's -K and
// -iv options and compared against the playlist tag's IV.
std::string hex(const Aes128Block& b)
{
    std::string out;
    // Two digits plus the terminating NUL that snprintf writes.
    char two[3];
    for (const uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Encrypts `plain` in pieces of `chunk` bytes, as a segment writer hands them on.
std::string encrypt(const std::string& plain, size_t chunk, const Aes128Block& key, const Aes128Block& iv)
{
    EncryptingWriter writer;
    std::string out;
    // The sink appends each piece the writer passes on and returns 0 for success; the failing sink
    // below returns an AVERROR code instead.
    EXPECT_TRUE(writer.begin(key, iv, [&](const uint8_t* data, size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }));
    // The last piece may be shorter: 17 bytes in chunks of 5 are written as 5, 5, 5 and 2.
    for (size_t at = 0; at < plain.size(); at += chunk)
        EXPECT_EQ(writer.write(reinterpret_cast<const uint8_t*>(plain.data() + at), std::min(chunk, plain.size() - at)), 0);
    // finish must pass on the padded final block, after which the writer reports itself inactive.
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_FALSE(writer.active());
    return out;
}

// Standard error is discarded, so a wrong key shows up only through the status and the returned
// bytes.
std::string openssl_decrypt(const std::string& file, const Aes128Block& key, const Aes128Block& iv, int* status)
{
    return run_tool("openssl enc -d -aes-128-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in '" + file + "' 2>/dev/null",
                    status);
}

} // namespace

// Lengths around the block size, and a long one fed in odd pieces: openssl gives back
// every byte, and the ciphertext is the plaintext padded to the next whole block.
TEST(SegmentCipher, OpensslDecryptsToTheOriginalBytes)
{
    TempDir dir;
    Aes128Block key, iv;
    ASSERT_TRUE(random_block(key));
    ASSERT_TRUE(random_block(iv));
    // A fixed seed gives the same plaintexts on every run.
    std::mt19937 rng(7);
    const struct {
        size_t size, chunk;
    } cases[] = {{0, 1}, {1, 1}, {15, 4}, {16, 16}, {17, 5}, {188 * 1000 + 3, 4093}};
    // 17 bytes fill more than one block, so the writer must hand a block to the sink and return
    // the sink's error code.
    EncryptingWriter failing;
    ASSERT_TRUE(failing.begin(key, iv, [](const uint8_t*, size_t) { return AVERROR(ENOSPC); }));
    EXPECT_EQ(failing.write(reinterpret_cast<const uint8_t*>("0123456789abcdefX"), 17), AVERROR(ENOSPC));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string plain(c.size, '\0');
        for (char& ch : plain)
            ch = char(rng());
        const std::string sealed = encrypt(plain, c.chunk, key, iv);
        // Padding always adds 1 to 16 bytes: 0 gives 16, 15 gives 16, 16 gives 32 and 17 gives 32.
        EXPECT_EQ(sealed.size(), (c.size / 16 + 1) * 16);
        write_file(dir / "seg.ts", sealed);
        int status = -1;
        EXPECT_EQ(openssl_decrypt(dir / "seg.ts", key, iv, &status), plain);
        EXPECT_EQ(status, 0);
        // Flipping one key bit means openssl must either fail on the padding or return different
        // bytes; either result is accepted.
        Aes128Block wrong = key;
        wrong[0] ^= 1;
        const std::string garbled = openssl_decrypt(dir / "seg.ts", wrong, iv, &status);
        EXPECT_TRUE(status != 0 || garbled != plain);
    }
}

TEST(KeyFile, ReadsRawAndHexKeysAndRefusesAnythingElse)
{
    TempDir dir;
    const std::string hex32 = "00112233445566778899aabbccddeeff";
    const Aes128Block expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const std::string raw(reinterpret_cast<const char*>(expected.data()), 16);
    const struct {
        const char* name;
        std::string content;
        bool good;
    } cases[] = {
        {"raw", raw, true},
        {"hex", hex32, true},
        {"hex LF", hex32 + "\n", true},
        {"hex CR LF", hex32 + "\r\n", true},
        {"upper-case hex", "00112233445566778899AABBCCDDEEFF", true},
        {"empty", "", false},
        {"15 bytes", raw.substr(0, 15), false},
        {"raw and a line end", raw + "\n", false},
        {"31 digits", hex32.substr(0, 31), false},
        {"33 digits", hex32 + "0", false},
        {"not hex", "zz112233445566778899aabbccddeeff", false},
        {"two line ends", hex32 + "\n\n", false},
        {"spaces", " " + hex32, false},
        {"long", std::string(4096, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "key";
        write_file(path, c.content);
        Aes128Block key{};
        std::string error;
        EXPECT_EQ(read_key_file(path, key, error), c.good);
        if (c.good) {
            EXPECT_EQ(key, expected);
        } else {
            // A refused file gets a message that names the quoted path and the accepted forms.
            EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
            EXPECT_NE(error.find("16 raw bytes"), std::string::npos) << error;
            // The message never carries what the file holds.
            if (c.content.size() >= 4) {
                // Only contents of at least 4 bytes are checked, so a short prefix cannot match
                // ordinary message text by chance.
                EXPECT_EQ(error.find(c.content.substr(0, 4)), std::string::npos) << error;
            }
        }
    }
    Aes128Block key{};
    std::string error;
    // A missing file and a directory are both refused, each with its own reason.
    EXPECT_FALSE(read_key_file(dir / "missing", key, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(read_key_file(dir.str(), key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// Rotation every 2 segments over a window of 2: each key file is 16 bytes, mode 0600
// whatever the umask, holds the key its segments were encrypted with, and goes once
// the last segment that used it has left the window.
TEST(KeySchedule, RotatesWritesAndRemovesKeyFiles)
{
    TempDir dir;
    // With umask 0, a 0600 mode shows the file was created with that mode explicitly; the old mask
    // is restored after the loop.
    const mode_t old_mask = ::umask(0);
    KeySchedule keys({dir.str(), "video_list", 2, "", std::nullopt});
    std::string error;
    std::set<std::string> ivs;
    for (uint32_t seq = 1; seq <= 5; ++seq) {
        ASSERT_TRUE(keys.begin_segment(seq, error)) << error;
        // The key number is (seq + 1) / 2: segments 1 and 2 use key 1, 3 and 4 use key 2, and 5
        // uses key 3. new_key_file names the file only on odd segments, where a new key starts.
        const std::string name = "video_list-" + std::to_string((seq + 1) / 2) + ".key";
        EXPECT_EQ(keys.new_key_file(), seq % 2 ? name : "");
        struct stat st{};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        Aes128Block on_disk{};
        ASSERT_TRUE(read_key_file(dir / name, on_disk, error));
        EXPECT_EQ(on_disk, keys.key());
        // Each segment gets its own IV even when it shares a key; the five distinct IVs are
        // counted after the loop.
        ivs.insert(hex(keys.iv()));
        EXPECT_EQ(keys.tag(seq), "#EXT-X-KEY:METHOD=AES-128,URI=\"" + name + "\",IV=0x" + hex(keys.iv()));
        // drop_before(seq - 1) keeps the last two segments and returns the key files no longer
        // used by any kept segment; the test deletes them itself.
        if (seq > 2)
            for (const std::string& gone : keys.drop_before(seq - 1))
                fs::remove(dir / gone);
    }
    ::umask(old_mask);
    EXPECT_EQ(ivs.size(), 5u);
    // Segments 4 and 5 are kept: key 2 (segments 3, 4) and key 3 (segment 5).
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"video_list-2.key", "video_list-3.key"}));
    // Dropping segments before 5 frees key 2, the key of segments 3 and 4; the tag of a dropped
    // segment then throws.
    EXPECT_EQ(keys.drop_before(5), std::vector<std::string>{"video_list-2.key"});
    EXPECT_THROW(keys.tag(4), std::logic_error);
}

TEST(KeySchedule, GivenKeyAndKeyUrls)
{
    TempDir dir;
    Aes128Block given;
    ASSERT_TRUE(random_block(given));
    const struct {
        const char* url;
        const char* uri;
    } cases[] = {{"", "a%23b-1.key"},
                 {"https://keys.example/movie/", "https://keys.example/movie/a%23b-1.key"},
                 {"https://keys.example/get?id=7", "https://keys.example/get?id=7"}};
    for (const auto& c : cases) {
        // Period 0 with a given key means one key for the whole job. The '#' in the name appears
        // as %23 in the URI. A URL ending in '/' gets the file name appended, while a URL with a
        // query is used unchanged.
        KeySchedule keys({dir.str(), "a#b", 0, c.url, given});
        std::string error;
        ASSERT_TRUE(keys.begin_segment(10, error));
        EXPECT_EQ(keys.key(), given);
        // Only the part before the IV is compared, because the IV is random.
        EXPECT_EQ(keys.tag(10).substr(0, keys.tag(10).find(",IV=")),
                  std::string("#EXT-X-KEY:METHOD=AES-128,URI=\"") + c.uri + "\"");
        ASSERT_TRUE(keys.begin_segment(11, error));
        EXPECT_EQ(keys.new_key_file(), ""); // no rotation: one key for the job
    }
    // An empty result means the URL is accepted. A quote or a line break could not sit inside the
    // quoted URI attribute, so these are refused, as is an empty URL.
    EXPECT_NE(key_url_problem("https://x/\"k\""), "");
    EXPECT_NE(key_url_problem("https://x/\nk"), "");
    EXPECT_NE(key_url_problem(""), "");
    EXPECT_EQ(key_url_problem("https://x/k"), "");
}

TEST(KeySchedule, UnwritableFolderIsAnErrorThatNamesTheFile)
{
    // The folder does not exist, so writing the first key file fails, and the error names the full
    // key file path.
    KeySchedule keys({"/nonexistent-velomar", "v", 0, "", std::nullopt});
    std::string error;
    EXPECT_FALSE(keys.begin_segment(1, error));
    EXPECT_NE(error.find("/nonexistent-velomar/v-1.key"), std::string::npos) << error;
}
