// Black-box runs of the korvint binary in a fresh working directory: the
// images and list a test puts there, the run, and what it left in hex/.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace tiff_test {

using Samples = std::vector<std::uint16_t>;
using Names = std::vector<std::string>;

// The korvint binary that black-box runs start: $KORVINT_TEST_BINARY when set
// (e.g. a ThreadSanitizer build of it), otherwise the one built beside the tests.
const char* korvint_binary();
// Whether that is the binary built with these tests (same instrumentation).
bool korvint_binary_is_ours();

// Whether the binary is a Windows build ($KORVINT_TEST_PLATFORM=windows),
// started through Wine ($KORVINT_TEST_WINE, else `wine`). Its runs are
// compared as a POSIX build's: run() turns its CR LF line ends into LF and
// its '\' separators into '/' (tests/test_windows.cpp checks them as they
// are). Its exit status is the low byte of the Windows exit code, as Wine
// reports it: -10 is 246 as on POSIX.
bool windows_binary();

// A Windows build's text as a POSIX build writes it: LF line ends, '/'
// between directory and name (a backslash escaped in JSON included); any
// other build's text as it is.
std::string as_posix_text(const std::string& text);

// The words that start the binary: its path, after Wine's for a Windows build.
std::vector<std::string> korvint_command();
// Words quoted for a shell command line.
std::string shell_words(const std::vector<std::string>& words);

// Skips a test of what only POSIX systems have (the LD_PRELOAD fault
// library, signals, FIFOs, pseudo-terminals, file modes) when the binary
// is a Windows build.
#define KORVINT_POSIX_ONLY(what)                                                   \
    if (::tiff_test::windows_binary()) GTEST_SKIP() << "POSIX only: " << (what)

// Skips what only the plain binary built with these tests should spend
// minutes on (writing gigabytes): under a sanitizer, with another build of
// the binary (ThreadSanitizer's, say) or with a Windows build under Wine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVINT_PLAIN_BINARY_ONLY(what) GTEST_SKIP() << "the plain build only: " << (what)
#else
#define KORVINT_PLAIN_BINARY_ONLY(what)                                                    \
    if (::tiff_test::windows_binary() || !::tiff_test::korvint_binary_is_ours()) \
    GTEST_SKIP() << "the plain build only: " << (what)
#endif

// Reproducible pseudo-random samples.
Samples pattern(std::size_t n, std::uint32_t seed, std::uint16_t mask = 0xFFFF);

// An uncompressed image in one strip: 8-bit samples as bytes, 16-bit ones in
// the file's byte order.
Bytes image(std::uint32_t w, std::uint32_t h, int bits, const Samples& s, Order o = Order::little,
            std::optional<std::string> description = std::nullopt);

// The progress lines for these names, in order.
std::string announced(const Names& names, const std::string& prefix = "./hex/");

// A working directory holding hex/, and korvint run in it.
class BlackBox : public ::testing::Test {
public:
    void SetUp() override;

    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string hex(const std::string& name) const { return dir_.file("hex/" + name); }

    void put(const std::string& name, const Bytes& bytes) const;
    void list(const std::string& text, const std::string& name = "list") const;

    // korvint with these arguments (nothing added).
    ProcessResult run(const std::vector<std::string>& args = {"list"}) const;
    ProcessResult run(const std::vector<std::string>& args, RunOptions options) const;
    // The same, with stdout and stderr exactly as the binary wrote them.
    ProcessResult run_raw(const std::vector<std::string>& args, RunOptions options = {}) const;
    // The same with the fault library preloaded and these KORVINT_FAULT_*
    // settings (NAME=VALUE).
    ProcessResult run_with_faults(const std::vector<std::string>& args, const std::vector<std::string>& faults,
                                  RunOptions options = {}) const;

    // Everything below a directory of the working directory (files and
    // directories), so that a stray temporary or partial file shows up.
    Names entries(const std::string& dir = "hex") const;
    Names hex_entries() const { return entries("hex"); }

protected:
    TempDir dir_;
};

}  // namespace tiff_test
