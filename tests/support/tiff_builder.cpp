/*
 * Lays out crafted TIFF files in memory and encodes LZW and PackBits data for their strips. The
 * builder's setters only record entries, strips and overrides; bytes() then fixes every position
 * first and writes header, directory, values and strips to match. gray_image fills a builder with
 * the usual single-channel tags, which a test can still alter before building. lzw_encode sends
 * its codes through LzwCodeWriter and follows the decoder's table size, because that sets the
 * width of each code.
 */
#include "support/tiff_builder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

namespace tiff_test {

namespace {

// Writes the low 16 bits and drops the rest: 0x12345 in little order gives 45 23.
void put16(Bytes& out, Order order, std::uint32_t v) {
    if (order == Order::little) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
}

void put32(Bytes& out, Order order, std::uint32_t v) {
    if (order == Order::little) {
        put16(out, order, v & 0xFFFFu);
        put16(out, order, v >> 16);
    } else {
        put16(out, order, v >> 16);
        put16(out, order, v & 0xFFFFu);
    }
}

Bytes encode_values(const Entry& e, Order order) {
    // Raw bytes are already as they lie in the file, so the byte order is not applied to them.
    if (e.raw) return *e.raw;
    Bytes out;
    for (std::uint32_t v : e.values) {
        switch (type_size(e.type)) {
            case 2: put16(out, order, v); break;
            case 4: put32(out, order, v); break;
            // One-byte types keep only the low byte of a value, so 300 is written as 44.
            default: out.push_back(static_cast<std::uint8_t>(v)); break;
        }
    }
    return out;
}

}  // namespace

std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case kShort: return 2;
        case kLong: return 4;
        default: return 1;
    }
}

TiffBuilder& TiffBuilder::mark(std::uint8_t first, std::uint8_t second) {
    mark0_ = first;
    mark1_ = second;
    return *this;
}

TiffBuilder& TiffBuilder::magic(std::uint16_t value) {
    magic_ = value;
    return *this;
}

TiffBuilder& TiffBuilder::ifd_offset(std::uint32_t value) {
    ifd_offset_ = value;
    return *this;
}

namespace {

Entry entry_of(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values,
               std::optional<std::uint32_t> count) {
    Entry e;
    e.tag = tag;
    e.type = type;
    // The size must be read before the next line moves the values away.
    e.count = count.value_or(static_cast<std::uint32_t>(values.size()));
    e.values = std::move(values);
    return e;
}

}  // namespace

TiffBuilder& TiffBuilder::add(std::uint16_t tag, std::uint16_t type,
                              std::vector<std::uint32_t> values,
                              std::optional<std::uint32_t> count) {
    return add_entry(entry_of(tag, type, std::move(values), count));
}

TiffBuilder& TiffBuilder::add_raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                                  Bytes raw) {
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.raw = std::move(raw);
    return add_entry(std::move(e));
}

TiffBuilder& TiffBuilder::add_ascii(std::uint16_t tag, const std::string& text) {
    Bytes raw(text.begin(), text.end());
    raw.push_back(0);
    // Taken before raw is moved. The terminating zero is included, so "abc" has count 4 and still
    // fits in the value field.
    const auto count = static_cast<std::uint32_t>(raw.size());
    return add_raw(tag, kAscii, count, std::move(raw));
}

TiffBuilder& TiffBuilder::add_at(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                                 std::uint32_t value_offset) {
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.value_offset = value_offset;
    return add_entry(std::move(e));
}

TiffBuilder& TiffBuilder::add_entry(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
}

TiffBuilder& TiffBuilder::set(std::uint16_t tag, std::uint16_t type,
                              std::vector<std::uint32_t> values,
                              std::optional<std::uint32_t> count) {
    return set_entry(entry_of(tag, type, std::move(values), count));
}

TiffBuilder& TiffBuilder::set_entry(Entry e) {
    if (Entry* old = find(e.tag)) {
        *old = std::move(e);
        return *this;
    }
    // Keep ascending tag order when the directory is sorted so far.
    auto pos = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& x) { return x.tag > e.tag; });
    entries_.insert(pos, std::move(e));
    return *this;
}

