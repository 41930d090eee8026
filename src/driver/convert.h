// One image from its name to a finished temporary output (or to the reason
// it cannot be written): everything but putting the output in place and
// reporting, which the batch does in list order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <korvint/output_file.h>
#include <korvint/reader.h>
#include <korvint/tiff16_writer.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvint/lenient_reader.h>
#include "options.h"
#include "paths.h"

namespace korvint {

struct Job {
    std::size_t index = 0;  // position in the list, from 0
    std::string name;       // the name as listed
    std::string output;     // where its output goes
    // The directory entries of both, looked up when the name was listed:
    // the input's own and the one reading it reaches, and the output's.
    InputEntries input;
    EntryKey output_entry;
    // Longer than any path the system opens: not found, without a look at
    // the file system (and without the entries above).
    bool too_long = false;
};

struct JobResult {
    enum class Outcome {
        ready,        // written to a temporary file, waiting to be put in place
        checked,      // --check: the image reads
        rejected,     // the reader failed
        not_written,  // the image reads but its output cannot be written
        up_to_date,   // --update: skipped
        cancelled,    // dropped before it finished
        out_of_memory,  // memory ran out outside the reader: the run stops here
    } outcome = Outcome::cancelled;

    // rejected: the reader's message and what the file holds there.
    std::string message;
    ReadError::Kind kind = ReadError::Kind::malformed;  // what decides the fallback to libtiff
    ReadError::Message message_id = ReadError::Message::unexpected_eof;  // which message: what the words say
    std::string detail;
    // not_written: libtiff's lines and the reason for the closing line
    // (the OS's, or one of ours).
    Diagnostics diagnostics;
    std::string reason;
    // ready: the output, not yet in place.
    OutputFile file;
    // checked and ready: what the image is (what --check reports).
    std::uint32_t width = 0, height = 0;
    int bits = 0;
    std::uint16_t compression = 1;
    // Read through libtiff (--lenient): why, e.g. "Compression 8"; empty
    // when the strict reader read it.
    std::string via;
    // ready: the size of the output; every outcome: the time its
    // conversion took (for the reports).
    std::uint64_t bytes_written = 0;
    double seconds = 0;
    // --sync --mkdir: a directory that holds a directory made for this
    // output and could not be flushed, and why.
    std::string unsynced_dir;
    int unsynced_error = 0;
};

// The cores a batch may use and how many are busy: a worker takes one for
// each image it converts, and a large image takes one more for writing
// while it decodes, when one is free.
class CoreBudget {
public:
    explicit CoreBudget(int cores) : free_(cores) {}
    void take() { free_.fetch_sub(1); }
    bool try_take() {
        int n = free_.load();
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    void give_back() { free_.fetch_add(1); }

private:
    std::atomic<int> free_;
};

// Where an image's rows come from: the strict reader, or libtiff. Rows come
// in units (strips, rows of tiles) that decode independently of each other.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual void begin() = 0;
    virtual void read(std::uint16_t* dst, std::uint32_t count) = 0;
    // The next count samples of the current row (a row too wide to hold):
    // every part but the row's last a multiple of 8 samples.
    virtual void read_part(std::uint16_t* dst, std::uint32_t count) = 0;
    virtual void skip(std::uint32_t count) = 0;
    virtual std::uint32_t unit() const = 0;  // after begin()
    // Forward to the first row of a unit, leaving the units in between.
    virtual void jump_to(std::uint32_t row) = 0;
};

class Converter {
public:
    // Without a budget, nothing is done on a second thread.
    explicit Converter(const Options& options, CoreBudget* cores = nullptr) : options_(options), cores_(cores) {}

    // Stops early, with outcome cancelled, once *cancel becomes true.
    JobResult convert(const Job& job, const std::atomic<bool>* cancel = nullptr);

private:
    struct Picture {
        std::uint32_t width = 0, height = 0;
        int bits = 0;
        std::uint16_t compression = 1;
        const std::optional<std::string>* description = nullptr;
    };
    // The output's ImageDescription: the image's, or "convert image".
    static const char* description_of(const Picture& picture) {
        return *picture.description ? (*picture.description)->c_str() : "convert image";
    }

    JobResult strict(const Job& job, const std::atomic<bool>* cancel);
    // The strict reader refused the image with `refused`: libtiff tries,
    // on fd, the file the strict reader opened.
    JobResult lenient(const Job& job, platform::FileHandle fd, JobResult refused, const std::atomic<bool>* cancel);
    // Decodes every row from source and, unless checking, writes them.
    // Reader errors are thrown through. open_twin makes a second source on
    // the same image, or returns null.
    template <class OpenTwin>
    JobResult produce(const Job& job, const Picture& picture, RowSource& source, OpenTwin open_twin,
                      const std::atomic<bool>* cancel);
    // Decodes every row; while `writing`, hands them to the writer in
    // order. With a `twin` (a second source on the same image), every other
    // chunk of units is decoded by the twin on a second thread. Clears
    // `writing` when a write fails. False when cancelled.
    bool stream_rows(const Picture& picture, RowSource& source, RowSource* twin, Tiff16Writer& writer,
                     bool& writing, const std::atomic<bool>* cancel);
    // The same for rows too wide to hold: each row in parts, from the
    // source to the writer.
    bool stream_parts(const Picture& picture, RowSource& source, Tiff16Writer& writer, bool& writing,
                      const std::atomic<bool>* cancel);

    const Options& options_;
    CoreBudget* cores_;
    // The second reader of each kind decodes half of a large image's strips
    // when a core is free.
    ImageReader reader_, reader_twin_;
    LenientReader lenient_, lenient_twin_;
    std::vector<std::uint16_t> rows_;
};

// The usual name of a TIFF compression ("LZW", "Deflate", ...), or
// "Compression N".
std::string compression_name(std::uint16_t compression);

}  // namespace korvint
