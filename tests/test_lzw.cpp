// LZW strips built code by code: the first Clear code, every message and the
// order of its checks, the width growth points, the full table, the strict
// end of a strip (with the end code at either width where the width grew),
// strings across rows, strips cut by the budget or by the end of the file,
// fill order 2 and differencing over several strips.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/read_helpers.h"
#include "support/tiff_builder.h"

namespace {

using namespace tiff_test;

using Samples = std::vector<std::uint16_t>;

constexpr int kClear = 256;
constexpr int kEnd = 257;
constexpr std::uint16_t kLzw = 5;

// Writes codes with the width the decoder reads them at: the first code
// after a Clear code makes no table entry, every later one makes one, and
// the width follows the next free table code.
class CodeStream {
public:
    CodeStream& clear() {
        put(kClear);
        next_free_ = 258;
        fresh_ = true;
        return *this;
    }
    CodeStream& data(int code) {
        put(code);
        if (fresh_) {
            fresh_ = false;
        } else {
            ++next_free_;
        }
        return *this;
    }
    CodeStream& data(std::initializer_list<int> codes) {
        for (int c : codes) data(c);
        return *this;
    }
    CodeStream& end() { return put(kEnd); }
    // Any code at the current width, without touching the table.
    CodeStream& put(int code) { return put(code, width()); }
    CodeStream& put(int code, int width) {
        writer_.put(static_cast<std::uint32_t>(code), width);
        return *this;
    }

