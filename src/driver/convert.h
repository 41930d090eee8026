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
#include <korvint/lenient_reader.h>
#include <korvint/platform.h>
#include <korvint/reader.h>
#include <optional>
#include <string>
#include <vector>

#include "job.h"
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
};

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
    explicit Converter(const ConvertPolicy& policy, CoreBudget* cores = nullptr) : policy_(policy), helpers_(cores) {}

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
        std::uint64_t output_bytes = 0;  // the output's exact size, in its form
        bool bigtiff = false;            // the output is a BigTIFF

        Picture(const PictureFacts& facts, const std::optional<std::string>& description, std::string via,
                ConvertPolicy::BigTiff form);
        Picture() = default;
        // The output's ImageDescription: the image's, or the default one.
        const char* output_description() const;
        // It can be written: a BigTIFF, or a classic TIFF that holds it.
        bool output_fits() const;
    };
    // Which reader an image is read by.
    enum class Reader { strict, lenient };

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
};

}  // namespace korvint