TiffBuilder& TiffBuilder::remove(std::uint16_t tag) {
    std::erase_if(entries_, [&](const Entry& e) { return e.tag == tag; });
    // Erasing alone is not enough for the two strip tags: bytes() would find none and fill them in
    // again.
    if (tag == kStripOffsets) auto_offsets_ = false;
    if (tag == kStripByteCounts) auto_counts_ = false;
    return *this;
}

// The pointer leads into entries_, so adding, inserting or removing an entry can invalidate it.
// The first of several duplicates is returned.
Entry* TiffBuilder::find(std::uint16_t tag) {
    for (Entry& e : entries_) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

TiffBuilder& TiffBuilder::strips(std::vector<Bytes> data, std::uint16_t type) {
    strips_ = std::move(data);
    // Kept apart from strips_ so that an empty list still counts as given: bytes() then writes
    // automatic entries with count 0.
    have_strips_ = true;
    strip_type_ = type;
    return *this;
}

TiffBuilder& TiffBuilder::strip_byte_counts(std::vector<std::uint32_t> counts) {
    // Takes effect only while the byte counts are automatic; an explicit StripByteCounts entry
    // wins over it.
    counts_override_ = std::move(counts);
    return *this;
}

TiffBuilder& TiffBuilder::strip_offsets(std::vector<std::uint32_t> offsets) {
    offsets_override_ = std::move(offsets);
    return *this;
}

TiffBuilder& TiffBuilder::strips_first(bool on) {
    strips_first_ = on;
    return *this;
}

TiffBuilder& TiffBuilder::tail(Bytes extra) {
    tail_ = std::move(extra);
    return *this;
}

Bytes TiffBuilder::bytes() const {
    // Automatic entries go into this copy, so the builder stays unchanged and can be altered and
    // built again.
    std::vector<Entry> entries = entries_;

    // Automatic strip entries get placeholder values of the right count now;
    // the offsets are known only once the layout is fixed.
    const bool auto_offsets = have_strips_ && auto_offsets_ && std::none_of(entries.begin(), entries.end(),
        [](const Entry& e) { return e.tag == kStripOffsets; });
    const bool auto_counts = have_strips_ && auto_counts_ && std::none_of(entries.begin(), entries.end(),
        [](const Entry& e) { return e.tag == kStripByteCounts; });
    auto insert_sorted = [&](Entry e) {
        auto pos = std::find_if(entries.begin(), entries.end(),
                                [&](const Entry& x) { return x.tag > e.tag; });
        entries.insert(pos, std::move(e));
    };
    if (auto_offsets) {
        Entry e;
        e.tag = kStripOffsets;
        e.type = strip_type_;
        e.values.assign(offsets_override_ ? offsets_override_->size() : strips_.size(), 0);
        e.count = static_cast<std::uint32_t>(e.values.size());
        insert_sorted(std::move(e));
    }
    if (auto_counts) {
        Entry e;
        e.tag = kStripByteCounts;
        e.type = strip_type_;
        if (counts_override_) {
            e.values = *counts_override_;
        } else {
            for (const Bytes& s : strips_) e.values.push_back(static_cast<std::uint32_t>(s.size()));
        }
        e.count = static_cast<std::uint32_t>(e.values.size());
        insert_sorted(std::move(e));
    }

    std::size_t strips_size = 0;
    for (const Bytes& s : strips_) strips_size += s.size();

    // An entry count of 2 bytes, 12 bytes per entry and a 4-byte next-directory offset: 10 entries
    // take 126 bytes, so with the directory at 8 the values start at 134.
    const std::size_t ifd_size = 2 + 12 * entries.size() + 4;
    std::size_t ifd_at = 8;
    std::size_t strips_at = 0;
    if (strips_first_) {
        strips_at = 8;
        // Rounds the directory up to an even offset: 5 strip bytes end at 13, so it goes to 14.
        ifd_at = 8 + strips_size + ((8 + strips_size) % 2);
    }
    // Out-of-line values follow the directory, each on an even offset.
    std::vector<std::size_t> value_at(entries.size(), 0);
    std::size_t cursor = ifd_at + ifd_size;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.value_offset) continue;
        // This size and the limit of 4 must agree with encode_values and the write loop below, or
        // the recorded offsets would not lead to the values.
        std::size_t size = e.raw ? e.raw->size() : e.values.size() * type_size(e.type);
        if (size <= 4) continue;
        cursor += cursor % 2;
        value_at[i] = cursor;
        cursor += size;
    }
    if (!strips_first_) strips_at = cursor;

    if (auto_offsets) {
        for (Entry& e : entries) {
            if (e.tag != kStripOffsets) continue;
            if (offsets_override_) {
                e.values = *offsets_override_;
            } else {
                // Strips lie back to back without padding: sizes 5 and 3 starting at 200 get
                // offsets 200 and 205.
                std::size_t at = strips_at;
                for (std::size_t s = 0; s < strips_.size(); ++s) {
                    e.values[s] = static_cast<std::uint32_t>(at);
                    at += strips_[s].size();
                }
            }
            break;
        }
    }

    Bytes out;
    const std::uint8_t m = order_ == Order::little ? 'I' : 'M';
    // Overriding the marks does not touch order_, so a header can announce one byte order while
    // the numbers follow the other.
    out.push_back(mark0_.value_or(m));
    out.push_back(mark1_.value_or(m));
    put16(out, order_, magic_);
    // An override changes only this number; the directory itself stays at ifd_at.
    put32(out, order_, ifd_offset_.value_or(static_cast<std::uint32_t>(ifd_at)));

    auto append_strips = [&] {
        for (const Bytes& s : strips_) out.insert(out.end(), s.begin(), s.end());
    };
    if (strips_first_) {
        append_strips();
        out.resize(ifd_at, 0);
    }

    put16(out, order_, static_cast<std::uint32_t>(entries.size()));
    std::vector<Bytes> out_of_line(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        put16(out, order_, e.tag);
        put16(out, order_, e.type);
        put32(out, order_, e.count);
        if (e.value_offset) {
            put32(out, order_, *e.value_offset);
            continue;
        }
        Bytes data = encode_values(e, order_);
        if (data.size() <= 4) {
            // Short values are left-justified in the four-byte field in both byte orders: a
            // big-endian SHORT 8 becomes 00 08 00 00.
            data.resize(4, 0);
            out.insert(out.end(), data.begin(), data.end());
        } else {
            put32(out, order_, static_cast<std::uint32_t>(value_at[i]));
            out_of_line[i] = std::move(data);
        }
    }
    put32(out, order_, 0);  // no next directory

    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Empty means the value went inline or has its own offset, since data stored here is
        // longer than 4 bytes.
        if (out_of_line[i].empty()) continue;
        // Only grows the file, by at most one zero byte, because the layout pass placed the values
        // in this same order.
        out.resize(value_at[i], 0);
        out.insert(out.end(), out_of_line[i].begin(), out_of_line[i].end());
    }
    if (!strips_first_) {
        out.resize(strips_at, 0);
        append_strips();
    }
    out.insert(out.end(), tail_.begin(), tail_.end());
    return out;
}

