// libFuzzer target over LenientReader. Each input becomes the whole file
// (held in a memory-backed file, since libtiff opens a path), which is opened
// and read to its last row in batches of 16, or, when the input's last byte
// is odd, every row in parts of 8 x (1 + the byte's high bits) samples. A LenientError is an expected
// outcome; anything else aborts and is a finding: another exception, a
// result that breaks the reader's promises (a size it should have refused, a
// sample wider than its bits). Crashes, leaks, huge allocations and hangs
// are left to the sanitizers and to libFuzzer's own limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input_file.h"
#include <korvint/lenient_reader.h>

namespace {

korvint_fuzz::InputFile g_input;
using korvint_fuzz::finding;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_input.create("fuzz_lenient");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_input.store(data, size);
    korvint::LenientReader reader;
    try {
        const korvint::LenientInfo& info = reader.open(g_input.path().c_str());
        if (info.width == 0 || info.height == 0) finding("image without rows or columns");
        if (info.bits < 1 || info.bits > 16) finding("bits per sample out of range", std::to_string(info.bits));
        const std::uint32_t max = (1u << info.bits) - 1;
        constexpr std::uint32_t kBatch = 16;
        std::vector<std::uint16_t> cells(std::size_t{info.width} * kBatch);
        const bool parts = size > 0 && (data[size - 1] & 1) != 0;
        const std::uint32_t part = parts ? 8u * (1u + (data[size - 1] >> 1)) : 0;
        for (std::uint32_t row = 0; row < info.height; row += kBatch) {
            const std::uint32_t n = info.height - row < kBatch ? info.height - row : kBatch;
            if (parts) {
                for (std::uint32_t r = 0; r < n; ++r)
                    for (std::uint32_t x = 0; x < info.width; x += part)
                        reader.read_row_part(cells.data() + std::size_t{r} * info.width + x,
                                             info.width - x < part ? info.width - x : part);
            } else {
                reader.read_rows(cells.data(), n);
            }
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