    int width() const { return lzw_width_for(next_free_); }
    int next_free() const { return next_free_; }
    Bytes bytes() const { return writer_.bytes(); }

private:
    LzwCodeWriter writer_;
    int next_free_ = 258;
    bool fresh_ = true;
};

// A Clear code followed by byte codes that leave the decoder's next free
// table code at next_free; the decoded bytes go to `decoded`.
CodeStream byte_codes_until(int next_free, Samples& decoded) {
    CodeStream s;
    s.clear();
    for (int k = 0; decoded.empty() || s.next_free() < next_free; ++k) {
        const int v = (k * 37 + 11) % 256;
        s.data(v);
        decoded.push_back(static_cast<std::uint16_t>(v));
    }
    return s;
}

// One strip under one row of `request` 8-bit samples.
ReadOutcome read_strip(const Bytes& strip, const StripRead& r = {}) { return read_one_strip(strip, kLzw, r); }

Samples expected_for(std::size_t request, const Samples& bytes) {
    return request == 0 ? Samples{0} : bytes;
}

struct LzwCase {
    std::string name;
    Bytes strip;
    StripRead read;
    std::string want;  // "ok" or the message
    Samples samples;   // the decoded bytes when "ok"
};

std::vector<LzwCase> lzw_cases() {
    const Bytes clear_end{0x80, 0x40, 0x40};
    auto s = [] { return CodeStream(); };
    const Bytes abc = s().clear().data({65, 66}).end().bytes();  // 36 bits: 5 bytes
    Bytes ones_padding = s().clear().data(65).end().bytes();     // 27 bits: 5 bits of padding
    ones_padding.back() |= 0x1F;

    return {
        // Clear, EndOfInformation.
        {"ClearEndNoRequest", clear_end, req(0), "ok", {}},
        {"ClearEndNoRequestBigEndian", clear_end, req(0, Order::big), "ok", {}},
        {"ClearEndByteRequested", clear_end, req(1), "LZW unexpected end of code.", {}},
        {"ClearEndTrailingByte", {0x80, 0x40, 0x40, 0x00}, req(0), "LZW too many codes.", {}},
        {"ByteCount0", clear_end, budget(0, 0), "LZW too few codes.", {}},
        {"ByteCount1", clear_end, budget(0, 1), "LZW too few codes.", {}},
        {"ByteCount2", clear_end, budget(0, 2), "LZW too few codes.", {}},

        {"FirstCodeByte", s().data(65).end().bytes(), req(1), "LZW missing first clear code.", {}},
        {"FirstCodeEnd", s().end().bytes(), req(0), "LZW missing first clear code.", {}},
        {"CodeEqualsNextFree", s().clear().data({65, 258}).end().bytes(), req(3), "ok", {65, 65, 65}},
        {"CodeEqualsNextFreeBigEndian", s().clear().data({65, 258}).end().bytes(), req(3, Order::big),
         "ok", {65, 65, 65}},
        {"CodeAboveNextFree", s().clear().data({65, 259}).end().bytes(), req(3), "LZW too large code.", {}},
        {"TwoClears", s().clear().put(kClear).end().bytes(), req(1), "LZW unknown code after clear code.", {}},
        {"TableCodeAfterClear", s().clear().put(258).end().bytes(), req(1),
         "LZW unknown code after clear code.", {}},
        // Entry 258 existed before the second Clear code, not after it.
        {"TableCodeAfterLaterClear", s().clear().data({65, 66}).clear().put(258).end().bytes(), req(3),
         "LZW unknown code after clear code.", {}},
        {"EndAfterLaterClear", s().clear().data(65).clear().end().bytes(), req(2),
         "LZW unexpected end of code.", {}},
        {"ClearAgainMidStrip", s().clear().data({65, 258}).clear().data({66, 258}).end().bytes(), req(6),
         "ok", {65, 65, 65, 66, 66, 66}},

        // The strict end of the strip.
        {"RowsNeedMore", abc, req(3), "LZW unexpected end of code.", {}},
        {"CutInsideString", s().clear().data({65, 258}).end().bytes(), req(2), "LZW too many codes.", {}},
        {"CutBetweenStrings", abc, req(1), "LZW missing end of codes.", {}},
        {"NoEndCode", s().clear().data({65, 66}).bytes(), req(2), "LZW too few codes.", {}},
        {"ClearBeforeEnd", s().clear().data({65, 66}).clear().end().bytes(), req(2), "ok", {65, 66}},
        {"ClearClearEnd", s().clear().data(65).clear().put(kClear).end().bytes(), req(1),
         "LZW missing end of codes.", {}},
        {"PaddingBitsIgnored", ones_padding, req(1), "ok", {65}},

        // Short budgets and files cut short; the budget is tested first.
        {"BudgetEndsBeforeEndCode", abc, budget(2, 4), "LZW too few codes.", {}},
        {"BudgetEndsInsideData", abc, budget(2, 2), "LZW too few codes.", {}},
        {"FileEndsBeforeEndCode", abc, budget(2, 5, 1), "unexpected end of file.", {}},
        {"FileEndsInsideData", abc, budget(2, 5, 3), "unexpected end of file.", {}},
        {"FileEndsInsideClearCode", abc, budget(2, 5, 4), "unexpected end of file.", {}},
        // The code stream ends inside the file; only the count reaches past it.
        {"ByteCountPastFile", abc, budget(2, 6), "LZW too many codes.", {}},
    };
}

const std::vector<LzwCase>& all_lzw_cases() {
    static const std::vector<LzwCase> cases = lzw_cases();
    return cases;
}

class LzwStrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LzwStrip, DecodesOrFailsWithItsMessage) {
    const LzwCase& c = all_lzw_cases()[GetParam()];
    const ReadOutcome out = read_strip(c.strip, c.read);
    ASSERT_EQ(out.status(), c.want);
    if (c.want == "ok") {
        EXPECT_EQ(out.samples(), expected_for(c.read.request, c.samples));
    }
}

INSTANTIATE_TEST_SUITE_P(Lzw, LzwStrip, ::testing::Range<std::size_t>(0, all_lzw_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return all_lzw_cases()[info.param].name;
                         });