TiffBuilder gray_image(Order order, const GrayImage& image) {
    TiffBuilder b(order);
    b.add(kImageWidth, kLong, {image.width});
    b.add(kImageLength, kLong, {image.height});
    b.add(kBitsPerSample, kShort, {image.bits});
    b.add(kCompression, kShort, {image.compression});
    b.add(kPhotometric, kShort, {image.photometric});
    if (image.fill_order != 1) b.add(kFillOrder, kShort, {image.fill_order});
    if (image.description) b.add_ascii(kImageDescription, *image.description);
    b.add(kSamplesPerPixel, kShort, {1});
    if (image.rows_per_strip != 0) b.add(kRowsPerStrip, kLong, {image.rows_per_strip});
    b.add(kPlanarConfig, kShort, {1});
    if (image.predictor != 1) b.add(kPredictor, kShort, {image.predictor});
    // No strip entries are added here; bytes() slots tags 273 and 279 into the order once the
    // layout is known.
    b.strips(image.strips, image.strip_type);
    return b;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void LzwCodeWriter::put(std::uint32_t code, int width) {
    for (int i = width - 1; i >= 0; --i) {
        // A new byte starts only when the last one is full, so codes run across byte boundaries:
        // code 256 in 9 bits gives 80 00.
        if (bits_ % 8 == 0) out_.push_back(0);
        if ((code >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
        ++bits_;
    }
}

Bytes LzwCodeWriter::bytes() const { return out_; }

// The width grows one code early: at 511 the code 511 is still unassigned and would fit in 9 bits,
// yet 10 are used.
int lzw_width_for(int next_free) {
    if (next_free >= 2047) return 12;
    if (next_free >= 1023) return 11;
    if (next_free >= 511) return 10;
    return 9;
}

Bytes lzw_encode(const Bytes& data, const LzwOptions& options) {
    constexpr int kClear = 256;
    constexpr int kEoi = 257;
    // Codes have at most 12 bits. With clear_at 4096 the last code assigned is 4095; one more
    // would not fit.
    if (options.clear_at < 259 || options.clear_at > 4096) {
        throw std::invalid_argument("lzw_encode: clear_at out of range");
    }
    LzwCodeWriter w;
    std::unordered_map<std::uint32_t, int> table;  // (prefix << 8 | byte) -> code
    int enc_next = 258;   // the next code this encoder assigns
    int dec_next = 258;   // the decoder's next free code when it reads our next code
    bool first = true;    // the next code is the first after a Clear code

    auto emit = [&](int code) {
        // The decoder needs the start of the next string to complete an entry, so it runs one
        // behind: after two data codes enc_next is 260 and dec_next 259. Using enc_next here would
        // widen codes too soon. The width is taken before the reset below, so a Clear code goes
        // out at the old width.
        w.put(static_cast<std::uint32_t>(code), lzw_width_for(dec_next));
        if (code == kClear) {
            dec_next = 258;
            first = true;
        } else if (first) {
            first = false;  // the first code after Clear makes no entry
        } else {
            ++dec_next;
        }
    };

    emit(kClear);
    if (data.empty()) {
        emit(kEoi);
        return w.bytes();
    }
    int current = data[0];
    for (std::size_t i = 1; i < data.size(); ++i) {
        // The prefix is a byte or a code up to 4095, so the key needs at most 20 bits and no two
        // pairs share one.
        const std::uint32_t key = (static_cast<std::uint32_t>(current) << 8) | data[i];
        auto it = table.find(key);
        if (it != table.end()) {
            current = it->second;
            continue;
        }
        emit(current);
        table.emplace(key, enc_next++);
        // The pending string has just been written, so clearing loses no data; both sides start
        // again at 258.
        if (enc_next >= options.clear_at) {
            emit(kClear);
            table.clear();
            enc_next = 258;
        }
        // The byte that ended the match begins the next string, also after a Clear.
        current = data[i];
    }
    emit(current);
    // The decoder makes an entry for the last code; a grown width there is
    // either kept for EndOfInformation or not, depending on the encoder.
    int width = lzw_width_for(dec_next);
    // Exactly these values mean that the last data code caused the growth: at 511 the width drops
    // from 10 back to 9, while at 512 the 10 bits were already in force and stay.
    if (!options.eoi_grown_width && (dec_next == 511 || dec_next == 1023 || dec_next == 2047)) {
        width -= 1;
    }
    w.put(kEoi, width);
    return w.bytes();
}

Bytes packbits_encode(const Bytes& data) {
    Bytes out;
    std::size_t i = 0;
    const std::size_t n = data.size();
    while (i < n) {
        std::size_t run = 1;
        while (i + run < n && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 3) {
            // Runs of 3 to 128 give headers 254 down to 129, so the header 128 is not produced.
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        // A literal stretch up to the next run of three equal bytes.
        std::size_t start = i;
        // No run of three starts at this point, so at least one byte is taken and the header below
        // lies between 0 and 127. Pairs stay in the literal: A A B becomes 2 A A B.
        while (i < n && i - start < 128) {
            if (i + 2 < n && data[i] == data[i + 1] && data[i] == data[i + 2]) break;
            ++i;
        }
        out.push_back(static_cast<std::uint8_t>(i - start - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                   data.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return out;
}

std::uint8_t reverse_bits(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Bit 0 is taken first and ends up as bit 7, so 0x03 gives 0xC0.
        r = static_cast<std::uint8_t>((r << 1) | ((b >> i) & 1u));
    }
    return r;
}

}  // namespace tiff_test
