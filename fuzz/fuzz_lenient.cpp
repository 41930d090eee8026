// libFuzzer target over LenientReader. Each input becomes the whole file
// (held in a memory-backed file, since libtiff opens a path), which is opened
// and read to its last row in batches of 16. A LenientError is an expected
// outcome; anything else aborts and is a finding: another exception, a
// result that breaks the reader's promises (a size it should have refused, a
// sample wider than its bits). Crashes, leaks, huge allocations and hangs
// are left to the sanitizers and to libFuzzer's own limits.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lenient_reader.h"

namespace {

int g_fd = -1;
std::string g_path;

[[noreturn]] void finding(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_lenient: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

void store_input(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(g_fd, 0) != 0) finding("cannot truncate the input file");
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) finding("cannot write the input file");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = ::memfd_create("korvint-fuzz-lenient", MFD_CLOEXEC);
    if (g_fd >= 0) {
        g_path = "/proc/self/fd/" + std::to_string(g_fd);
    } else {
        g_path = "/tmp/korvint-fuzz-lenient-" + std::to_string(::getpid()) + ".tif";
        g_fd = ::open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (g_fd < 0) finding("cannot create the input file", g_path);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    store_input(data, size);
    korvint::LenientReader reader;
    try {
        const korvint::LenientInfo& info = reader.open(g_path.c_str());
        if (info.width == 0 || info.height == 0) finding("image without rows or columns");
        if (info.bits < 1 || info.bits > 16) finding("bits per sample out of range", std::to_string(info.bits));
        if (std::uint64_t{info.width} * info.height * 2 + 8 > 0xFFFFFFFFu) finding("image too large for the output");
        const std::uint32_t max = (1u << info.bits) - 1;
        constexpr std::uint32_t kBatch = 16;
        std::vector<std::uint16_t> cells(std::size_t{info.width} * kBatch);
        for (std::uint32_t row = 0; row < info.height; row += kBatch) {
            const std::uint32_t n = info.height - row < kBatch ? info.height - row : kBatch;
            reader.read_rows(cells.data(), n);
            for (std::size_t i = 0; i < std::size_t{n} * info.width; ++i)
                if (cells[i] > max) finding("sample wider than its bits", std::to_string(cells[i]));
        }
        if (reader.rows_read() != info.height) finding("rows handed out differ from the height");
        // Past the last row the reader refuses, and keeps refusing.
        bool threw = false;
        try {
            reader.read_rows(cells.data(), 1);
        } catch (const korvint::LenientError&) {
            threw = true;
        }
        if (!threw) finding("a row past the end was handed out");
    } catch (const korvint::LenientError& e) {
        if (std::string(e.what()).empty()) finding("refusal without a reason");
    } catch (const std::exception& e) {
        finding("exception other than LenientError", e.what());
    } catch (...) {
        finding("non-standard exception");
    }
    return 0;
}