// Byte codes until the table is full, with the oldest table code (two
// bytes) right after each growth: the widths 9 to 12 have to be right for
// every code, and a table code at a new width is copied out correctly.
TEST(LzwWidth, GrowsAt511And1023And2047UntilTheTableIsFull) {
    CodeStream s;
    Samples want;
    s.clear();
    int k = 0;
    while (s.next_free() < 4096) {
        const int nf = s.next_free();
        if (nf == 511 || nf == 1023 || nf == 2047) {
            ASSERT_EQ(s.width(), nf == 511 ? 10 : nf == 1023 ? 11 : 12);
            s.data(258);
            want.insert(want.end(), {want[0], want[1]});
        } else {
            const int v = (k++ * 53 + 7) % 256;
            s.data(v);
            want.push_back(static_cast<std::uint16_t>(v));
        }
    }
    s.end();  // 12 bits: the full table is no growth point
    const ReadOutcome out = read_strip(s.bytes(), req(want.size()));
    ASSERT_EQ(out.status(), "ok");
    EXPECT_EQ(out.samples(), want);
}

// After the last table entry: the end code (with an optional Clear code in
// front) at a growth point is accepted at the width before and after the
// growth; one code earlier or later only at the current width.
TEST(LzwWidth, EndCodeAtAndAroundGrowthPoints) {
    for (int growth : {511, 1023, 2047}) {
        const int narrow = lzw_width_for(growth - 1);
        const int wide = lzw_width_for(growth);
        ASSERT_EQ(wide, narrow + 1);
        for (int offset : {-1, 0, 1}) {
            for (bool with_clear : {false, true}) {
                for (int end_width : {narrow, wide}) {
                    Samples want;
                    CodeStream s = byte_codes_until(growth + offset, want);
                    ASSERT_EQ(s.next_free(), growth + offset);
                    if (with_clear) {
                        s.put(kClear, end_width).put(kEnd, 9);
                    } else {
                        s.put(kEnd, end_width);
                    }
                    const bool current = end_width == (offset < 0 ? narrow : wide);
                    const bool accepted = offset == 0 || current;
                    Bytes strip = s.bytes();
                    // A rejected end code is read whole, not cut by the budget.
                    if (!accepted) strip.push_back(0);
                    SCOPED_TRACE("next free " + std::to_string(growth + offset) + ", end code " +
                                 std::to_string(end_width) + " bits" + (with_clear ? " after Clear" : ""));
                    const ReadOutcome out = read_strip(strip, req(want.size()));
                    if (accepted) {
                        ASSERT_EQ(out.status(), "ok");
                        EXPECT_EQ(out.samples(), want);
                    } else {
                        EXPECT_EQ(out.status(), "LZW missing end of codes.");
                    }
                }
            }
        }
    }
}

// Entries 258 to 4095 made by byte codes: the table is full (next free
// 4096) and only a Clear code or the end may follow.
TEST(LzwTable, FullTableTakesOnlyClearOrEnd) {
    Samples full;
    const CodeStream base = byte_codes_until(4096, full);
    ASSERT_EQ(full.size(), 3839u);
    ASSERT_EQ(base.width(), 12);

    Samples more = full;
    more.insert(more.end(), {5, 6, 5, 6});
    struct Case {
        std::string name;
        CodeStream stream;
        std::size_t request;
        std::string want;
        Samples samples;
    };
    const std::vector<Case> cases = {
        {"End", CodeStream(base).end(), full.size(), "ok", full},
        {"ClearEnd", CodeStream(base).put(kClear).put(kEnd, 9), full.size(), "ok", full},
        {"ClearThenData", CodeStream(base).clear().data({5, 6, 258}).end(), more.size(), "ok", more},
        {"ByteCode", CodeStream(base).put(65).end(), full.size() + 1, "LZW code table overflow.", {}},
        {"LastTableCode", CodeStream(base).put(4095).end(), full.size() + 1, "LZW code table overflow.", {}},
        {"EndWhileRequested", CodeStream(base).end(), full.size() + 1, "LZW unexpected end of code.", {}},
        {"ClearThenTableCode", CodeStream(base).clear().put(258).end(), full.size() + 1,
         "LZW unknown code after clear code.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome out = read_strip(c.stream.bytes(), req(c.request, Order::big));
        ASSERT_EQ(out.status(), c.want);
        if (c.want == "ok") {
            EXPECT_EQ(out.samples(), c.samples);
        }
    }
}

// Every code defines the code itself (the longest strings there can be):
// 1 + 2 + ... + 3839 bytes after one Clear code, until the table is full.
TEST(LzwTable, LongestStringsFillTheTable) {
    CodeStream s;
    s.clear().data(0x5A);
    while (s.next_free() < 4096) s.data(s.next_free());
    s.end();
    GrayImage g;
    g.width = 3839;
    g.height = 1920;  // 3839 * 3840 / 2 bytes
    g.compression = kLzw;
    g.strips = {s.bytes()};
    const ReadOutcome out = read_bytes(gray_image(Order::little, g).bytes());
    ASSERT_EQ(out.status(), "ok");
    const Samples samples = out.samples();
    ASSERT_EQ(samples.size(), 3839u * 1920u);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0x5A), static_cast<std::ptrdiff_t>(samples.size()));
}

