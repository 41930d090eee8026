// LZW strips built code by code: the first Clear code, every message and the
// order of its checks, the width growth points, the full table, the strict
// end of a strip (with the end code at either width where the width grew),
// strings across rows, strips cut by the budget or by the end of the file,
// fill order 2 and differencing over several strips. The decoder reads most
// codes several at a time from the middle of a strip and only the last few
// bytes code by code, so every check is also tried deep inside long strips,
// and random streams are compared with a plain decoder written from the
// rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
    std::size_t bit_count() const { return writer_.bit_count(); }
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

// A plain decoder of one strip, written straight from the rules: prefix
// and suffix tables, a stack per string, one code at a time, no read-ahead.
// `rows` rows of `row_bytes` bytes are requested, then the strip must end.
// Returns the first failure's message, or "ok" with the decoded bytes.
struct PlainResult {
    std::string status = "ok";
    Bytes bytes;
};

PlainResult plain_decode(const Bytes& strip, std::size_t row_bytes, std::size_t rows) {
    struct Failure {
        const char* message;
    };
    const std::uint64_t total_bits = std::uint64_t{strip.size()} * 8;
    std::uint64_t pos = 0;
    auto peek = [&](std::uint64_t at, int width) {
        if (at + static_cast<unsigned>(width) > total_bits) throw Failure{"LZW too few codes."};
        int c = 0;
        for (int i = 0; i < width; ++i) {
            const std::uint64_t bit = at + static_cast<unsigned>(i);
            c = (c << 1) | ((strip[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return c;
    };
    auto read = [&](int width) {
        const int c = peek(pos, width);
        pos += static_cast<unsigned>(width);
        return c;
    };
    std::vector<int> prefix(4096), suffix(4096);
    std::vector<std::uint8_t> stack;  // last byte first
    int width = 9, next_free = 258, old = 0;
    auto push_string = [&](int code) {
        while (code >= 258) {
            stack.push_back(static_cast<std::uint8_t>(suffix[code]));
            code = prefix[code];
        }
        stack.push_back(static_cast<std::uint8_t>(code));
    };
    auto next_byte = [&]() -> std::uint8_t {
        if (stack.empty()) {
            int c = read(width);
            if (c == kEnd) throw Failure{"LZW unexpected end of code."};
            if (c == kClear) {
                width = 9;
                next_free = 258;
                c = read(9);
                if (c == kEnd) throw Failure{"LZW unexpected end of code."};
                if (c > 255) throw Failure{"LZW unknown code after clear code."};
                old = c;
                return static_cast<std::uint8_t>(c);
            }
            if (c > next_free) throw Failure{"LZW too large code."};
            if (next_free == 4096) throw Failure{"LZW code table overflow."};
            if (c < next_free) {
                push_string(c);
            } else {
                push_string(old);
                stack.insert(stack.begin(), stack.back());
            }
            prefix[next_free] = old;
            suffix[next_free] = stack.back();
            ++next_free;
            if (next_free == (1 << width) - 1 && width < 12) ++width;
            old = c;
        }
        const std::uint8_t b = stack.back();
        stack.pop_back();
        return b;
    };
    // An optional Clear code and the end code from `at`, the first at `w` bits.
    auto end_codes = [&](std::uint64_t at, int w) -> std::optional<std::uint64_t> {
        int c = peek(at, w);
        at += static_cast<unsigned>(w);
        if (c == kClear) {
            c = peek(at, 9);
            at += 9;
        }
        if (c != kEnd) return std::nullopt;
        return at;
    };

    PlainResult r;
    try {
        if (read(9) != kClear) throw Failure{"LZW missing first clear code."};
        pos = 0;  // the Clear code is read again by the first request
        for (std::size_t i = 0; i < row_bytes * rows; ++i) r.bytes.push_back(next_byte());
        // At a growth point the end code may have either width, the narrower
        // tried first; its failure is the one reported.
        const bool at_growth = next_free == (1 << (width - 1)) - 1;
        std::optional<std::uint64_t> end;
        const char* fault = nullptr;
        try {
            end = end_codes(pos, at_growth ? width - 1 : width);
        } catch (const Failure& f) {
            fault = f.message;
        }
        if (!end && at_growth) {
            try {
                end = end_codes(pos, width);
            } catch (const Failure&) {
            }
        }
        if (!end) throw Failure{fault != nullptr ? fault : "LZW missing end of codes."};
        if (!stack.empty()) throw Failure{"LZW too many codes."};
        if ((*end + 7) / 8 != strip.size()) throw Failure{"LZW too many codes."};
    } catch (const Failure& f) {
        r.status = f.message;
        r.bytes.clear();
    }
    return r;
}

// Reads one 8-bit strip of `rows` rows of `row_bytes` samples.
ReadOutcome read_rows_of(const Bytes& strip, std::size_t row_bytes, std::size_t rows) {
    GrayImage g;
    g.width = static_cast<std::uint32_t>(row_bytes);
    g.height = static_cast<std::uint32_t>(rows);
    g.rows_per_strip = g.height;
    g.compression = kLzw;
    g.strips = {strip};
    return read_bytes(gray_image(Order::little, g).bytes());
}

// Code streams that look like real data at every scale: byte codes, recent
// table codes (whose strings grow long), the code being defined (runs of it
// make strings of hundreds of bytes), Clear codes now and then and a full
// table now and then; some carry one defect at a random point.
struct RandomStream {
    Bytes strip;
    std::string defect;  // what was planted, for the trace
};

RandomStream random_stream(std::mt19937& rng) {
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    CodeStream s;
    s.clear().data(static_cast<int>(rng() % 256));
    const int codes = 50 + static_cast<int>(rng() % 6000);
    const int defect_at = chance(35) ? static_cast<int>(rng() % static_cast<unsigned>(codes)) : -1;
    const bool long_runs = chance(30);
    RandomStream out;
    for (int k = 0; k < codes; ++k) {
        if (k == defect_at) {
            switch (rng() % 5) {
                case 0: out.defect = "too large"; s.put(s.next_free() + 1 + static_cast<int>(rng() % 3) % (4095 - s.next_free() + 1)); break;
                case 1: out.defect = "clear, clear"; s.clear().put(kClear); break;
                case 2: out.defect = "clear, table code"; s.clear().put(258 + static_cast<int>(rng() % 100)); break;
                case 3: out.defect = "early end"; s.end(); break;
                default: out.defect = "clear, end"; s.clear().end(); break;
            }
            // Whatever follows may not be reached.
        }
        if (s.next_free() == 4096) {
            if (chance(5)) {
                out.defect = "full table";
                s.put(static_cast<int>(rng() % 4096));
            }
            s.clear().data(static_cast<int>(rng() % 256));
            continue;
        }
        const int nf = s.next_free();
        const int pick = static_cast<int>(rng() % 100);
        if (chance(1) && nf > 300) {
            s.clear().data(static_cast<int>(rng() % 256));
        } else if (pick < (long_runs ? 40 : 8)) {
            s.data(nf);  // the code being defined
        } else if (pick < 55 && nf > 258) {
            s.data(nf - 1 - static_cast<int>(rng() % std::min(nf - 258, 40)));
        } else if (pick < 75 && nf > 258) {
            s.data(258 + static_cast<int>(rng() % static_cast<unsigned>(nf - 258)));
        } else {
            s.data(static_cast<int>(rng() % 256));
        }
    }
    if (chance(10)) s.put(kClear);
    s.end();
    out.strip = s.bytes();
    return out;
}

// The reader against the plain decoder on random streams under rows that
// take the stream exactly, or a little less or more than it holds, or from
// a strip cut short: the same bytes, or the same first failure.
TEST(LzwDifferential, RandomStreamsAgreeWithAPlainDecoder) {
    std::mt19937 rng(20261215);
    int agreed_ok = 0;
    for (int round = 0; round < 400; ++round) {
        RandomStream r = random_stream(rng);
        // The stream's own length, from a read that takes nothing, then rows
        // that divide it.
        PlainResult whole = plain_decode(r.strip, 1, 0);
        std::size_t total = 0;
        if (whole.status == "LZW missing end of codes." || whole.status == "ok") {
            // Decode until the first failure to learn how much there is.
            std::size_t lo = 0, hi = 1;
            while (plain_decode(r.strip, hi, 1).status != "LZW unexpected end of code." && hi < (1u << 24)) hi *= 2;
            while (lo + 1 < hi) {
                const std::size_t mid = (lo + hi) / 2;
                (plain_decode(r.strip, mid, 1).status == "LZW unexpected end of code." ? hi : lo) = mid;
            }
            total = lo;
        }
        if (total == 0) total = 1 + rng() % 5000;
        std::size_t rows = 1 + rng() % 6;
        while (total % rows != 0) --rows;
        std::size_t row_bytes = total / rows;
        switch (rng() % 8) {
            case 0: row_bytes += 1 + rng() % 3; break;
            case 1: row_bytes = row_bytes > 3 ? row_bytes - 1 - rng() % 3 : row_bytes; break;
            case 2: r.strip.resize(r.strip.size() - std::min<std::size_t>(r.strip.size() - 1, 1 + rng() % 20)); break;
            default: break;
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(r.strip.size()) + " bytes, " +
                     std::to_string(rows) + " rows of " + std::to_string(row_bytes) +
                     (r.defect.empty() ? "" : ", planted " + r.defect));
        const PlainResult want = plain_decode(r.strip, row_bytes, rows);
        const ReadOutcome got = read_rows_of(r.strip, row_bytes, rows);
        ASSERT_EQ(got.status(), want.status);
        if (want.status == "ok") {
            ++agreed_ok;
            ASSERT_EQ(got.samples(), Samples(want.bytes.begin(), want.bytes.end()));
        }
    }
    // Enough of the streams decode whole for the comparison of bytes to count.
    EXPECT_GT(agreed_ok, 100);
}

// Every check where the reader takes codes several at a time: each defect
// comes after 3000 good codes and before at least 60 more bytes of codes,
// at each of the four places in a group of codes read together. Rows that
// end right before a bad code must not reach it.
TEST(LzwDeepInStrip, EveryCheckFarFromTheStripEnds) {
    struct Case {
        std::string name;
        std::function<void(CodeStream&)> defect;
        std::size_t more;  // bytes requested past the good codes
        std::string want;
    };
    const std::vector<Case> cases = {
        {"TooLargeCode", [](CodeStream& s) { s.put(s.next_free() + 1); }, 1, "LZW too large code."},
        {"LargestCode", [](CodeStream& s) { s.put(4095); }, 1, "LZW too large code."},
        {"EndCode", [](CodeStream& s) { s.end(); }, 1, "LZW unexpected end of code."},
        {"ClearThenEnd", [](CodeStream& s) { s.clear().end(); }, 1, "LZW unexpected end of code."},
        {"ClearThenClear", [](CodeStream& s) { s.clear().put(kClear); }, 1, "LZW unknown code after clear code."},
        {"ClearThenTableCode", [](CodeStream& s) { s.clear().put(258); }, 1, "LZW unknown code after clear code."},
        {"RowsEndBeforeTooLargeCode", [](CodeStream& s) { s.put(s.next_free() + 1); }, 0,
         "LZW missing end of codes."},
        {"RowsEndBeforeClearClear", [](CodeStream& s) { s.clear().put(kClear); }, 0, "LZW missing end of codes."},
        {"RowsEndBeforeData", [](CodeStream& s) { s.data(65); }, 0, "LZW missing end of codes."},
    };
    for (const Case& c : cases) {
        for (int lead = 3000; lead < 3004; ++lead) {
            SCOPED_TRACE(c.name + " after " + std::to_string(lead) + " codes");
            // Good codes: the bytes 0, 1, 2, ... and now and then the code
            // being defined (a string one longer than the last).
            CodeStream s;
            std::size_t good = 1, last = 1;
            s.clear().data(0);
            for (int k = 1; k < lead; ++k) {
                if (s.next_free() == 4094) {
                    s.clear().data(k % 256);
                    last = 1;
                } else if (k % 7 == 0) {
                    s.data(s.next_free());
                    ++last;
                } else {
                    s.data(k % 256);
                    last = 1;
                }
                good += last;
            }
            c.defect(s);
            for (int k = 0; k < 40; ++k) s.data(k);
            s.end();
            EXPECT_EQ(read_rows_of(s.bytes(), good + c.more, 1).status(), c.want);
        }
    }
}

// A full table far from the strip's end: only Clear or the end may follow,
// as at the end of a strip.
TEST(LzwDeepInStrip, FullTableFarFromTheStripEnd) {
    Samples full;
    const CodeStream base = byte_codes_until(4096, full);
    auto with_tail = [](CodeStream s) {
        for (int k = 0; k < 40; ++k) s.data(k);
        return s.end().bytes();
    };
    Samples cleared = full;
    cleared.push_back(9);
    for (int k = 0; k < 40; ++k) cleared.push_back(static_cast<std::uint16_t>(k));
    EXPECT_EQ(read_rows_of(with_tail(CodeStream(base).put(65)), full.size() + 1, 1).status(),
              "LZW code table overflow.");
    EXPECT_EQ(read_rows_of(with_tail(CodeStream(base).put(300)), full.size() + 1, 1).status(),
              "LZW code table overflow.");
    const ReadOutcome out = read_rows_of(with_tail(CodeStream(base).clear().data(9)), cleared.size(), 1);
    ASSERT_EQ(out.status(), "ok");
    EXPECT_EQ(out.samples(), cleared);
}

// A strip cut short by its byte count, read one row at a time: every row
// whose codes lie wholly inside the budget arrives, and the row that needs
// the first code past it fails with "LZW too few codes.". Codes read
// several at a time never reach past the budget, wherever it ends.
TEST(LzwDeepInStrip, RowsUpToTheBudgetArriveOneRowAtATime) {
    // Byte codes only: one byte per code, at widths 9 to 12.
    CodeStream s;
    s.clear();
    std::vector<std::size_t> end_bits;  // the stream's length after each code
    for (int k = 0; k < 3000; ++k) {
        s.data((k * 37) % 256);
        end_bits.push_back(s.bit_count());
    }
    s.end();
    // Short rows: a request of a few codes takes them from one load.
    for (std::uint32_t row : {3u, 4u, 5u, 50u}) {
        const std::uint32_t rows = 3000 / row;
        GrayImage g;
        g.width = row;
        g.height = rows;
        g.rows_per_strip = rows;
        g.compression = kLzw;
        g.strips = {s.bytes()};
        std::vector<std::uint16_t> cells(row);
        for (std::uint32_t first : {400u, 3000u}) {
            for (std::uint32_t budget = first; budget < first + 16; ++budget) {
                SCOPED_TRACE("rows of " + std::to_string(row) + ", budget " + std::to_string(budget));
                const std::size_t whole_codes = static_cast<std::size_t>(
                    std::upper_bound(end_bits.begin(), end_bits.end(), std::size_t{budget} * 8) - end_bits.begin());
                const std::uint32_t failing_row = static_cast<std::uint32_t>(whole_codes / row);
                TiffBuilder b = gray_image(Order::little, g);
                b.strip_byte_counts({budget});
                const std::string path = scratch_path("lzw-budget.tif");
                write_file(path, b.bytes());
                korvint::ImageReader reader;
                reader.open(path.c_str());
                reader.begin_rows();
                for (std::uint32_t r = 0; r < failing_row; ++r) ASSERT_NO_THROW(reader.read_rows(cells.data(), 1));
                try {
                    reader.read_rows(cells.data(), 1);
                    ADD_FAILURE() << "row " << failing_row << " arrived";
                } catch (const korvint::ReadError& e) {
                    EXPECT_STREQ(e.message(), "LZW too few codes.");
                }
            }
        }
    }
}

// Strings of every length from 1 to 70 (runs of the code being defined),
// and table codes a little way back (long strings that are not the last
// one), under rows of 1 to 40 bytes: rows end at every place in a string,
// and strings of 8, 16 and 17 bytes and more land at every offset of the
// history. The expected bytes come from the plain decoder.
TEST(LzwDeepInStrip, StringsOfEveryLengthAcrossRows) {
    CodeStream s;
    std::vector<std::size_t> lens(4096, 1);
    std::size_t total = 1, last = 1;
    s.clear().data(7);
    for (int round = 0; total < 60000; ++round) {
        const int nf = s.next_free();
        std::size_t len;
        if (nf >= 4000) {
            s.clear().data(round % 256);
            total += 1;
            last = 1;
            continue;
        }
        if (last >= 70) {
            len = 1;
            s.data(round % 256);  // the runs start again
        } else if (round % 3 != 0 || nf - 1 - round % 30 < 258) {
            len = last + 1;
            s.data(nf);
        } else {
            const int code = nf - 1 - round % 30;
            len = lens[static_cast<std::size_t>(code)];
            s.data(code);
        }
        lens[static_cast<std::size_t>(nf)] = last + 1;
        total += len;
        last = len;
    }
    // A whole number of rows for every row length below.
    for (int k = 0; total % 840 != 0; ++k, ++total) s.data(k % 256);
    s.end();
    const Bytes strip = s.bytes();
    const PlainResult plain = plain_decode(strip, total, 1);
    ASSERT_EQ(plain.status, "ok");
    const Samples want(plain.bytes.begin(), plain.bytes.end());
    for (std::size_t row : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 15, 20, 21, 24, 28, 30, 35, 40}) {
        SCOPED_TRACE("rows of " + std::to_string(row));
        const ReadOutcome out = read_rows_of(strip, row, total / row);
        ASSERT_EQ(out.status(), "ok");
        EXPECT_EQ(out.samples(), want);
    }
}

}  // namespace
