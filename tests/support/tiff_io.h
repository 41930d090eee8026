// Test-only helpers around the file system, child processes and libtiff:
// temporary directories, running the korvint binary or tiffcp, and reading a
// TIFF back with libtiff as the independent reference decoder.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tiff_test {

struct TiffCloser {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// libtiff's global handlers print; while one of these lives, a test's own
// libtiff calls report through their results instead (corpus files with
// unusual tags would drown the log otherwise).
class QuietLibtiff {
public:
    QuietLibtiff() : warning_(TIFFSetWarningHandler(nullptr)), error_(TIFFSetErrorHandler(nullptr)) {}
    ~QuietLibtiff() {
        TIFFSetWarningHandler(warning_);
        TIFFSetErrorHandler(error_);
    }
    QuietLibtiff(const QuietLibtiff&) = delete;
    QuietLibtiff& operator=(const QuietLibtiff&) = delete;

private:
    TIFFErrorHandler warning_;
    TIFFErrorHandler error_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProcessResult {
    int exit_status = -1;  // the child's exit status, or -1 when a signal ended it
    int signal = 0;        // the terminating signal, 0 when it exited
    long peak_rss_kib = 0; // the child's peak resident memory
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH when it has no slash) in cwd (the current
// directory when empty) with stdin from /dev/null, capturing both streams.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd = {});

struct RunOptions {
    std::string cwd;                        // empty: the current directory
    std::optional<std::string> stdin_data;  // fed through a pipe; else /dev/null
    std::vector<std::string> env;           // NAME=VALUE added to the environment
    std::string stdout_path;                // stdout to this file instead of captured
    bool stdout_reader_gone = false;        // stdout a pipe nobody reads: writes fail with EPIPE
    std::uint64_t address_space = 0;        // bytes of address space it may take (RLIMIT_AS); 0: no limit
};
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options);

// Runs /usr/bin/tiffcp with the given arguments.
ProcessResult tiffcp(const std::vector<std::string>& args, const std::string& cwd = {});

// Everything about a TIFF's first directory that the tests compare, as
// libtiff reads it.
struct TiffInfo {
    bool big_endian = false;  // from the header bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples_per_pixel = 0;
    std::uint16_t compression = 0;
    std::uint16_t photometric = 0;
    std::uint16_t planar = 0;
    std::uint16_t fill_order = 0;
    std::uint16_t predictor = 0;
    std::uint32_t rows_per_strip = 0;
    bool tiled = false;
    std::optional<std::string> description;
    std::optional<std::string> artist;
    std::uint32_t strip_count = 0;
    std::vector<std::uint64_t> strip_byte_counts;
    // The strips exactly as stored (TIFFReadRawStrip).
    std::vector<std::vector<std::uint8_t>> raw_strips;
    // The decoded samples in row order, one per cell, right-aligned; filled
    // only for stripped, single-sample, chunky images of 1 to 16 bits that
    // libtiff can decode (samples_ok tells).
    bool samples_ok = false;
    std::vector<std::uint16_t> samples;
};

// Throws std::runtime_error when libtiff cannot open the file, or has no
// directory `page` (from 0: the first).
TiffInfo read_back(const std::string& path, unsigned page = 0);

// The directories libtiff finds in the file's chain.
unsigned directory_count(const std::string& path);

}  // namespace tiff_test
