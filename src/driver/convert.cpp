#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "json_report.h"
#include "paths.h"

#include <korvint/platform.h>

namespace korvint {

namespace {

JobResult outcome_of(auto outcome) {
    JobResult r;
    r.outcome = std::move(outcome);
    return r;
}

JobResult rejected(const ReadError& e) {
    outcome::Rejected rejected;
    rejected.message_id = e.message_id();
    rejected.detail = e.detail();
    rejected.facts = e.facts();
    return outcome_of(std::move(rejected));
}

std::string os_reason(int err) { return err != 0 ? platform::error_text(err) : std::string(); }

// 4294967295 as 4,294,967,295: a size of ten digits read at a glance.
std::string with_thousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

// Why an output beyond a classic TIFF is not written: its size and the
// limit, so that it is not taken for a full disk or a quota.
std::string too_large_reason(std::uint64_t output_bytes) {
    return "16-bit output of " + with_thousands(output_bytes) + " bytes; a classic TIFF holds at most " +
           with_thousands(kClassicTiffMaxBytes) + "; use --bigtiff=auto";
}

// make's rule: the output is newer than the input it was made from.
bool is_up_to_date(const Job& job) { return output_is_newer(job.name, job.target); }

// Why the output of this job must not be written, whatever the image holds;
// empty when it may be.
std::string refusal(const Job& job) {
    if (!job.refused.empty()) return job.refused;
    if (climbs_out(job.below)) return "outside the output directory";
    // Refused as a whole before anything is made: a directory on the way
    // that the system would name otherwise, or a ':' that would write a
    // stream of another file (or reach another drive).
    if (const int unfit = platform::unfit_name(job.below); unfit != 0) return os_reason(unfit);
    // The output goes where the name's text says (job.target); a ".." after
    // a link would be taken elsewhere by the system (the link's parent), so
    // such a name says two things and is refused. (job.output is the output
    // directory's prefix followed by job.below.)
    const std::string prefix = job.output.substr(0, job.output.size() - job.below.size());
    if (const std::string link = link_taken_back(prefix, job.below); !link.empty())
        return "'..' after the symbolic link " + link;
    // Replacing the input's own directory entry would lose the input, and so
    // would replacing the entry its symbolic links lead to. Hard links to it
    // elsewhere are not this case: replacing one name keeps the data under
    // the others. An output directory that did not exist when the name was
    // listed may have been made since (--mkdir): looked up again.
    const EntryKey& output = job.output_entry.lexical.empty() ? job.output_entry : entry_of(job.target, false);
    if (job.input.own == output || job.input.read == output) return "it would replace its input " + job.name;
    return {};
}

}  // namespace

std::optional<FallbackReason> fallback_for(ReadError::Kind kind) noexcept {
    using Kind = ReadError::Kind;
    switch (kind) {
        case Kind::compression: return FallbackReason::compression;
        case Kind::planar_configuration: return FallbackReason::planar_configuration;
        // Only a file libtiff finds tiled: a guess from missing strip offsets.
        case Kind::no_strip_offsets: return FallbackReason::tiled;
        case Kind::bigtiff_header: return FallbackReason::bigtiff;
        case Kind::spare_strip_bytes: return FallbackReason::spare_strip_bytes;
        case Kind::lzw_without_end_code: return FallbackReason::lzw_without_end_code;
        case Kind::malformed:
        case Kind::not_found:
        case Kind::not_tiff:
        case Kind::io:
        case Kind::no_memory:
        case Kind::unsupported: return std::nullopt;
    }
    return std::nullopt;
}

std::string via_text(FallbackReason reason, std::uint16_t compression) {
    switch (reason) {
        case FallbackReason::tiled: return "tiled";
        case FallbackReason::compression: return "Compression " + std::to_string(compression);
        case FallbackReason::bigtiff: return "BigTIFF";
        case FallbackReason::planar_configuration: return "PlanarConfiguration 2";
        case FallbackReason::spare_strip_bytes: return "strips with bytes to spare";
        case FallbackReason::lzw_without_end_code: return "LZW strips without an end code";
    }
    return {};
}

namespace {

// --check's sink: the rows are decoded, and go nowhere.
class NoRows final : public RowSink {
public:
    bool wants_rows() const override { return false; }
    bool write_rows(const std::uint16_t*, std::uint32_t) override { return false; }
    bool write_row_part(const std::uint16_t*, std::uint32_t) override { return false; }
};

// One image's output as the sink of its rows: a temporary file beside the
// output and the writer on it. Each step is tried in turn; once one fails,
// the sink wants no more rows and the output is dropped at the end.
class OutputSink final : public RowSink {
public:
    explicit OutputSink(const Job& job) : job_(job), reason_(refusal(job)), writing_(reason_.empty()) {}

