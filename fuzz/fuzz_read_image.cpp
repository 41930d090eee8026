// libFuzzer target over the reader. Each input becomes the whole image file
// (held in a memory-backed file, since the reader opens a path) and is read
// three times: by read_image with every out-pointer; by read_image with only
// width, height and bits, which stops after validation; and by one
// ImageReader, kept from input to input, in batches of rows whose size (and
// whether some are skipped, whether the samples are mapped to the full
// 16-bit range, and whether the kept fields are read first) the input's last
// byte picks. A ReadError (its
// text is always its id's) is an expected outcome; anything else aborts and
// is a finding: another exception, a result that breaks the reader's
// promises, or two reads that disagree (in message, detail or any sample). Crashes, leaks, huge allocations and hangs are left to the
// sanitizers and to libFuzzer's own limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <korvint/kept_tags.h>
#include <korvint/reader.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input_file.h"

namespace {

korvint_fuzz::InputFile g_input;
using korvint_fuzz::finding;

struct Outcome {
    std::optional<std::string> error;
    std::optional<korvint::ReadError::Message> id;
    std::string detail;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = -1;
};

// Runs a read and turns a ReadError into its message after checking it.
template <class Call>
Outcome run(Call call) {
    Outcome out;
    try {
        call(out);
    } catch (const korvint::ReadError& e) {
        std::string message = e.message();
        // The input file is there: failing to open or read it is a fault of the reader.
        if (e.message_id() == korvint::ReadError::Message::file_not_found) finding("the input file was not found");
        if (e.message_id() == korvint::ReadError::Message::read_failed)
            finding("the input file could not be read", e.detail());
        if (e.file_name() != g_input.path()) finding("error names another file", e.file_name());
        out.error = std::move(message);
        out.id = e.message_id();
        out.detail = e.detail();
    } catch (const std::exception& e) {
        finding("exception other than ReadError", e.what());
    } catch (...) {
        finding("non-standard exception");
    }
    return out;
}

void check_image(const Outcome& out, const korvint::ImageRows& rows,
                 const std::optional<std::string>& description, std::size_t file_size) {
    if (out.width == 0 || out.height == 0) finding("image without rows or columns");
    if (out.bits < 0 || out.bits > 16) finding("bits per sample out of range", std::to_string(out.bits));
    if (rows.width() != out.width || rows.height() != out.height) finding("rows disagree with the size");
    // Samples are right-aligned and nothing is rescaled: none can exceed
    // what its bits hold. A 0-bit image takes no data, so it may be of any
    // size; the first and last cells stand for the rest.
    const std::uint32_t max = (1u << out.bits) - 1;
    auto check = [&](const std::uint16_t* cells, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (cells[i] > max) finding("sample wider than its bits", std::to_string(cells[i]));
    };
    const std::span<const std::uint16_t> cells = rows.samples();
    constexpr std::size_t kEnds = 4096;
    if (out.bits == 0 && cells.size() > 2 * kEnds) {
        check(cells.data(), kEnds);
        check(cells.data() + cells.size() - kEnds, kEnds);
    } else {
        check(cells.data(), cells.size());
    }
    // The description holds only bytes taken from the file.
    if (description && description->size() > file_size) finding("description longer than the file");
}

// The kept fields keep their rules: each of its field's type, with its count
// and its bytes, a text ending at its one zero, nothing larger than the
// file, each tag once; a dropped field says why.
void check_kept(const korvint::PageTags& tags, std::size_t file_size) {
    std::vector<std::uint16_t> seen;
    for (const korvint::KeptField& f : tags.kept) {
        const korvint::KeptTagRule* rule = korvint::kept_tag_rule(f.tag);
        if (rule == nullptr) finding("a kept field without a rule", std::to_string(f.tag));
        if (f.type != rule->type) finding("a kept field of another type", std::to_string(f.tag));
        if (f.bytes.size() != std::size_t{f.count} * korvint::tiff_type_size(f.type))
            finding("a kept field's bytes disagree with its count", std::to_string(f.tag));
        if (f.bytes.size() > file_size + 1) finding("a kept field larger than the file", std::to_string(f.tag));
        if (f.type == korvint::kTiffAscii &&
            (f.bytes.empty() || std::find(f.bytes.begin(), f.bytes.end(), 0) != f.bytes.end() - 1))
            finding("a kept text without its one closing zero", std::to_string(f.tag));
        if (f.type != korvint::kTiffAscii && korvint::shape_problem(*rule, f.type, f.count))
            finding("a kept field of the wrong count", std::to_string(f.tag));
        if (korvint::value_problem(f)) finding("a kept field with a value it cannot have", std::to_string(f.tag));
        seen.push_back(f.tag);
    }
    for (const korvint::DroppedField& f : tags.dropped) {
        if (korvint::kept_tag_rule(f.tag) == nullptr) finding("a dropped field without a rule", std::to_string(f.tag));
        if (f.reason.empty()) finding("a field dropped without a reason", std::to_string(f.tag));
        seen.push_back(f.tag);
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) finding("a field kept or dropped twice");
}

// The streaming pass holds at most this many cells at a time (wider rows are
// skipped rather than read: read_image has decoded them already); after this
// many batches or cells it skips the rest in one call.
constexpr std::size_t kMaxBatchCells = std::size_t{1} << 22;
constexpr int kMaxBatches = 512;
constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 24;

korvint::ImageReader& reader() {
    static korvint::ImageReader r;
    return r;
}

// v * 65535 / (2^bits - 1) rounded to nearest, worked out here apart from
// the reader's tables; 0-bit samples stay 0.
std::uint16_t full_range(std::uint16_t v, int bits) {
    if (bits == 0) return v;
    const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
    return static_cast<std::uint16_t>((2 * std::uint64_t{v} * 65535 + top) / (2 * top));
}

// Reads the input through the reader object in batches and checks every
// sample it delivers against read_image's (mapped, when the knob asks).
Outcome stream(std::uint8_t knob, const Outcome& full, const korvint::ImageRows& rows,
               const std::optional<std::string>& description, std::size_t file_size) {
    std::vector<std::uint16_t> buffer;
    return run([&](Outcome& o) {
        korvint::ImageReader& r = reader();
        const bool scaled = (knob & 0x20) != 0;
        r.set_scale(scaled ? korvint::SampleScale::bits : korvint::SampleScale::none);
        const korvint::ImageInfo& info = r.open(g_input.path().c_str(), true);
        o.width = info.width;
        o.height = info.height;
        o.bits = info.bits;
        if (!full.error && info.description != description) finding("the reader object reads another description");
        // Reading them changes nothing else: the outcome is compared below.
        if ((knob & 0x20) != 0) check_kept(r.read_kept_tags(korvint::kAllGroups), file_size);
        r.begin_rows();
        const std::uint32_t width = info.width;
        const std::uint32_t height = info.height;
        std::uint64_t batch = (knob & 0x80) != 0 ? height : 1u + knob % 37u;
        batch = std::min<std::uint64_t>(batch, std::max<std::uint64_t>(1, kMaxBatchCells / width));
        const bool skip_some = (knob & 0x40) != 0;
        std::uint64_t cells_read = 0;
        for (int k = 0; r.rows_read() < height; ++k) {
            const std::uint32_t first = r.rows_read();
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch, height - first));
            // Past a bound (and for rows wider than it) the rest is skipped
            // in one call: it still runs every strip's checks.
            if (width > kMaxBatchCells || k == kMaxBatches || cells_read >= kMaxCells) {
                r.skip_rows(height - first);
                break;
            }
            if (skip_some && k % 2 == 1) {
                r.skip_rows(n);
                continue;
            }
            const std::size_t cells = std::size_t{n} * width;
            buffer.resize(cells);
            r.read_rows(buffer.data(), n);
            cells_read += cells;
            if (!full.error && !std::equal(buffer.begin(), buffer.end(), rows.row(first), [&](auto got, auto want) {
                    return got == (scaled ? full_range(want, info.bits) : want);
                }))
                finding("the reader object decodes other samples", "rows from " + std::to_string(first));
        }
        if (r.rows_read() != height) finding("rows_read disagrees with the height");
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_input.create("fuzz_read_image");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_input.store(data, size);

    korvint::ImageRows rows;
    std::optional<std::string> description;
    Outcome full = run([&](Outcome& o) {
        korvint::read_image(g_input.path().c_str(), &o.width, &o.height, &o.bits, &rows, &description);
    });
    if (!full.error) check_image(full, rows, description, size);

    // Without rows and description only the header and the attribute checks
    // run: they must fail the same way or pass with the same values.
    Outcome header = run([&](Outcome& o) {
        korvint::read_image(g_input.path().c_str(), &o.width, &o.height, &o.bits, nullptr, nullptr);
    });
    if (header.error && header.id != full.id)
        finding("validation alone fails differently", *header.error + " / " + full.error.value_or("ok"));
    // When validation passes, the full read stored the same three values
    // before it went on (or failed) with the description and the strips.
    if (header.error && header.detail != full.detail)
        finding("validation alone fails with another detail", header.detail + " / " + full.detail);
    if (!header.error &&
        (header.width != full.width || header.height != full.height || header.bits != full.bits))
        finding("validation alone gives other attributes");

    // The reader object, in batches: the same outcome, detail and samples.
    // Only read_image allocates the whole image, so its allocation failure
    // has no counterpart.
    Outcome streamed = stream(size == 0 ? 0 : data[size - 1], full, rows, description, size);
    if (full.id == korvint::ReadError::Message::cells_no_memory) return 0;
    if (streamed.id != full.id)
        finding("the reader object fails differently",
                streamed.error.value_or("ok") + " / " + full.error.value_or("ok"));
    if (streamed.error && streamed.detail != full.detail)
        finding("the reader object fails with another detail", streamed.detail + " / " + full.detail);
    return 0;
}
