/*
 * Makes TIFF fields in host byte order and uses them in two directions: written into a small
 * source image in a chosen byte order, and held against what libtiff reads from an output. For the
 * second, read_back turns libtiff's answer and expected turns the KeptField into the same ReadBack
 * shape, so type, count, numbers and text compare directly. The comparison walks the library's tag
 * rules, not the wanted list, which also catches fields that should be absent.
 */
#include "support/kept_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace tiff_test {

using korvint::KeptField;

namespace {

// per is how many vector elements make up one TIFF value, because a field's count counts values:
// {300, 1} with per 2 gives count 1 and 8 bytes.
template <class T>
KeptField field_of(std::uint16_t tag, std::uint16_t type, const std::vector<T>& values, std::uint32_t per = 1) {
    KeptField f{tag, type, static_cast<std::uint32_t>(values.size() / per), {}};
    f.bytes.resize(values.size() * sizeof(T));
    std::memcpy(f.bytes.data(), values.data(), f.bytes.size());
    return f;
}
}  // namespace

KeptField rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
    return field_of<std::uint32_t>(tag, korvint::kTiffRational, {num, den}, 2);
}
KeptField shorts(std::uint16_t tag, const std::vector<std::uint16_t>& v) {
    return field_of(tag, korvint::kTiffShort, v);
}
KeptField doubles(std::uint16_t tag, const std::vector<double>& v) { return field_of(tag, korvint::kTiffDouble, v); }
KeptField text(std::uint16_t tag, const std::string& t) {
    std::vector<char> chars(t.begin(), t.end());
    // The terminating NUL belongs to an ASCII field's count, so "M" becomes 2 bytes with count 2.
    chars.push_back('\0');
    return field_of(tag, korvint::kTiffAscii, chars);
}

// Every field of every group, each of its type and count; values that need
// their byte order (fractions, negative and large doubles).
std::vector<KeptField> every_field() {
    // Counts and contents have to agree: in 34735 the fourth short says 2 keys follow, each of
    // four shorts, which makes 12 in all.
    return {
        text(271, "Make Co"),
        text(272, "M"),
        rational(282, 300, 1),
        rational(283, 100000, 3),
        shorts(296, {3}),
        text(305, "scan 2.1"),
        text(306, "2024:01:02 03:04:05"),
        text(316, "host-a"),
        text(33432, "(c) the lab"),
        doubles(33550, {0.5, 0.25, 0.0}),
        doubles(33922, {0, 0, 0, 350807.4, 5316081.3, 0, 10, 20, 0, 1.5e6, -2.25, 7}),
        doubles(34264, {1, 0, 0, 5, 0, -1, 0, 6, 0, 0, 1, 0, 0, 0, 0, 1}),
        shorts(34735, {1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 4326}),
        doubles(34736, {6378137.0, 298.257223563}),
        text(34737, "WGS 84|"),
    };
}

namespace {

struct ReadBack {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<double> numbers;
    std::string text;
};

// One field of the output as libtiff reads it; nullopt when it is absent.
std::optional<ReadBack> read_back(TIFF* tif, std::uint16_t tag) {
    // TIFF_ANY matches by tag alone. libtiff describes an unknown tag when it meets one in a
    // directory, so null here means absent; for a tag it knows, the failing TIFFGetField below
    // shows the absence.
    const TIFFField* f = TIFFFindField(tif, tag, TIFF_ANY);
    if (f == nullptr) return std::nullopt;
    ReadBack r;
    r.type = static_cast<std::uint16_t>(TIFFFieldDataType(f));
    // TIFFGetField is variadic, so each branch must pass pointers to what libtiff stores for that
    // kind of tag: a float, a 16-bit integer, a char pointer, or a count followed by a pointer.
    // The compiler cannot catch a mismatch, which would write through the wrong type.
    if (tag == 282 || tag == 283) {
        float v = 0;
        if (TIFFGetField(tif, tag, &v) != 1) return std::nullopt;
        r.count = 1;
        r.numbers = {v};
    } else if (tag == 296) {
        std::uint16_t v = 0;
        if (TIFFGetField(tif, tag, &v) != 1) return std::nullopt;
        r.count = 1;
        r.numbers = {double(v)};
    } else if (r.type == TIFF_ASCII && TIFFFieldPassCount(f)) {
        // A text libtiff does not know: its count comes with it.
        std::uint32_t count = 0;
        const char* t = nullptr;
        if (TIFFGetField(tif, tag, &count, &t) != 1) return std::nullopt;
        r.text = t;
        r.count = count;
    } else if (r.type == TIFF_ASCII) {
        const char* t = nullptr;
        if (TIFFGetField(tif, tag, &t) != 1) return std::nullopt;
        r.text = t;
        // No count comes back for these texts, so it is rebuilt as the length plus the NUL,
        // matching what text() stores.
        r.count = static_cast<std::uint32_t>(r.text.size() + 1);
    } else {
        std::uint32_t count = 0;
        void* p = nullptr;
        if (TIFFGetField(tif, tag, &count, &p) != 1) return std::nullopt;
        r.count = count;
        // Whatever is not SHORT is read as double here, so a kept tag of a further numeric type
        // needs its own branch.
        for (std::uint32_t i = 0; i < count; ++i)
            r.numbers.push_back(r.type == TIFF_SHORT ? double(static_cast<std::uint16_t*>(p)[i])
                                                     : static_cast<double*>(p)[i]);
    }
    return r;
}

// What libtiff should read back of a kept field.
ReadBack expected(const KeptField& f) {
    ReadBack r{f.type, f.count, {}, {}};
    if (f.type == korvint::kTiffAscii) {
        // Copies up to the first NUL, so the bytes must be terminated; the terminator itself shows
        // only in count.
        r.text.assign(reinterpret_cast<const char*>(f.bytes.data()));
        return r;
    }
    for (std::uint32_t i = 0; i < f.count; ++i) {
        if (f.type == korvint::kTiffShort) {
            std::uint16_t v;
            // The values lie in a plain byte buffer, and memcpy reads them without relying on
            // alignment.
            std::memcpy(&v, f.bytes.data() + 2 * i, 2);
            r.numbers.push_back(v);
        } else if (f.type == korvint::kTiffRational) {
            std::uint32_t v[2];
            std::memcpy(v, f.bytes.data() + 8 * i, 8);
            // 100000/3 becomes 33333.33203125 as a float. Without the narrowing, the exact
            // comparison with libtiff's value would fail.
            r.numbers.push_back(static_cast<float>(double(v[0]) / v[1]));  // libtiff holds a float
        } else {
            double v;
            std::memcpy(&v, f.bytes.data() + 8 * i, 8);
            r.numbers.push_back(v);
        }
    }
    return r;
}

}  // namespace