// Strings run on from one row into the next, and every strip starts with
// its own table: strip 1 defines entry 258 differently from strip 0.
TEST(LzwStrips, StringsCrossRowsAndEachStripStartsAfresh) {
    for (Order order : {Order::little, Order::big}) {
        SCOPED_TRACE(order_name(order));
        GrayImage g;
        g.width = 3;
        g.height = 4;
        g.rows_per_strip = 2;
        g.compression = kLzw;
        g.strips = {CodeStream().clear().data({1, 2, 258, 259}).end().bytes(),
                    CodeStream().clear().data({7, 8, 258, 7, 9}).end().bytes()};
        const ReadOutcome out = read_bytes(gray_image(order, g).bytes());
        ASSERT_EQ(out.status(), "ok");
        EXPECT_EQ(out.samples(), (Samples{1, 2, 1, 2, 2, 1, 7, 8, 7, 8, 7, 9}));
    }
}

// A string that the last row of a strip does not take entirely is an error
// even when the next strip is fine.
TEST(LzwStrips, StringCutAtStripEnd) {
    GrayImage g;
    g.width = 2;
    g.height = 2;
    g.rows_per_strip = 1;
    g.compression = kLzw;
    g.strips = {CodeStream().clear().data({65, 258}).end().bytes(),
                CodeStream().clear().data({66, 67}).end().bytes()};
    EXPECT_EQ(read_bytes(gray_image(Order::little, g).bytes()).status(), "LZW too many codes.");
}

// Fill order 2 describes the stored bytes: reversing the bits of every byte
// of a code stream gives the same samples, unpacked most significant bit
// first; the unreversed stream is not a code stream at all.
TEST(LzwFillOrder, ReversedStoredBytesDecodeLikeFillOrder1) {
    const Bytes stream = CodeStream().clear().data({0xC1, 0x03, 258}).end().bytes();
    Bytes reversed = stream;
    for (std::uint8_t& b : reversed) b = reverse_bits(b);

    for (std::uint16_t bits : {1, 8}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        GrayImage g;
        g.bits = bits;
        g.width = bits == 1 ? 32 : 4;
        g.compression = kLzw;
        g.fill_order = 2;
        g.strips = {reversed};
        const ReadOutcome out = read_bytes(gray_image(Order::big, g).bytes());
        ASSERT_EQ(out.status(), "ok");
        if (bits == 8) {
            EXPECT_EQ(out.samples(), (Samples{0xC1, 0x03, 0xC1, 0x03}));
        } else {
            const Samples row{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1};
            Samples want = row;
            want.insert(want.end(), row.begin(), row.end());
            EXPECT_EQ(out.samples(), want);
        }

        g.strips = {stream};
        EXPECT_EQ(read_bytes(gray_image(Order::big, g).bytes()).status(), "LZW missing first clear code.");
    }
}

