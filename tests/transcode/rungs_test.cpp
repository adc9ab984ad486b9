#include <gtest/gtest.h>

#include "rungs.h"

using namespace transcode;

namespace {

struct TextCase {
    const char* text;
    bool ok;
    std::vector<std::pair<int, int64_t>> rungs; // best first
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class LadderText : public testing::TestWithParam<TextCase> {};

TEST_P(LadderText, AcceptsListsAndRefusesTheRest)
{
    const TextCase& c = GetParam();
    LadderRequest request;
    std::string error;
    ASSERT_EQ(parse_ladder(c.text, &request, &error), c.ok) << c.text << ": " << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    std::vector<std::pair<int, int64_t>> got;
    for (const RungRequest& r : request.rungs)
        got.emplace_back(r.height, r.bit_rate);
    EXPECT_EQ(got, c.rungs) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LadderText,
    testing::Values(TextCase{"auto", true, {}},
                    TextCase{"1080p:6000k,720p:3000k,540p:2000k,360p:730k,234p:145k",
                             true,
                             {{1080, 6000000}, {720, 3000000}, {540, 2000000}, {360, 730000}, {234, 145000}}},
                    // Sorted best first; M and plain bit/s; an odd height taken one line lower.
                    TextCase{"361p:500000,1080p:6M", true, {{1080, 6000000}, {360, 500000}}},
                    TextCase{"", false, {}}, TextCase{"720p", false, {}}, TextCase{"720:3000k", false, {}},
                    TextCase{"720p:", false, {}}, TextCase{"720p:3000x", false, {}},
                    TextCase{"720p:-3000k", false, {}}, TextCase{"720p:3000k,", false, {}},
                    TextCase{"720p:3000k,720p:2000k", false, {}}, TextCase{"0p:100k", false, {}},
                    TextCase{"720p:1k", false, {}}, TextCase{"AUTO", false, {}}));

struct ChoiceCase {
    const char* request;
    int width, height, sar_num, sar_den;
    int64_t audio;
    std::vector<std::tuple<int, int, int64_t>> rungs; // width, height, rate
    size_t skipped;
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.request << " for " << c.width << 'x' << c.height;
}

class RungChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(RungChoice, KeepsShapeAndNeverUpscales)
{
    const ChoiceCase& c = GetParam();
    LadderRequest request;
    std::string error;
    ASSERT_TRUE(parse_ladder(c.request, &request, &error)) << error;
    std::vector<std::string> skipped;
    std::vector<std::tuple<int, int, int64_t>> got;
    for (const Rung& r : choose_rungs(request, c.width, c.height, c.sar_num, c.sar_den, c.audio, &skipped)) {
        EXPECT_EQ(r.width % 2, 0);
        EXPECT_EQ(r.height % 2, 0);
        got.emplace_back(r.width, r.height, r.bit_rate);
    }
    EXPECT_EQ(got, c.rungs) << c.request << " for " << c.width << "x" << c.height;
    EXPECT_EQ(skipped.size(), c.skipped);
    for (const std::string& line : skipped)
        EXPECT_EQ(line.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RungChoice,
    testing::Values(
        ChoiceCase{"720p:2000k,360p:600k,234p:145k",
                   1280, 720, 1, 1, 128000,
                   {{1280, 720, 2000000}, {640, 360, 600000}, {416, 234, 145000}}, 0},
        ChoiceCase{"1080p:6000k,720p:2000k", 1280, 720, 1, 1, 128000, {{1280, 720, 2000000}}, 1},
        // 4:3 and anamorphic sources: the displayed shape is kept.
        ChoiceCase{"360p:600k", 640, 480, 1, 1, 0, {{480, 360, 600000}}, 0},
        ChoiceCase{"360p:600k", 720, 576, 16, 11, 0, {{654, 360, 600000}}, 0},
        // The source's own height from an odd-sized source keeps its width, made even.
        ChoiceCase{"1080p:6000k", 1918, 1080, 1, 1, 0, {{1918, 1080, 6000000}}, 0},
        // auto: the table from the source's height down, plus a cellular rung when
        // audio makes every rung too big for 192 kbit/s...
        ChoiceCase{"auto", 1280, 720, 1, 1, 128000,
                   {{1280, 720, 3000000}, {960, 540, 2000000}, {768, 432, 1100000}, {640, 360, 365000},
                    {416, 234, 145000}, {416, 234, 64000}}, 0},
        // ... but none when the table's lowest already fits.
        ChoiceCase{"auto", 3840, 2160, 1, 1, 0,
                   {{1920, 1080, 6000000}, {1280, 720, 3000000}, {960, 540, 2000000}, {768, 432, 1100000},
                    {640, 360, 365000}, {416, 234, 145000}}, 0},
        // A source smaller than every rung still gets one, at its own height.
        ChoiceCase{"auto", 320, 180, 1, 1, 128000, {{320, 180, 64000}}, 0}));

} // namespace