    // Everything before the first row: the size, the directories, the file,
    // the writer. too_large: why the output cannot be a classic TIFF, or
    // empty when it can.
    void open(const PictureFacts& picture, const char* description, std::span<const KeptField> kept,
              std::uint64_t bytes, const std::string& too_large, bool bigtiff, const ConvertPolicy& policy) {
        if (writing_ && !too_large.empty()) {
            // libtiff would find out only after writing 4 GiB; say it first,
            // in libtiff's line and with the sizes.
            diagnostics_.add(kAppendModule, job_.output + kTooLarge);
            diagnostics_.os_error = EFBIG;
            reason_ = too_large;
            writing_ = false;
        }
        if (writing_) {
            int created = 0;
            if (policy.make_dirs && !make_parent_dirs(job_.target, policy.sync, &unsynced_dir_, &unsynced_error_))
                created = errno;
            else
                created = file_.create(job_.target);
            if (created != 0) {
                // Reported as libtiff reports an output it cannot create.
                diagnostics_.os_error = created;
                diagnostics_.add(kOpenModule, job_.output + kCannotOpen);
                // Nothing on the way is made without --mkdir: a directory
                // that the name needs is missing.
                if (created == ENOENT && !policy.make_dirs) missing_dir_ = parent_of(job_.target);
                writing_ = false;
            }
        }
        // The exact size is known: a large file's blocks are set aside at
        // once. Not a small one's: for outputs of 2 MiB made on 15 cores at
        // once, that made the batch a quarter slower.
        constexpr std::uint64_t kExpectedFrom = std::uint64_t{32} << 20;
        if (writing_ && bytes >= kExpectedFrom) platform::expect_size(file_.handle(), bytes);
        if (writing_ &&
            !writer_.open(file_.handle(), job_.output, picture.width, picture.height, 16, description, diagnostics_,
                          bigtiff, kept))
            writing_ = false;
    }

    // A further page of the output, after the last row of the one before.
    void next_page(std::uint32_t width, std::uint32_t height, const char* description,
                   std::span<const KeptField> kept) {
        writing_ = writing_ && writer_.next_page(width, height, description, kept);
        ++page_;
    }

    bool wants_rows() const override { return writing_; }
    bool write_rows(const std::uint16_t* rows, std::uint32_t count) override {
        return writing_ = writing_ && writer_.write_rows(rows, count);
    }
    bool write_row_part(const std::uint16_t* cells, std::uint32_t count) override {
        return writing_ = writing_ && writer_.write_row_part(cells, count);
    }

    // Where each page's rows begin, from the first page on, for rows
    // written at their place by the threads that decode them; none (the
    // default) where they are not known. Pages count from the one being
    // written when asked.
    void set_first_rows(std::span<const std::uint64_t> first_rows) { first_rows_ = first_rows; }
    platform::FileHandle place_file() const override {
        return writing_ && Tiff16Writer::kPlacesRows && page_ < first_rows_.size() ? file_.handle()
                                                                                    : platform::kNoFile;
    }
    std::uint64_t first_row(std::uint32_t page) const override {
        return page_ + page < first_rows_.size() ? first_rows_[page_ + page] : 0;
    }
    bool rows_placed(const std::uint16_t* row, std::uint32_t count, std::uint64_t at, int error) override {
        return writing_ = writing_ && writer_.write_placed_rows(row, count, at, error);
    }