// Stored differences for horizontal prediction, in the file's byte order.
Bytes differenced(const Samples& samples, std::uint32_t width, std::uint16_t bits, Order order) {
    const std::uint32_t mask = bits == 16 ? 0xFFFF : 0xFF;
    Bytes out;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint32_t d = i % width == 0 ? samples[i] : (samples[i] - samples[i - 1]) & mask;
        if (bits == 8) {
            out.push_back(static_cast<std::uint8_t>(d));
        } else if (order == Order::big) {
            out.insert(out.end(), {static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)});
        } else {
            out.insert(out.end(), {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8)});
        }
    }
    return out;
}

// Differencing is undone per row after decoding, over strips of 2, 2 and 1
// rows, at 8 and 16 bits in both byte orders.
TEST(LzwStrips, PredictorOverSeveralStrips) {
    const std::uint32_t width = 4;
    const std::uint32_t height = 5;
    for (std::uint16_t bits : {8, 16}) {
        for (Order order : {Order::little, Order::big}) {
            SCOPED_TRACE(std::string(order_name(order)) + " bits " + std::to_string(bits));
            std::mt19937 rng(bits * 2 + (order == Order::big ? 1 : 0));
            std::uniform_int_distribution<std::uint32_t> value(0, bits == 16 ? 0xFFFF : 0xFF);
            Samples want(width * height);
            for (auto& v : want) v = static_cast<std::uint16_t>(value(rng));
            want[1] = 0;  // a wrap-around after the random first sample
            GrayImage g;
            g.width = width;
            g.height = height;
            g.bits = bits;
            g.rows_per_strip = 2;
            g.compression = kLzw;
            g.predictor = 2;
            for (std::uint32_t r = 0; r < height; r += 2) {
                const std::uint32_t rows = std::min(2u, height - r);
                const Samples part(want.begin() + r * width, want.begin() + (r + rows) * width);
                g.strips.push_back(lzw_encode(differenced(part, width, bits, order)));
            }
            const ReadOutcome out = read_bytes(gray_image(order, g).bytes());
            ASSERT_EQ(out.status(), "ok");
            EXPECT_EQ(out.samples(), want);
        }
    }
}

// Long strips from the test encoder: a single strip longer than the reader's
// read-ahead window, and many strips whose table is cleared at 4096, each
// ending with the end code at the width the encoder chose.
TEST(LzwStrips, LongStreams) {
    std::mt19937 rng(11);
    struct Config {
        std::uint32_t width, height, rows_per_strip;
        int value_range;
        LzwOptions options;
    };
    for (const Config& c : {Config{1000, 900, 0, 256, {}}, Config{997, 60, 7, 6, {4096, true}},
                            Config{1021, 40, 3, 3, {4094, false}}}) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " rows per strip " + std::to_string(c.rows_per_strip));
        std::uniform_int_distribution<int> value(0, c.value_range - 1);
        Bytes data(static_cast<std::size_t>(c.width) * c.height);
        for (auto& v : data) v = static_cast<std::uint8_t>(value(rng));
        GrayImage g;
        g.width = c.width;
        g.height = c.height;
        g.rows_per_strip = c.rows_per_strip;
        g.compression = kLzw;
        const std::size_t per_strip =
            static_cast<std::size_t>(c.width) * (c.rows_per_strip == 0 ? c.height : c.rows_per_strip);
        for (std::size_t at = 0; at < data.size(); at += per_strip) {
            const std::size_t end = std::min(data.size(), at + per_strip);
            g.strips.push_back(lzw_encode(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                data.begin() + static_cast<std::ptrdiff_t>(end)),
                                          c.options));
        }
        if (c.rows_per_strip == 0) {
            ASSERT_GT(g.strips[0].size(), std::size_t{1} << 20);
        }
        const ReadOutcome out = read_bytes(gray_image(Order::little, g).bytes());
        ASSERT_EQ(out.status(), "ok");
        EXPECT_EQ(out.samples(), Samples(data.begin(), data.end()));
    }
}

}  // namespace
