/*
 * Writes one image in a single call, going from the size check through OutputFile and Tiff16Writer
 * to the final placement. Each stage runs only if the one before succeeded, and failures leave
 * through one lambda that prints the collected diagnostics.
 */
#include "support/write_output.h"

#include <korvint/output_file.h>
#include <korvint/tiff16_writer.h>

#include <cstdio>

namespace tiff_test {

bool write_output(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint16_t bits_per_sample,
                  const std::uint16_t* samples, const char* description, bool bigtiff,
                  std::span<const korvint::KeptField> kept) {
    using namespace korvint;
    Diagnostics diagnostics;
    // Returns false so that a failing branch can print and leave in one statement.
    auto report = [&] {
        std::fputs(diagnostics.text().c_str(), stderr);
        return false;
    };
    // Checked before anything is created, so a refused image does not touch the disk.
    if (!bigtiff && !fits_classic_tiff(width, height, description, kept)) {
        diagnostics.add(kAppendModule, path + kTooLarge);
        return report();
    }
    OutputFile out;
    if (out.create(path) != 0) {
        diagnostics.add(kOpenModule, path + kCannotOpen);
        return report();
    }
    Tiff16Writer writer;
    const bool ok = writer.open(out.handle(), path, width, height, bits_per_sample, description, diagnostics, bigtiff, kept) &&
                    writer.write_rows(samples, height) && writer.finish();
    if (!ok) {
        writer.abandon();
        return report();
    }
    // The order matters: place is not called unless seal succeeded.
    if (!out.seal(false).ok || !out.place(false).placed) {
        diagnostics.add(kOpenModule, path + kCannotOpen);
        return report();
    }
    return true;
}

}  // namespace tiff_test
