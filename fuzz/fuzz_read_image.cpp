// libFuzzer target over read_image. Each input becomes the whole image file
// (held in a memory-backed file, since the reader opens a path) and is read
// twice: with every out-pointer, then with only width, height and bits, which
// stops after validation. A ReadError with a known message is an expected
// outcome; anything else aborts and is a finding: an unknown message, another
// exception, a result that breaks the reader's promises, or two calls that
// disagree. Crashes, leaks, huge allocations and hangs are left to the
// sanitizers and to libFuzzer's own limits.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <korvint/reader.h>
#include <optional>
#include <span>
#include <string>

#include "reader_messages.h"

namespace {

int g_fd = -1;
std::string g_path;

[[noreturn]] void finding(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_read_image: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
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

struct Outcome {
    std::optional<std::string> error;
    std::int32_t width = -1;
    std::int32_t height = -1;
    std::int32_t bits = -1;
};

// Runs read_image and turns a ReadError into its message after checking it.
template <class Call>
Outcome run(Call call) {
    Outcome out;
    try {
        call(out);
    } catch (const korvint::ReadError& e) {
        std::string message = e.message();
        if (!korvint_fuzz::is_reader_message(message)) finding("unknown reader message", message);
        // The input file is there: failing to open it is a fault of the reader.
        if (message == "file not found.") finding("the input file was not found");
        if (e.file_name() != g_path) finding("error names another file", e.file_name());
        out.error = std::move(message);
    } catch (const std::exception& e) {
        finding("exception other than ReadError", e.what());
    } catch (...) {
        finding("non-standard exception");
    }
    return out;
}

void check_image(const Outcome& out, const korvint::ImageRows& rows,
                 const std::optional<std::string>& description, std::size_t file_size) {
    if (out.width < 1 || out.height < 1) finding("image without rows or columns");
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = ::memfd_create("korvint-fuzz-input", MFD_CLOEXEC);
    if (g_fd >= 0) {
        g_path = "/proc/self/fd/" + std::to_string(g_fd);
    } else {
        g_path = "/tmp/korvint-fuzz-input-" + std::to_string(::getpid()) + ".tif";
        g_fd = ::open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (g_fd < 0) finding("cannot create the input file", g_path);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    store_input(data, size);

    korvint::ImageRows rows;
    std::optional<std::string> description;
    Outcome full = run([&](Outcome& o) {
        korvint::read_image(g_path.c_str(), &o.width, &o.height, &o.bits, &rows, &description);
    });
    if (!full.error) check_image(full, rows, description, size);

    // Without rows and description only the header and the attribute checks
    // run: they must fail the same way or pass with the same values.
    Outcome header = run([&](Outcome& o) {
        korvint::read_image(g_path.c_str(), &o.width, &o.height, &o.bits, nullptr, nullptr);
    });
    if (header.error && header.error != full.error)
        finding("validation alone fails differently", *header.error + " / " + full.error.value_or("ok"));
    // When validation passes, the full read stored the same three values
    // before it went on (or failed) with the description and the strips.
    if (!header.error &&
        (header.width != full.width || header.height != full.height || header.bits != full.bits))
        finding("validation alone gives other attributes");
    return 0;
}