    // After the last row: the temporary file finished and sealed (with
    // sync, on stable storage), or why there is none. Sealing here, on the
    // worker, lets outputs be flushed and closed in any order, in parallel;
    // only putting them in place keeps to list order.
    JobResult finish(const PictureFacts& picture, const std::string& via, bool sync) {
        if (writing_ && !writer_.finish()) writing_ = false;
        JobResult result;
        if (!writing_) {
            writer_.abandon();
            file_.discard();
            if (reason_.empty()) reason_ = os_reason(diagnostics_.os_error);
            result.outcome =
                outcome::NotWritten{std::move(diagnostics_), std::move(reason_), via, std::move(missing_dir_)};
        } else {
            const platform::FileStatus written = platform::status_of(file_.handle());
            if (const OutputFile::Sealed sealed = file_.seal(sync); !sealed.ok) {
                // Everything was written; the system refused to keep it.
                result.outcome = outcome::NotWritten{{}, platform::error_text(sealed.error), via, {}};
            } else {
                result.outcome =
                    outcome::Ready{std::move(file_), picture, written.error == 0 ? written.size : 0, via};
            }
        }
        result.unsynced_dir = std::move(unsynced_dir_);
        result.unsynced_error = unsynced_error_;
        return result;
    }

private:
    const Job& job_;
    Diagnostics diagnostics_;  // the writer's messages land here
    std::string reason_;       // ours, when the output must not be written
    std::string missing_dir_;  // see outcome::NotWritten
    bool writing_;
    OutputFile file_;
    Tiff16Writer writer_;
    std::span<const std::uint64_t> first_rows_;
    std::size_t page_ = 0;  // the page being written, from 0
    std::string unsynced_dir_;
    int unsynced_error_ = 0;
};

}  // namespace

OutputFile::Placed place_output(const Job& job, JobResult& result, bool sync) {
    auto* ready = std::get_if<outcome::Ready>(&result.outcome);
    if (ready == nullptr) return {};
    OutputFile::Placed placed = ready->file.place(sync);
    if (!placed.placed) {
        outcome::NotWritten failed{{}, platform::error_text(placed.error), std::move(ready->via), {}};
        if (placed.step == OutputFile::Step::rename) failed.diagnostics.add(kOpenModule, job.output + kCannotOpen);
        result.outcome = std::move(failed);
    }
    return placed;
}

ConvertPolicy policy_of(const Options& options) {
    return {.check = options.check,
            .update = options.update,
            .lenient = options.lenient,
            .make_dirs = options.make_dirs,
            .sync = options.sync,
            .bigtiff = options.bigtiff == Options::BigTiff::always      ? ConvertPolicy::BigTiff::always
                       : options.bigtiff == Options::BigTiff::automatic ? ConvertPolicy::BigTiff::automatic
                                                                        : ConvertPolicy::BigTiff::never,
            .count_pages = options.json || options.check || options.keep_going,
            .scale = options.scale == Options::Scale::bits ? SampleScale::bits : SampleScale::none,
            .keep_tags = options.keep_tags,
            .all_pages = options.all_pages};
}

std::uint32_t imagej_images(const std::optional<std::string>& description) {
    if (!description || description->rfind("ImageJ=", 0) != 0) return 0;
    const std::string& d = *description;
    for (std::size_t at = d.find('\n'); at != std::string::npos; at = d.find('\n', at + 1)) {
        if (d.compare(at + 1, 7, "images=") != 0) continue;
        std::uint64_t n = 0;
        std::size_t i = at + 8;
        for (; i < d.size() && d[i] >= '0' && d[i] <= '9' && n <= 0xFFFFFFFFu; ++i) n = n * 10 + (d[i] - '0');
        return i > at + 8 && n <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(n) : 0;
    }
    return 0;
}

// The output's ImageDescription when the image has none.
constexpr const char* kDefaultDescription = "convert image";

std::optional<std::string> first_page_description(const std::string& d, std::uint32_t width, std::uint32_t height) {
    if (d.rfind("ImageJ=", 0) == 0) {
        std::string out;
        bool changed = false;
        for (std::size_t at = 0; at < d.size();) {
            std::size_t end = d.find('\n', at);
            end = end == std::string::npos ? d.size() : end + 1;
            const std::string_view line(d.data() + at, end - at);
            at = end;
            if (line.starts_with("slices=") || line.starts_with("frames=") || line.starts_with("channels=")) {
                changed = true;
                continue;
            }
            if (line.starts_with("images=")) {
                const std::string_view tail = line.ends_with('\n') ? "\n" : "";
                const std::string one = std::string("images=1") + std::string(tail);
                changed = changed || line != one;
                out += one;
                continue;
            }
            out += line;
        }
        return changed ? std::optional<std::string>(std::move(out)) : std::nullopt;
    }
    // tifffile's shaped description: {"shape": [pages, height, width], ...}.
    const std::size_t open = d.find_first_not_of(" \t\r\n");
    if (open == std::string::npos || d[open] != '{') return std::nullopt;
    const std::size_t key = d.find("\"shape\"", open);
    if (key == std::string::npos) return std::nullopt;
    const std::size_t colon = d.find_first_not_of(" \t\r\n", key + 7);
    if (colon == std::string::npos || d[colon] != ':') return std::nullopt;
    const std::size_t list = d.find_first_not_of(" \t\r\n", colon + 1);
    if (list == std::string::npos || d[list] != '[') return std::nullopt;
    const std::size_t close = d.find(']', list);
    if (close == std::string::npos) return std::nullopt;
    // Appended piece by piece: GCC 12 at -O3 warns of an overlap in
    // "[" + std::to_string(...) that cannot happen.
    std::string shape = "[";
    shape.append(std::to_string(height)).append(", ").append(std::to_string(width)).append("]");
    if (d.compare(list, close + 1 - list, shape) == 0) return std::nullopt;
    std::string out = d.substr(0, list);
    out.append(shape).append(d, close + 1, std::string::npos);
    return out;
}

Converter::Picture::Picture(const PictureFacts& facts, const std::optional<std::string>& description, std::string via,
                            ConvertPolicy::BigTiff form, PageTags tags)
    : facts(facts), description(&description), via(std::move(via)), kept(std::move(tags.kept)) {
    for (const KeptField& field : kept) this->facts.kept_tags.push_back(field.tag);
    this->facts.dropped_tags = std::move(tags.dropped);
    // Only the first page is written: its description must not claim the
    // stack, or the stack's own tools cannot read the output.
    if (facts.more_pages && facts.pages_read == 1 && description)
        first_page = first_page_description(*description, facts.width, facts.height);
    output_bytes = classic_tiff_size(facts.width, facts.height, output_description(), kept);
    // The form is chosen here, once, from the exact size: auto writes a
    // BigTIFF exactly when a classic TIFF cannot hold the output.
    bigtiff = form == ConvertPolicy::BigTiff::always ||
              (form == ConvertPolicy::BigTiff::automatic && output_bytes > kClassicTiffMaxBytes);
    if (bigtiff) output_bytes = bigtiff_size(facts.width, facts.height, output_description(), kept);
}

void Converter::Picture::set_stack(std::uint64_t classic_bytes, std::uint64_t bigtiff_bytes,
                                   ConvertPolicy::BigTiff form) {
    bigtiff = form == ConvertPolicy::BigTiff::always ||
              (form == ConvertPolicy::BigTiff::automatic && classic_bytes > kClassicTiffMaxBytes);
    output_bytes = bigtiff ? bigtiff_bytes : classic_bytes;
}

const char* Converter::Picture::output_description() const {
    if (first_page) return first_page->c_str();
    return *description ? (*description)->c_str() : kDefaultDescription;
}

bool Converter::Picture::output_fits() const { return bigtiff || output_bytes <= kClassicTiffMaxBytes; }

namespace {

// The pages' own refusal: its line and where it was found.
JobResult pages_refused(std::string line, std::string detail) {
    outcome::Rejected r;
    r.pages_refused = std::move(line);
    r.detail = std::move(detail);
    return outcome_of(std::move(r));
}

std::string imagej_says(std::uint32_t images) {
    std::string line = "ImageJ description says ";
    line.append(std::to_string(images)).append(" images; ");
    return line;
}

// The refusal of a chain past the bound, by the strict reader or libtiff.
std::string chain_too_long() {
    std::string line = "directory chain longer than ";
    line.append(std::to_string(kPageBound)).append(" pages");
    return line;
}

// Whether decoding is the work, so that a large image is decoded on every
// core that is free: uncompressed strips of whole bytes or of single bits
// are read faster than another thread could hand its rows over.
bool decoding_is_the_work(std::uint32_t width, std::uint16_t compression, int bits) {
    const bool plain_copy = compression == 1 && (bits <= 1 || bits == 8 || bits == 16);
    return !plain_copy && width <= kPartCells;
}

std::size_t description_length(const std::optional<std::string>& description) {
    return description ? description->size() : std::strlen(kDefaultDescription);
}

}  // namespace

JobResult Converter::convert(const Job& job, const std::atomic<bool>* cancel, Readers readers) {
    helpers_.allow(readers == Readers::as_cores_allow);
    if (job.too_long) {
        // What opening it would say, without handing the name to the system.
        return rejected(ReadError(job.name, ReadError::Message::file_not_found, platform::error_text(ENAMETOOLONG)));
    }
    if (job.refused == kNoFileName) return outcome_of(outcome::NotWritten{{}, job.refused, {}, {}});
    // A name refused when listed is not up to date with another's output.
    if (policy_.update && job.refused.empty() && is_up_to_date(job)) return outcome_of(outcome::UpToDate{});
    return read(job, cancel);
}

JobResult Converter::read(const Job& job, const std::atomic<bool>* cancel) {
    // Opened once: libtiff reads the very file the strict reader refused
    // (the name may have been given to another file since, and a FIFO would
    // block libtiff). Whether it opened is the strict reader's to say.
    const platform::OpenedFile file = platform::open_regular_file(job.name.c_str());
    struct Closer {
        platform::FileHandle& fd;
        ~Closer() {
            platform::close_file(fd);
            fd = platform::kNoFile;
        }
    } closer{file_ = file.handle};
    JobResult result = read_strict(job, file, cancel);
    auto* refused = std::get_if<outcome::Rejected>(&result.outcome);
    // Under --pages=all libtiff reads every page, so a stack refused at any
    // page is read through it as a whole.
    if (refused != nullptr && policy_.lenient && file.result == platform::OpenedFile::Result::opened &&
        (refused->fallback = fallback_for(refused->kind())))
        result = read_lenient(job, std::move(*refused), cancel);
    return result;
}

JobResult Converter::read_strict(const Job& job, const platform::OpenedFile& file, const std::atomic<bool>* cancel) {
    JobResult result;
    stack_ = Stack{};
    page_ = 1;
    try {
        // The description too under --check: it is part of the output's size.
        const ImageInfo* info = &reader_.open(file, job.name.c_str(), true);
        PictureFacts facts{.width = info->width, .height = info->height, .bits = info->bits, .compression = info->compression};
        const std::uint32_t imagej = imagej_images(info->description);
        facts.more_pages = info->next_directory != 0 || imagej > 1;
        // The fields kept are those of the page written (of each page, in a
        // stack read whole).
        PageTags tags;
        if (policy_.keep_tags != 0) tags = reader_.read_kept_tags(policy_.keep_tags);
        std::optional<JobResult> refused;
        if (facts.more_pages && policy_.all_pages) {
            refused = plan_stack(*info, tags.kept, stack_);
            // Left on the first page again.
            info = &reader_.open(file, job.name.c_str(), true);
            facts.pages = facts.pages_read = stack_.pages;
        } else if (facts.more_pages && policy_.count_pages) {
            // Only the first directory is read; the rest are counted, not read.
            facts.pages = imagej > 1 ? imagej : reader_.count_pages();
        }
        if (!facts.more_pages) facts.pages = 1;
        facts.ome_xml_kept = facts.more_pages && facts.pages_read == 1 && info->description &&
                             info->description->starts_with("<?xml") &&
                             info->description->find("<OME") != std::string::npos;
        if (refused) {
            result = std::move(*refused);
        } else {
            Picture picture(facts, info->description, {}, policy_.bigtiff, std::move(tags));
            if (stack_.pages > 1) picture.set_stack(stack_.classic_bytes, stack_.bigtiff_bytes, policy_.bigtiff);
            result = policy_.check ? check(job, picture, Reader::strict, cancel)
                                   : write(job, picture, Reader::strict, cancel);
        }
    } catch (const ReadError& e) {
        result = rejected(e);
        if (stack_.pages > 1) {
            auto& r = std::get<outcome::Rejected>(result.outcome);
            r.page = page_;
            r.pages = stack_.pages;
        }
    }
    reader_.close();
    return result;
}

JobResult Converter::read_lenient(const Job& job, outcome::Rejected refused, const std::atomic<bool>* cancel) {
    const FallbackReason reason = *refused.fallback;
    JobResult result;
    try {
        stack_ = Stack{};
        page_ = 1;
        const LenientInfo* look = &lenient_.look(file_, job.name.c_str());
        PageTags tags;
        if (policy_.keep_tags != 0) tags = lenient_.read_kept_tags(policy_.keep_tags);
        if (policy_.all_pages && look->more_pages) {
            // Every page's directory through libtiff before any row, as the
            // strict reader walks them: the output's size over all pages.
            stack_.add_page(look->width, look->height, description_length(look->description), tags.kept);
            while (look->more_pages) {
                if (page_ == kPageBound) {
                    refused.libtiff = chain_too_long();
                    helpers_.close();
                    lenient_.close();
                    return outcome_of(std::move(refused));
                }
                ++page_;
                look = &lenient_.next_page();
                PageTags page_tags;
                if (policy_.keep_tags != 0) page_tags = lenient_.read_kept_tags(policy_.keep_tags);
                stack_.add_page(look->width, look->height, description_length(look->description), page_tags.kept);
            }
            stack_.pages = page_;
            page_ = 1;
            look = &lenient_.look(file_, job.name.c_str());
            if (policy_.keep_tags != 0) tags = lenient_.read_kept_tags(policy_.keep_tags);
        }
        const LenientInfo& info = *look;
        PictureFacts facts{.width = info.width, .height = info.height, .bits = info.bits, .compression = info.compression};
        if (stack_.pages > 1) {
            facts.more_pages = true;
            facts.pages = facts.pages_read = stack_.pages;
        }
        // The compression the strict reader refused, which may be a later page's.
        const auto refused_compression =
            reason == FallbackReason::compression ? static_cast<std::uint16_t>(refused.facts.value) : info.compression;
        Picture picture(facts, info.description, via_text(reason, refused_compression), policy_.bigtiff,
                        std::move(tags));
        if (stack_.pages > 1) picture.set_stack(stack_.classic_bytes, stack_.bigtiff_bytes, policy_.bigtiff);
        if (!picture.output_fits()) {
            // An output that could never be written is not decoded, nor its
            // layout checked: said as libtiff's reason, as the strict
            // reader's refusal stands.
            refused.libtiff = "image of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                              " samples: its 16-bit output of " + std::to_string(picture.output_bytes) +
                              " bytes would exceed what a classic TIFF can hold";
            result = outcome_of(std::move(refused));
        } else {
            lenient_.begin_rows();
            if (reason == FallbackReason::tiled && !info.tiled) {
                // Not libtiff's to read after all: the strict reader's
                // refusal alone.
                refused.fallback.reset();
                result = outcome_of(std::move(refused));
            } else {
                lenient_rows_.set_width(info.width);
                result = policy_.check ? check(job, picture, Reader::lenient, cancel)
                                       : write(job, picture, Reader::lenient, cancel);
            }
        }
    } catch (const LenientError& e) {
        // The image keeps the strict reader's line; libtiff's reason is
        // told beside it.
        refused.out_of_memory = e.out_of_memory();
        refused.libtiff = e.text();
        // libtiff's reason is about the page it was reading.
        if (page_ > 1) refused.libtiff = "page " + std::to_string(page_) + ": " + *refused.libtiff;
        result = outcome_of(std::move(refused));
    }
    lenient_.close();
    return result;
}

void Converter::Stack::shape_page(const ImageInfo& page, std::uint32_t unit) {
    if (!shaped) return;
    shaped = unit != 0 && decoding_is_the_work(page.width, page.compression, page.bits);
    try {
        if (shaped) shapes.push_back({page.width, page.height, unit});
    } catch (const std::bad_alloc&) {
        shaped = false;
    }
    if (!shaped) shapes = {};
}

std::optional<JobResult> Converter::plan_stack(const ImageInfo& first, std::span<const KeptField> first_kept,
                                               Stack& stack) {
    // first is the reader's own, until its next page: what is needed of it
    // is taken first.
    const std::uint32_t width = first.width, height = first.height;
    const std::uint32_t imagej = imagej_images(first.description);
    const std::uint16_t compression = first.compression;
    stack.add_page(width, height, description_length(first.description), first_kept);
    const std::uint32_t first_unit = reader_.planned_rows_per_strip();
    stack.shape_page(first, first_unit);

    const PageChain chain = reader_.walk_pages(kPageBound);
    if (chain.end == PageChain::End::loops) {
        std::string where = "directory ";
        where.append(std::to_string(chain.pages)).append(" leads back to the directory at byte ");
        where.append(std::to_string(chain.loop_to));
        return pages_refused("directory chain loops", std::move(where));
    }
    if (chain.end == PageChain::End::too_long) return pages_refused(chain_too_long(), {});
    if (imagej > 1 && chain.pages < imagej) {
        // ImageJ's one-directory stack: every plane after the first right
        // after it, laid out as the first.
        if (imagej > kPageBound) {
            std::string line = imagej_says(imagej);
            line.append("at most ").append(std::to_string(kPageBound)).append(" pages are converted");
            return pages_refused(std::move(line), {});
        }
        if (chain.pages > 1) {
            std::string line = imagej_says(imagej);
            line.append("the file holds ").append(std::to_string(chain.pages));
            return pages_refused(std::move(line), std::to_string(chain.pages) + " directories");
        }
        reader_.begin_rows();
        const std::optional<PlaneRun> run = reader_.plane_run();
        if (!run) {
            return pages_refused(imagej_says(imagej) + "its first image is not one run of uncompressed strips",
                                 compression_label(compression));
        }
        if (run->planes < imagej) {
            std::string line = imagej_says(imagej);
            line.append("the file holds ").append(std::to_string(run->planes));
            std::string where = std::to_string(run->bytes);
            where.append(" bytes a plane from byte ").append(std::to_string(run->start));
            return pages_refused(std::move(line), std::move(where));
        }
        stack.planes = run;
        stack.pages = imagej;
        // The planes after the first have no description, nor any field,
        // of their own.
        const std::size_t plain = std::strlen(kDefaultDescription);
        // No further page was opened: first is still the reader's, and
        // every plane is laid out as it.
        for (std::uint32_t page = 2; page <= imagej; ++page) {
            stack.add_page(width, height, plain);
            stack.shape_page(first, first_unit);
        }
    } else {
        stack.pages = chain.pages;
        // Each page's attributes, with every check, before any row: the
        // output's size (and so its form) is the sum over the pages.
        for (page_ = 2; page_ <= chain.pages; ++page_) {
            const ImageInfo& info = reader_.open_next_page(true);
            PageTags tags;
            if (policy_.keep_tags != 0) tags = reader_.read_kept_tags(policy_.keep_tags);
            stack.add_page(info.width, info.height, description_length(info.description), tags.kept);
            stack.shape_page(info, reader_.planned_rows_per_strip());
        }
        page_ = 1;
    }
    return std::nullopt;
}

const ImageInfo& Converter::open_page(std::uint32_t page) {
    page_ = page;
    if (stack_.planes) return reader_.open_plane(*stack_.planes, page - 1, false);
    return reader_.open_next_page(true);
}

PictureFacts Converter::open_lenient_page(std::uint32_t page, const std::optional<std::string>** description,
                                          PageTags* tags) {
    page_ = page;
    const LenientInfo& info = lenient_.next_page();
    if (policy_.keep_tags != 0) *tags = lenient_.read_kept_tags(policy_.keep_tags);
    lenient_.begin_rows();
    lenient_rows_.set_width(info.width);
    *description = &info.description;
    return {.width = info.width, .height = info.height, .bits = info.bits, .compression = info.compression};
}

bool Converter::pump_pages(const Job& job, const Picture& picture, Reader reader, RowSink& sink,
                           const NextPage& next_page, bool helpers, const std::atomic<bool>* cancel) {
    // A large image is decoded on every core that is free, when decoding is
    // the work. A stack's pages are large when the stack is: they go one
    // after the other, so the cores its pages would each take as files help
    // every page instead.
    constexpr std::uint64_t kLargeOutput = std::uint64_t{8} << 20;
    // The helpers' cores are given back as soon as the rows are decoded,
    // however that ends.
    struct Closer {
        ReaderPool& pool;
        ~Closer() { pool.close(); }
    } closer{helpers_};
    PictureFacts page = picture.facts;
    later_dropped_.clear();
    // Page n (from 2) opened, for the sink to be told of it.
    struct Opened {
        PictureFacts facts;
        std::string description;
        PageTags tags;
    };
    const auto open_reader = [&](std::uint32_t n) {
        const std::optional<std::string>* description = nullptr;
        Opened opened;
        if (reader == Reader::lenient) {
            opened.facts = open_lenient_page(n, &description, &opened.tags);
        } else {
            const ImageInfo& info = open_page(n);
            opened.facts = {.width = info.width, .height = info.height, .bits = info.bits, .compression = info.compression};
            description = &info.description;
            if (policy_.keep_tags != 0 && !stack_.planes) opened.tags = reader_.read_kept_tags(policy_.keep_tags);
        }
        opened.description = *description ? **description : kDefaultDescription;
        // A later page's dropped fields are said with its number.
        for (DroppedField& field : opened.tags.dropped) {
            std::string reason = "page ";
            reason.append(std::to_string(n)).append(": ").append(field.reason);
            field.reason = std::move(reason);
            later_dropped_.push_back(std::move(field));
        }
        return opened;
    };
    const auto tell_sink = [&](const Opened& opened) {
        next_page(opened.facts.width, opened.facts.height, opened.description.c_str(), opened.tags.kept);
    };
    if (reader == Reader::strict && stack_.pages > 1 && stack_.shaped && helpers && helpers_.allowed() &&
        picture.output_bytes >= kLargeOutput) {
        // The whole stack as one run of chunks: the helpers go on to the
        // next page while this thread still writes the one before, and this
        // thread may open that page early too, to decode a chunk of it while
        // it waits for a helper's last one of the page before.
        const auto begin = [&](std::uint32_t p) {
            reader_.begin_rows();
            check_planned_unit(reader_, stack_.shapes[p], job.name.c_str());
        };
        const auto open_stack_page = [&](std::uint32_t p) {
            Opened opened = open_reader(p + 1);
            begin(p);
            return opened;
        };
        std::optional<Opened> early;     // the page opened ahead of its rows
        std::exception_ptr early_error;  // or why it could not be
        begin(0);
        helpers_.serve(reader_);
        helpers_.serve_stack(stack_.shapes, stack_.planes ? &*stack_.planes : nullptr, job.name.c_str());
        return pump_stack({stack_.shapes, strict_rows_, helpers_,
                           [&](std::uint32_t p) {
                               if (early_error) {
                                   page_ = p + 1;
                                   std::rethrow_exception(std::exchange(early_error, nullptr));
                               }
                               if (early) {
                                   page_ = p + 1;
                               } else {
                                   early = open_stack_page(p);
                               }
                               tell_sink(*early);
                               early.reset();
                           },
                           [&](std::uint32_t p) {
                               // The page being written stays the one that
                               // failures are said to be on.
                               const std::uint32_t writing = page_;
                               try {
                                   early = open_stack_page(p);
                               } catch (...) {
                                   early_error = std::current_exception();
                               }
                               page_ = writing;
                               return !early_error;
                           }},
                          sink, rows_, cancel);
    }
    for (std::uint32_t n = 1; n <= stack_.pages; ++n) {
        if (n > 1) {
            const Opened opened = open_reader(n);
            page = opened.facts;
            tell_sink(opened);
        }
        const std::uint64_t bytes =
            stack_.pages > 1 ? picture.output_bytes : std::uint64_t{page.width} * page.height * 2;
        const bool helped = helpers && helpers_.allowed() && decoding_is_the_work(page.width, page.compression, page.bits) &&
                            bytes >= kLargeOutput;
        if (helped) {
            if (reader == Reader::strict)
                helpers_.serve(reader_);
            else
                helpers_.serve(file_, job.name.c_str(), page.width, page_ - 1);
        }
        const bool decoded =
            pump_rows({page.width, page.height, rows(reader), helped ? &helpers_ : nullptr}, sink, rows_, cancel);
        // Each page's helpers read that page: closed before the next (their
        // readers kept for it).
        helpers_.close(ReaderPool::Keep::every_reader);
        if (!decoded) return false;
    }
    return true;
}

RowSource& Converter::rows(Reader reader) {
    if (reader == Reader::strict) return strict_rows_;
    return lenient_rows_;
}

JobResult Converter::check(const Job& job, const Picture& picture, Reader reader, const std::atomic<bool>* cancel) {
    NoRows nowhere;
    if (!pump_pages(job, picture, reader, nowhere,
                    [](std::uint32_t, std::uint32_t, const char*, std::span<const KeptField>) {}, false, cancel))
        return outcome_of(outcome::Cancelled{});
    std::string why = refusal(job);
    std::string missing;  // see outcome::NotWritten
    if (why.empty() && !picture.output_fits()) why = too_large_reason(picture.output_bytes);
    if (why.empty()) {
        std::string dir = parent_of(job.target);
        // --mkdir would create what is missing; it has to be creatable.
        if (policy_.make_dirs) {
            while (platform::status_of(dir.c_str()).error == ENOENT && dir != parent_of(dir)) dir = parent_of(dir);
        }
        if (const int rc = platform::check_writable_directory(dir.c_str()); rc != 0) {
            why = os_reason(rc);
            if (rc == ENOENT && !policy_.make_dirs) missing = std::move(dir);
        }
    }
    if (!why.empty()) return outcome_of(outcome::NotWritten{{}, std::move(why), picture.via, std::move(missing)});
    return outcome_of(outcome::Checked{with_later_dropped(picture.facts), picture.via});
}

JobResult Converter::write(const Job& job, const Picture& picture, Reader reader, const std::atomic<bool>* cancel) {
    const PictureFacts& facts = picture.facts;
    OutputSink output(job);
    output.open(facts, picture.output_description(), picture.kept, picture.output_bytes,
                picture.output_fits() ? std::string() : too_large_reason(picture.output_bytes), picture.bigtiff,
                policy_);

    if (stack_.pages > 1) output.set_first_rows(picture.bigtiff ? stack_.bigtiff_first_rows : stack_.classic_first_rows);
    const auto next_page = [&](std::uint32_t width, std::uint32_t height, const char* description,
                               std::span<const KeptField> kept) { output.next_page(width, height, description, kept); };
    if (!pump_pages(job, picture, reader, output, next_page, true, cancel)) return outcome_of(outcome::Cancelled{});
    return output.finish(with_later_dropped(facts), picture.via, policy_.sync);
}

PictureFacts Converter::with_later_dropped(const PictureFacts& facts) {
    PictureFacts all = facts;
    for (DroppedField& field : later_dropped_) all.dropped_tags.push_back(std::move(field));
    later_dropped_.clear();
    return all;
}

}  // namespace korvint
