/*
 * Lets tests drive the korvint program as a separate process and look only at its files and
 * output. Helpers build repeatable images and place them in the test's directory; the command line
 * is then put together from environment settings and run. The run functions build on each other:
 * run_with_faults adds the fault library's environment and calls run, which calls run_raw and
 * converts the output, so that one expected text serves both POSIX and Windows binaries.
 */
#include "support/black_box.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tiff_test {

namespace fs = std::filesystem;

// The same seed gives the same samples, since the generator simply wraps modulo 2^32. The low 12
// bits are dropped because they repeat with short periods. Seed 0 makes x 12345 first, and 12345
// >> 12 is 3, so a mask of 0xFF yields 3.
Samples pattern(std::size_t n, std::uint32_t seed, std::uint16_t mask) {
    Samples s(n);
    std::uint32_t x = seed;
    for (auto& v : s) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint16_t>((x >> 12) & mask);
    }
    return s;
}

// Puts all samples in a single strip. Any depth other than 8 is stored as two bytes per sample:
// 0x1234 becomes 34 12 in little order and 12 34 otherwise. The number of samples is not checked
// against w * h.
Bytes image(std::uint32_t w, std::uint32_t h, int bits, const Samples& s, Order o,
            std::optional<std::string> description) {
    Bytes strip;
    for (std::uint16_t v : s) {
        if (bits == 8) {
            strip.push_back(static_cast<std::uint8_t>(v));
        } else if (o == Order::little) {
            strip.insert(strip.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        } else {
            strip.insert(strip.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        }
    }
    GrayImage g;
    g.width = w;
    g.height = h;
    g.bits = static_cast<std::uint16_t>(bits);
    g.description = std::move(description);
    g.strips = {strip};
    return gray_image(o, g).bytes();
}

// Keeps the order of names, and each line has a space before its newline: a.tif with prefix out/
// gives "a.tif -> out/a.tif ".
std::string announced(const Names& names, const std::string& prefix) {
    std::string out;
    for (const std::string& t : names) out += t + " -> " + prefix + t + " \n";
    return out;
}

void BlackBox::SetUp() { fs::create_directory(dir_.file("hex")); }

void BlackBox::put(const std::string& name, const Bytes& bytes) const {
    // Allows name to contain subdirectories that do not exist yet.
    fs::create_directories(fs::path(path(name)).parent_path());
    write_file(path(name), bytes);
}

void BlackBox::list(const std::string& text, const std::string& name) const {
    put(name, Bytes(text.begin(), text.end()));
}

const char* korvint_binary() {
    const char* other = std::getenv("KORVINT_TEST_BINARY");
    // A variable that is set but empty counts as unset.
    return other && *other ? other : KORVINT_BINARY;
}

// Compares the path text, so another spelling of the same file's path counts as a different
// binary.
bool korvint_binary_is_ours() { return korvint_binary() == std::string_view(KORVINT_BINARY); }

bool windows_binary() {
    const char* platform = std::getenv("KORVINT_TEST_PLATFORM");
    return platform != nullptr && std::string_view(platform) == "windows";
}

std::string as_posix_text(const std::string& text) {
    if (!windows_binary()) return text;
    std::string out;
    out.reserve(text.size());
    // In a JSON line (--json) only an escaped backslash is a separator;
    // elsewhere every backslash is.
    bool json = text.empty() || text[0] == '{';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a carriage return directly before a newline is dropped; a lone one stays in the
        // text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\\') {
            if (i + 1 < text.size() && text[i + 1] == '\\') {
                ++i;
                out += '/';
            } else if (json) {
                // Other JSON escapes, such as \", are copied as a pair, so their second character
                // is not examined again.
                out += text[i++];
                if (i < text.size()) out += text[i];
            } else {
                out += '/';
            }
            continue;
        }
        out += text[i];
        // The mode is chosen anew at each line start, so plain and JSON lines may be mixed in one
        // output.
        if (text[i] == '\n') json = i + 1 < text.size() && text[i + 1] == '{';
    }
    return out;
}

ProcessResult BlackBox::run(const std::vector<std::string>& args) const { return run(args, RunOptions{}); }

ProcessResult BlackBox::run(const std::vector<std::string>& args, RunOptions options) const {
    ProcessResult r = run_raw(args, std::move(options));
    r.out = as_posix_text(r.out);
    r.err = as_posix_text(r.err);
    return r;
}

std::vector<std::string> korvint_command() {
    std::vector<std::string> words;
    if (windows_binary()) {
        const char* wine = std::getenv("KORVINT_TEST_WINE");
        words.push_back(wine != nullptr && *wine ? wine : "wine");
    }
    words.push_back(korvint_binary());
    return words;
}

// Inside single quotes a shell takes everything literally except the quote itself, which is
// therefore closed, escaped and reopened: it's becomes 'it'\''s'. An empty word still appears, as
// ''.
std::string shell_words(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += '\'';
        for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

ProcessResult BlackBox::run_raw(const std::vector<std::string>& args, RunOptions options) const {
    std::vector<std::string> argv = korvint_command();
    argv.insert(argv.end(), args.begin(), args.end());
    // Relative names in args start from the test's directory unless the caller chose another.
    if (options.cwd.empty()) options.cwd = dir_.path();
    return run_process(argv, options);
}

ProcessResult BlackBox::run_with_faults(const std::vector<std::string>& args, const std::vector<std::string>& faults,
                                        RunOptions options) const {
    if (windows_binary()) ADD_FAILURE() << "the fault library is POSIX only: mark the test KORVINT_POSIX_ONLY";
    // The sanitizers' runtime wants to come first; the shim is harmless there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Setting ASAN_OPTIONS would hide the value from the surrounding environment, so that value is
    // appended after a colon.
    options.env.insert(options.env.begin(), {std::string("LD_PRELOAD=") + KORVINT_FAULT_SHIM,
                   std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan ? std::string(":") + asan : "")});
    options.env.insert(options.env.end(), faults.begin(), faults.end());
    return run(args, options);
}

Names BlackBox::entries(const std::string& dir) const {
    Names names;
    for (const auto& e : fs::recursive_directory_iterator(path(dir)))
        names.push_back(fs::relative(e.path(), path(dir)).string());
    // Directory iteration has no specified order; sorting makes the list comparable.
    // Subdirectories are listed as entries too.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tiff_test