void expect_kept_fields(const std::string& path, const std::vector<KeptField>& kept, const std::string& what,
                        std::uint16_t directory) {
    QuietLibtiff quiet;
    TiffPtr tif(TIFFOpen(path.c_str(), "r"));
    ASSERT_TRUE(tif) << what;
    ASSERT_EQ(TIFFSetDirectory(tif.get(), directory), 1) << what << ": no directory " << directory;
    for (const korvint::KeptTagRule& rule : korvint::kept_tag_rules()) {
        const KeptField* want = nullptr;
        // The search runs to the end, so if kept holds a tag twice the last entry is the one
        // compared.
        for (const KeptField& f : kept)
            if (f.tag == rule.tag) want = &f;
        const std::optional<ReadBack> got = read_back(tif.get(), rule.tag);
        if (want == nullptr) {
            EXPECT_FALSE(got) << what << ": " << rule.name << " not kept, yet in the output";
            continue;
        }
        // Fatal, because got is dereferenced below.
        ASSERT_TRUE(got) << what << ": " << rule.name << " missing";
        const ReadBack e = expected(*want);
        EXPECT_EQ(got->type, e.type) << what << ": " << rule.name;
        EXPECT_EQ(got->count, e.count) << what << ": " << rule.name;
        EXPECT_EQ(got->numbers, e.numbers) << what << ": " << rule.name;
        EXPECT_EQ(got->text, e.text) << what << ": " << rule.name;
    }
    // Artist stays ours whatever the source said.
    const char* artist = nullptr;
    ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_ARTIST, &artist), 1);
    EXPECT_STREQ(artist, "RQ-aVK");
}

namespace {

void put16(Bytes& b, Order o, std::uint16_t v) {
    if (o == Order::little) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    else b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
}
// The halves go out in file order and put16 orders the bytes within each: 0x01020304 becomes 04 03
// 02 01 in little-endian order and 01 02 03 04 in big-endian order. put64 builds on this in the
// same way.
void put32(Bytes& b, Order o, std::uint32_t v) {
    if (o == Order::little) {
        put16(b, o, std::uint16_t(v));
        put16(b, o, std::uint16_t(v >> 16));
    } else {
        put16(b, o, std::uint16_t(v >> 16));
        put16(b, o, std::uint16_t(v));
    }
}
void put64(Bytes& b, Order o, std::uint64_t v) {
    if (o == Order::little) {
        put32(b, o, std::uint32_t(v));
        put32(b, o, std::uint32_t(v >> 32));
    } else {
        put32(b, o, std::uint32_t(v >> 32));
        put32(b, o, std::uint32_t(v));
    }
}
}  // namespace

// A field's values in the file's order (texts as they are).
Bytes kept_field_bytes(const KeptField& f, Order o) {
    Bytes b;
    // The loop header has no step: each case advances i by the element it consumed. f.bytes must
    // hold whole elements of its type, or the last memcpy would read past the end.
    for (std::size_t i = 0; i < f.bytes.size();) {
        switch (f.type) {
            case korvint::kTiffShort: {
                std::uint16_t v;
                std::memcpy(&v, f.bytes.data() + i, 2);
                put16(b, o, v);
                i += 2;
                break;
            }
            // A fraction is two separate 32-bit numbers, so each is reordered alone and the
            // numerator stays first. Swapping all 8 bytes at once would exchange it with the
            // denominator.
            case korvint::kTiffRational: {
                std::uint32_t v;
                std::memcpy(&v, f.bytes.data() + i, 4);
                put32(b, o, v);
                i += 4;
                break;
            }
            case korvint::kTiffDouble: {
                // Taken as an integer, the double's bit pattern is reordered as one 64-bit unit
                // and its value is never converted.
                std::uint64_t v;
                std::memcpy(&v, f.bytes.data() + i, 8);
                put64(b, o, v);
                i += 8;
                break;
            }
            default: b.push_back(f.bytes[i++]);
        }
    }
    return b;
}

TiffBuilder two_by_two(Order order) {
    GrayImage g;
    g.width = 2;
    g.height = 2;
    g.strips = {Bytes{1, 2, 3, 4}};
    return gray_image(order, g);
}

Bytes image_with_fields(Order order, const std::vector<KeptField>& fields) {
    TiffBuilder b = two_by_two(order);
    // The count is passed on unchanged, since reordering bytes does not alter the number of
    // values.
    for (const KeptField& f : fields) b.add_raw(f.tag, f.type, f.count, kept_field_bytes(f, order));
    return b.bytes();
}

}  // namespace tiff_test
