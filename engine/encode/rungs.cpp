/*
 * Turns the --ladder text into height and bit-rate requests, then, for a given source, into the
 * rungs to encode. parse_ladder checks each listed item through parse_rung. choose_rungs takes
 * those requests or the built-in table, drops any above the source's height and derives widths
 * from the displayed shape. For "auto", it also ensures one rung fits the cellular total.
 */
#include "rungs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace transcode {

namespace {

// Digits only, no sign, no blanks; false on overflow.
bool parse_count(const std::string& text, int64_t* value)
{
    // At most 12 digits keeps strtoll within int64_t, so it cannot overflow.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

bool parse_rung(const std::string& item, RungRequest* rung, std::string* error)
{
    const size_t colon = item.find(':');
    // The text before the colon must end in 'p': "720p:3000k" passes, "720:3000k" fails.
    if (colon == std::string::npos || colon == 0 || item[colon - 1] != 'p') {
        *error = "rung '" + item + "' is not HEIGHTp:RATE (for example 720p:3000k)";
        return false;
    }
    int64_t height = 0;
    if (!parse_count(item.substr(0, colon - 1), &height) || height < 2 || height > 8192) {
        *error = "rung '" + item + "': the height must be a number of lines from 2 to 8192";
        return false;
    }
    std::string rate = item.substr(colon + 1);
    int64_t scale = 1;
    // Only 'k', 'K' and 'M' scale the rate; "3000k" gives 3000000 bit/s.
    if (!rate.empty() && (rate.back() == 'k' || rate.back() == 'K')) {
        scale = 1000;
        rate.pop_back();
    } else if (!rate.empty() && rate.back() == 'M') {
        scale = 1000000;
        rate.pop_back();
    }
    int64_t bits = 0;
    if (!parse_count(rate, &bits) || bits == 0 || bits * scale < 16000 || bits * scale > 1000000000) {
        *error = "rung '" + item + "': the bit rate must be from 16k to 1000M";
        return false;
    }
    // Even dimensions: an odd height is taken one line lower.
    rung->height = static_cast<int>(height) & ~1;
    rung->bit_rate = bits * scale;
    return true;
}

int even(double value)
{
    // Rounds to the nearest even number, at least 2: 426.67 gives 426, and 0.4 gives 2.
    return std::max(2, static_cast<int>(std::lround(value / 2.0)) * 2);
}

} // namespace

bool parse_ladder(const std::string& text, LadderRequest* request, std::string* error)
{
    *request = LadderRequest{};
    if (text == "auto") {
        request->automatic = true;
        return true;
    }
    std::set<int> heights;
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        RungRequest rung;
        if (!parse_rung(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin), &rung,
                        error))
            return false;
        // Duplicates are checked after odd heights are lowered, so 721p and 720p clash.
        if (!heights.insert(rung.height).second) {
            *error = "height " + std::to_string(rung.height) + "p is listed twice";
            return false;
        }
        request->rungs.push_back(rung);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    std::sort(request->rungs.begin(), request->rungs.end(),
              [](const RungRequest& a, const RungRequest& b) { return a.height > b.height; });
    return true;
}

const std::vector<RungRequest>& automatic_table()
{
    static const std::vector<RungRequest> table = {
        {1080, 6000000}, {720, 3000000}, {540, 2000000}, {432, 1100000}, {360, 365000}, {234, 145000},
    };
    return table;
}

std::vector<Rung> choose_rungs(const LadderRequest& request, int width, int height, int sar_num, int sar_den,
                               int64_t audio_bit_rate, std::vector<std::string>* skipped)
{
    std::vector<Rung> rungs;
    if (width <= 0 || height <= 0)
        return rungs;
    // A missing or non-positive pixel shape counts as square.
    const double sar = sar_num > 0 && sar_den > 0 ? double(sar_num) / sar_den : 1.0;
    // E.g. 1440×1080 with 4:3 pixels: 1440·4/3/1080 ≈ 1.778, so a 720-line rung is 1280 wide.
    const double shape = width * sar / height; // displayed width per line
    const int source_height = height & ~1;
    auto add = [&](int h, int64_t rate) {
        // The source's own height keeps the source's width (made even).
        const int w = h == source_height && sar == 1.0 ? even(width) : even(h * shape);
        rungs.push_back(Rung{w, h, rate});
    };

    const std::vector<RungRequest>& wanted = request.automatic ? automatic_table() : request.rungs;
    for (const RungRequest& r : wanted) {
        if (r.height > source_height) {
            // Table rows above the source are dropped silently; only listed rungs are reported in
            // skipped.
            if (!request.automatic)
                skipped->push_back("Skipping rung " + std::to_string(r.height) + "p: above the source's " +
                                   std::to_string(height) + " lines (no upscaling)");
            continue;
        }
        add(r.height, r.bit_rate);
    }
    if (request.automatic) {
        // With 128 kbit/s audio, the table's 234p rung totals 273 kbit/s, so no rung fits and one
        // is added with 64 kbit/s video.
        const bool cellular = std::any_of(rungs.begin(), rungs.end(), [&](const Rung& r) {
            return r.bit_rate + audio_bit_rate <= cellular_total_bit_rate;
        });
        if (!cellular) {
            // Video gets what remains of the cellular total, but never less than 32 kbit/s, even
            // when the audio alone fills it.
            const int64_t rate = std::max<int64_t>(cellular_total_bit_rate - audio_bit_rate, 32000);
            // Appended last, at the source's height when that is under 234 lines; it may share its
            // height with the table's 234p rung.
            add(std::min(234, source_height), rate);
            rungs.back().cellular = true;
        }
    }
    return rungs;
}

} // namespace transcode
