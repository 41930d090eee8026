// One image from its name to a finished, sealed temporary output (or to
// the reason it cannot be written): everything but putting the output in
// place and reporting, which the batch does in list order.
//
// Contract: one Converter per worker thread, used by that thread alone; it
// keeps its readers, writer and buffers from one image to the next. In: a
// Job and the policy. Out: a JobResult; reader failures, the output's
// failures and cancelling are outcomes, only std::bad_alloc is thrown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <korvint/lenient_reader.h>
#include <korvint/platform.h>
#include <korvint/reader.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job.h"
#include "options.h"
#include "reader_pool.h"
#include "reader_rows.h"
#include "row_pump.h"

namespace korvint {

// What the converter is asked to do with each image.
struct ConvertPolicy {
    bool check = false;      // decode only, and say whether the output could be written
    bool update = false;     // skip an output newer than its input
    bool lenient = false;    // libtiff reads what the strict reader refuses, where it may
    bool make_dirs = false;  // create the output's missing directories
    bool sync = false;       // directories made for an output are flushed
    // When an output is a BigTIFF: never (an output past a classic TIFF is
    // refused), when a classic TIFF cannot hold it, or always.
    enum class BigTiff { never, automatic, always } bigtiff = BigTiff::never;
    bool count_pages = false;  // count an input's pages when it has more than one
    // The outputs' values: as read, or mapped to the full 16-bit range.
    SampleScale scale = SampleScale::none;
    TagGroups keep_tags = 0;   // the groups of fields each output keeps from its page
    bool all_pages = false;    // every page of an input into one output of as many pages
};

// What the options ask of every image's conversion, for a batch and a
// watch alike.
ConvertPolicy policy_of(const Options& options);

// Puts a converted output in place (sealed by its worker; only the
// replacing keeps to the order of a batch's list). One that cannot be is
// not written: result becomes that, with libtiff's line when the name
// could not be taken. Nothing for a result that is not an output.
OutputFile::Placed place_output(const Job& job, JobResult& result, bool sync);

// The images=N of an ImageJ description ("ImageJ=" first), or 0.
std::uint32_t imagej_images(const std::optional<std::string>& description);

// The description of a stack's first page written alone, when it differs
// from the stack's: an ImageJ description's images=1, without its slices=,
// frames= and channels= lines; a JSON object's "shape" as [height, width].
// Every other byte as it was; nullopt for any other description.
std::optional<std::string> first_page_description(const std::string& description, std::uint32_t width,
                                                  std::uint32_t height);

class Converter {
public:
    // Without a budget, nothing is done on another thread.
    explicit Converter(const ConvertPolicy& policy, CoreBudget* cores = nullptr) : policy_(policy), helpers_(cores) {
        reader_.set_scale(policy.scale);
        lenient_.set_scale(policy.scale);
        helpers_.set_scale(policy.scale);
    }

    // Which readers an image may have: one more for a large image for each
    // core that is free, or the first alone (memory ran out for the image
    // once, and the further readers' memory is given back first).
    enum class Readers { as_cores_allow, one };

    // Stops early, with outcome Cancelled, once *cancel becomes true.
    JobResult convert(const Job& job, const std::atomic<bool>* cancel = nullptr, Readers readers = Readers::as_cores_allow);

private:
    // What one of the readers found the image to be, and the size of its
    // output, decided here once for every path.
    struct Picture {
        PictureFacts facts;
        const std::optional<std::string>* description = nullptr;
        // The first page's own description, for a stack written as one page.
        std::optional<std::string> first_page;
        std::string via;  // see outcome::Ready
        std::vector<KeptField> kept;  // the page's fields the output keeps
        std::uint64_t output_bytes = 0;  // the output's exact size, in its form
        bool bigtiff = false;            // the output is a BigTIFF

        Picture(const PictureFacts& facts, const std::optional<std::string>& description, std::string via,
                ConvertPolicy::BigTiff form, PageTags tags = {});
        Picture() = default;
        // A stack's output: its exact size in each form, over every page,
        // and the form chosen again by it.
        void set_stack(std::uint64_t classic_bytes, std::uint64_t bigtiff_bytes, ConvertPolicy::BigTiff form);
        // The output's ImageDescription: the image's, or the default one.
        const char* output_description() const;
        // It can be written: a BigTIFF, or a classic TIFF that holds it.
        bool output_fits() const;
    };
    // Which reader an image is read by.
    enum class Reader { strict, lenient };

