/*
 * Checks the playlist index writer byte for byte and on its failure paths. Each parameterized case
 * sets the shared segmenter state in SetUp (window size, a target of 10, the name "video_list" and
 * kPrefix), then calls write_index_file into a fresh temporary directory. The test compares the
 * CRLF text exactly and checks that only the index file remains. Further tests cover very long
 * names, an unusable directory, a failed rewrite that keeps the old index, and a replacement that
 * cannot be renamed into place.
 */
#include "segmenter.h"
#include "test_support.h"

namespace {

// Each expected segment line is built from this prefix, so it must match the url_prefix set in
// SetUp.
const std::string kPrefix = "http://192.168.1.5:80/out/";

// `durations` is indexed by segment number minus one. In WorkedExampleFinal (first 3, last 5) the
// entries 10, 10, 5 are written for segments 3 to 5. A `max_segments` of 0 leaves out
// EXT-X-MEDIA-SEQUENCE, and `last` below `first` gives a header only.
struct IndexCase {
    const char* name;
    uint32_t max_segments;
    uint32_t first, last;
    int end_list;
    std::vector<uint32_t> durations;
    std::string expected;
};

void PrintTo(const IndexCase& c, std::ostream* os)
{
    *os << c.name;
}

class IndexWriter : public testing::TestWithParam<IndexCase> {
protected:
    // write_index_file reads the global segmenter_state, so it is configured again before every
    // case.
    void SetUp() override
    {
        configure_segmenter("192.168.1.5", 80, GetParam().max_segments, 10, "video_list");
        segmenter_state.url_prefix = kPrefix;
    }
    TempDir dir;
};

TEST_P(IndexWriter, WritesExactBytes)
{
    const IndexCase& c = GetParam();
    // A successful write prints nothing; the empty output is checked below.
    const std::string out = captured_stdout([&] {
        EXPECT_EQ(write_index_file(dir.str().c_str(), c.first, c.last, c.end_list, c.durations), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(dir / "video_list.m3u8"), c.expected);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"video_list.m3u8"}); // no temp file left
}

// The name generator turns each case's name into its test name, so names must stay unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexWriter,
    testing::Values(
        IndexCase{"WorkedExampleFinal", 3, 3, 5, 1, {10, 10, 10, 10, 5},
                  crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXT-X-MEDIA-SEQUENCE:3", "#EXTINF:10,",
                        kPrefix + "video_list.ts-3.ts", "#EXTINF:10,", kPrefix + "video_list.ts-4.ts",
                        "#EXTINF:5,", kPrefix + "video_list.ts-5.ts", "#EXT-X-ENDLIST"})},
        IndexCase{"KeepAllAfterSecondCut", 0, 1, 2, 0, {10, 10, 1},
                  crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXTINF:10,", kPrefix + "video_list.ts-1.ts",
                        "#EXTINF:10,", kPrefix + "video_list.ts-2.ts"})},
        IndexCase{"HeaderOnlyWindowed", 50, 1, 0, 0, {0},
                  crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXT-X-MEDIA-SEQUENCE:1"})},
        IndexCase{"HeaderOnlyKeepAll", 0, 1, 0, 0, {0}, crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10"})},
        IndexCase{"HeaderOnlyWithEndTag", 0, 1, 0, 1, {0},
                  crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXT-X-ENDLIST"})},
        IndexCase{"DurationsZeroAndOneAsStored", 0, 1, 2, 1, {0, 1},
                  crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXTINF:0,", kPrefix + "video_list.ts-1.ts",
                        "#EXTINF:1,", kPrefix + "video_list.ts-2.ts", "#EXT-X-ENDLIST"})}),
    [](const testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST(IndexWriterTexts, LongNamesAreWrittenWhole)
{
    TempDir tmp;
    // The index path goes past 256 bytes; the test checks that nothing is cut short.
    const std::string dir = tmp / std::string(200, 'd'); // index path beyond 256 bytes
    fs::create_directory(dir);
    const std::string name(200, 'n');
    const std::string prefix = "http://" + std::string(40, 'a') + ":65535/" + std::string(400, 'd') + "/";
    configure_segmenter("unused", 80, 0, 10, name.c_str());
    segmenter_state.url_prefix = prefix;
    ASSERT_EQ(write_index_file(dir.c_str(), 1, 1, 0, {7}), 0);
    EXPECT_EQ(read_file(dir + "/" + name + ".m3u8"),
              crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXTINF:7,", prefix + name + ".ts-1.ts"}));
}

TEST(IndexWriterFailures, MissingDirectoryIsReported)
{
    TempDir dir;
    write_file(dir / "plain", "x"); // a file where a directory is expected: fails for root too
    const std::string bad = dir / "plain/sub";
    configure_segmenter("h", 80, 3, 10, "video_list");
    // The reported path is the full index path, built from the directory that could not be used.
    const std::string out = captured_stdout([&] { EXPECT_EQ(write_index_file(bad.c_str(), 1, 0, 0, {0}), -1); });
    EXPECT_EQ(out, "Could not open m3u8 index file (" + bad + "/video_list.m3u8), no index file will be created\n");
}

TEST(IndexWriterFailures, FailedRewriteKeepsPreviousIndex)
{
    TempDir dir;
    configure_segmenter("h", 80, 3, 10, "video_list");
    segmenter_state.url_prefix = kPrefix;
    ASSERT_EQ(write_index_file(dir.str().c_str(), 1, 1, 0, {10}), 0);
    const std::string before = read_file(dir / "video_list.m3u8");
    // A directory under the temporary name stops the new text from being created, so the earlier
    // index must stay as it was.
    fs::create_directory(dir / index_temp_name); // the next write cannot create its text

    const std::string out = captured_stdout([&] {
        EXPECT_EQ(write_index_file(dir.str().c_str(), 1, 2, 1, {10, 10}), -1);
    });
    EXPECT_EQ(out, "Could not open m3u8 index file (" + (dir / "video_list.m3u8") +
                       "), no index file will be created\n");
    EXPECT_EQ(read_file(dir / "video_list.m3u8"), before);
}

TEST(IndexWriterFailures, IndexThatCannotBeReplacedIsReported)
{
    TempDir dir;
    configure_segmenter("h", 80, 3, 10, "video_list");
    // A non-empty directory at the index path makes the final rename fail.
    fs::create_directories(dir / "video_list.m3u8/x"); // rename over a non-empty directory fails
    const std::string out = captured_stdout([&] { EXPECT_EQ(write_index_file(dir.str().c_str(), 1, 0, 0, {0}), -1); });
    EXPECT_EQ(out, "Could not write to m3u8 index file, will not continue writing to index file\n");
    // After the failed rename, the temporary file must not be left behind.
    EXPECT_FALSE(fs::exists(dir / index_temp_name));
}

} // namespace
