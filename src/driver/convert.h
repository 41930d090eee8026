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
#include <korvint/reader.h>
#include <optional>
#include <string>
#include <vector>

#include "job.h"
#include "row_pump.h"

namespace korvint {

// What the converter is asked to do with each image.
struct ConvertPolicy {
    bool check = false;      // decode only, and say whether the output could be written
    bool update = false;     // skip an output newer than its input
    bool lenient = false;    // libtiff reads what the strict reader refuses, where it may
    bool make_dirs = false;  // create the output's missing directories
    bool sync = false;       // directories made for an output are flushed
};

class Converter {
public:
    // Without a budget, nothing is done on a second thread.
    explicit Converter(const ConvertPolicy& policy, CoreBudget* cores = nullptr) : policy_(policy), cores_(cores) {}

    // Which readers an image may have: a second one for a large image when
    // a core is free, or the first alone (memory ran out for the image
    // once, and the second reader's memory is given back first).
    enum class Readers { as_cores_allow, one };

    // Stops early, with outcome Cancelled, once *cancel becomes true.
    JobResult convert(const Job& job, const std::atomic<bool>* cancel = nullptr, Readers readers = Readers::as_cores_allow);

private:
    // What one of the readers found the image to be, and the size of its
    // output, decided here once for every path.
    struct Picture {
        PictureFacts facts;
        const std::optional<std::string>* description = nullptr;
        std::string via;  // see outcome::Ready
        std::uint64_t output_bytes = 0;  // the output's exact size (classic_tiff_size)

        Picture(const PictureFacts& facts, const std::optional<std::string>& description, std::string via);
        Picture() = default;
        // The output's ImageDescription: the image's, or the default one.
        const char* output_description() const;
        // A classic TIFF holds it.
        bool output_fits() const;
    };
    class Opened;
    class StrictSide;
    class LenientSide;
    // What becomes of an opened image: check() or write().
    using Path = JobResult (Converter::*)(const Job&, Opened&, const std::atomic<bool>*);

    // The same steps for both paths: the strict reader, then libtiff when
    // allowed and the strict reader's refusal says libtiff may read it.
    JobResult read(const Job& job, Path path, const std::atomic<bool>* cancel);
    // One reader's turn: opens the image and follows the path, turning the
    // reader's failure into the image's outcome.
    template <class Side>
    JobResult through(Side& side, const Job& job, Path path, const std::atomic<bool>* cancel);

    // Decodes every row, then says whether the output could be written.
    JobResult check(const Job& job, Opened& image, const std::atomic<bool>* cancel);
    // Decodes every row and writes them to a temporary output; once a
    // write fails, the image is still decoded to its end, because a reader
    // failure there takes precedence.
    JobResult write(const Job& job, Opened& image, const std::atomic<bool>* cancel);

    const ConvertPolicy policy_;
    CoreBudget* cores_;
    bool twins_allowed_ = true;  // for the image in hand
    // The second reader of each kind decodes half of a large image's strips
    // when a core is free. The strict one holds megabytes of its own: made
    // when first wanted.
    ImageReader reader_;
    std::optional<ImageReader> reader_twin_;
    LenientReader lenient_, lenient_twin_;
    std::vector<std::uint16_t> rows_;
};

}  // namespace korvint
