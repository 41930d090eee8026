// Runs korvint::read_image on crafted bytes and captures everything it hands
// back, so that a test case is one line: bytes in, message or samples out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvint/reader.h"
#include "support/tiff_builder.h"

namespace tiff_test {

struct ReadOutcome {
    // The message when read_image threw, else empty.
    std::optional<std::string> error;
    std::string error_file;
    std::string error_detail;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = -1;
    korvint::ImageRows rows;
    std::optional<std::string> description;

    // "ok", or the message: reads well in a failed expectation.
    std::string status() const { return error ? *error : std::string("ok"); }
    std::vector<std::uint16_t> samples() const;
};

struct ReadWants {
    bool rows = true;
    bool description = true;
};

// Calls read_image on an existing file.
ReadOutcome read_path(const std::string& path, ReadWants wants = {});

// Writes the bytes to a file in a process-wide temporary directory and reads
// it with read_image.
ReadOutcome read_bytes(const Bytes& bytes, ReadWants wants = {});

// One strip read under one row of `request` 8-bit samples (0: a 0-bit row,
// which requests no byte), for the strip-source tests.
struct StripRead {
    std::size_t request = 0;
    std::optional<std::uint32_t> byte_count;  // the strip's budget when not its size
    std::size_t cut = 0;                      // bytes cut from the end of the file (the strip's end)
    Order order = Order::little;
    std::uint16_t fill_order = 1;
};
StripRead req(std::size_t n, Order order = Order::little);
StripRead budget(std::size_t n, std::uint32_t byte_count, std::size_t cut = 0);
ReadOutcome read_one_strip(const Bytes& strip, std::uint16_t compression, const StripRead& r);

// The path read_bytes writes to (for tests that need the name).
std::string scratch_path(const std::string& name);

}  // namespace tiff_test