    // The pages of an input read as one stack (--pages=all): a chain of
    // directories, or the planes of a one-directory ImageJ stack.
    struct Stack {
        std::uint32_t pages = 1;
        std::optional<PlaneRun> planes;
        // The output's size in each form: where its last page added ends.
        std::uint64_t classic_bytes = kClassicHeaderBytes, bigtiff_bytes = kBigTiffHeaderBytes;
        // Where each page's rows begin in each form, while there is the
        // memory to say (empty otherwise).
        std::vector<std::uint64_t> classic_first_rows, bigtiff_first_rows;
        // The next page of the output, after those added.
        void add_page(std::uint32_t width, std::uint32_t height, std::size_t description_length,
                      std::span<const KeptField> kept = {}) {
            if (first_rows_known) {
                try {
                    classic_first_rows.push_back(classic_bytes);
                    bigtiff_first_rows.push_back(bigtiff_bytes);
                } catch (const std::bad_alloc&) {
                    classic_first_rows = {};
                    bigtiff_first_rows = {};
                    first_rows_known = false;
                }
            }
            classic_bytes = classic_tiff_page_end(classic_bytes, width, height, description_length, kept);
            bigtiff_bytes = bigtiff_page_end(bigtiff_bytes, width, height, description_length, kept);
        }
        bool first_rows_known = true;
        // Each page's shape, for decoding the whole stack as one run of
        // chunks on several readers; empty when a page is not decoded that
        // way (see decoding_is_the_work), or its units are unknown.
        std::vector<PageShape> shapes;
        bool shaped = true;
        void shape_page(const ImageInfo& page, std::uint32_t unit);
    };
    // Every further page's attributes read (the reader is left on the first
    // page again), or the refusal of the pages.
    std::optional<JobResult> plan_stack(const ImageInfo& first, std::span<const KeptField> first_kept, Stack& stack);
    // Opens page `page` (from 2) of the stack on the strict reader.
    const ImageInfo& open_page(std::uint32_t page);
    // The same through libtiff, its rows begun: the page's facts, its
    // description (the reader's) in *description, its kept fields in *tags.
    PictureFacts open_lenient_page(std::uint32_t page, const std::optional<std::string>** description,
                                   PageTags* tags);
    // Every page's rows to the sink, page after page; before each page
    // after the first, next_page is told its size, description and kept
    // fields. False when cancelled.
    using NextPage = std::function<void(std::uint32_t width, std::uint32_t height, const char* description,
                                        std::span<const KeptField> kept)>;
    bool pump_pages(const Job& job, const Picture& picture, Reader reader, RowSink& sink, const NextPage& next_page,
                    bool helpers, const std::atomic<bool>* cancel);

    // The file is opened once; the strict reader reads it, then libtiff
    // when allowed and the strict reader's refusal says libtiff may read it.
    JobResult read(const Job& job, const std::atomic<bool>* cancel);
    JobResult read_strict(const Job& job, const platform::OpenedFile& file, const std::atomic<bool>* cancel);
    // refused: the strict reader's outcome, which stands when libtiff
    // cannot read the image either.
    JobResult read_lenient(const Job& job, outcome::Rejected refused, const std::atomic<bool>* cancel);

    // Decodes every row, then says whether the output could be written.
    JobResult check(const Job& job, const Picture& picture, Reader reader, const std::atomic<bool>* cancel);
    // Decodes every row and writes them to a temporary output; once a
    // write fails, the image is still decoded to its end, because a reader
    // failure there takes precedence.
    JobResult write(const Job& job, const Picture& picture, Reader reader, const std::atomic<bool>* cancel);

    RowSource& rows(Reader reader);

    const ConvertPolicy policy_;
    platform::FileHandle file_ = platform::kNoFile;  // the image's file, which every reader reads
    ImageReader reader_;
    LenientReader lenient_;
    StrictRows strict_rows_{reader_};
    LenientRows lenient_rows_{lenient_};
    // Further readers of a large image, one for each free core, each
    // decoding its share of the strips. Declared after the first readers:
    // it goes first.
    ReaderPool helpers_;
    std::vector<std::uint16_t> rows_;
    // The stack in hand, and the page being read (from 1): a failure names it.
    Stack stack_;
    std::uint32_t page_ = 1;
    // The kept fields that pages after the first dropped, for the image's
    // report (each reason names its page).
    std::vector<DroppedField> later_dropped_;
    PictureFacts with_later_dropped(const PictureFacts& facts);
};

}  // namespace korvint
