// The strict LZW decoder alone, timed over strips held in memory.
//
//   lzw_kernel [--data DIR] [--reps N] [--only NAME] [--no-rows]
//
// Workloads: the LZW strips of bench/run's w8-lzw, w8-lzw-pred and
// w16-lzw-pred-le (read from DIR, default build/bench-data, as made by
// make_workloads), plus two 8000 x 6000 8-bit streams made here and encoded
// by libtiff: text-like (words of a small vocabulary, much repetition) and
// noise-like (uniform random bytes, which LZW cannot shorten).
//
// Two measurements per workload, each the median of N passes over the whole
// image, in decoded bytes per second of one thread (10^6 bytes per MB):
//   decoder  the strips' bytes in a memory file, fed to the LZW strip source
//            exactly as the row loop asks for them (8-bit: one request per
//            row; 16-bit: one request per strip): the decoder alone.
//   rows     the same image through ImageReader: the decoder plus the
//            unpacking to 16-bit cells, the byte swap and the differencing.
// Rates are given by the thread's CPU time and by wall time; on a machine
// that other work shares, the CPU-time figure is the steadier one.
//
// Before timing, every workload's decoded samples are compared with
// libtiff's decode of the same file: a decoder that is fast but wrong fails.
// Under valgrind --tool=callgrind, use --reps 1 --only NAME.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <korvint/reader.h>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace {

using korvint::detail::ReaderState;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "lzw_kernel: %s\n", what.c_str());
    std::exit(1);
}

constexpr std::uint32_t kWidth = 8000;
constexpr std::uint32_t kHeight = 6000;
constexpr std::uint32_t kRowsPerStrip = 16;

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A file of the given bytes that lives in memory only.
struct MemoryFile {
    int fd = -1;
    std::string path;
    explicit MemoryFile(const std::vector<std::uint8_t>& bytes) {
        fd = ::memfd_create("lzw_kernel", MFD_CLOEXEC);
        if (fd < 0) die("memfd_create failed");
        path = "/proc/self/fd/" + std::to_string(fd);
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die("cannot fill the memory file");
            done += static_cast<std::size_t>(n);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd); }
};

std::vector<std::uint8_t> read_whole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) die("cannot open " + path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

struct Workload {
    std::string name;
    std::vector<std::uint8_t> file;  // the whole TIFF file
    std::uint32_t width = 0, height = 0, rows_per_strip = 0;
    int bits = 0;
    bool predictor = false;
    bool big_endian = false;
    std::vector<std::uint8_t> strips;  // every strip's stored bytes, back to back
    std::vector<std::uint32_t> offsets, counts;
    std::vector<std::uint16_t> expected;  // libtiff's decoded samples, host order
};

// Opens a memory file through libtiff (which wants a path).
TIFF* open_tiff(const MemoryFile& f) {
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(f.path.c_str(), "r");
    if (tif == nullptr) die("libtiff cannot open the workload");
    return tif;
}

void load(Workload& w) {
    MemoryFile mem(w.file);
    TIFF* tif = open_tiff(mem);
    std::uint16_t bits = 0, compression = 0, predictor = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &w.height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &w.rows_per_strip);
    if (compression != COMPRESSION_LZW || (bits != 8 && bits != 16)) die(w.name + ": not 8- or 16-bit LZW");
    w.bits = bits;
    w.predictor = predictor == PREDICTOR_HORIZONTAL;
    w.big_endian = TIFFIsBigEndian(tif) != 0;
    w.rows_per_strip = std::min(w.rows_per_strip, w.height);

    const tstrip_t strips = TIFFNumberOfStrips(tif);
    const std::size_t row_bytes = std::size_t{w.width} * (w.bits / 8);
    std::vector<std::uint8_t> decoded(row_bytes * w.rows_per_strip);
    w.expected.resize(std::size_t{w.width} * w.height);
    std::uint64_t* counts = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (tstrip_t s = 0; s < strips; ++s) {
        std::vector<std::uint8_t> raw(counts[s]);
        if (TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size())) != static_cast<tmsize_t>(raw.size()))
            die(w.name + ": cannot read a raw strip");
        w.offsets.push_back(static_cast<std::uint32_t>(w.strips.size()));
        w.counts.push_back(static_cast<std::uint32_t>(raw.size()));
        w.strips.insert(w.strips.end(), raw.begin(), raw.end());

        const tmsize_t got = TIFFReadEncodedStrip(tif, s, decoded.data(), static_cast<tmsize_t>(decoded.size()));
        if (got < 0) die(w.name + ": libtiff cannot decode a strip");
        const std::size_t first = std::size_t{s} * w.rows_per_strip * w.width;
        const std::size_t n = static_cast<std::size_t>(got) / (w.bits / 8);
        for (std::size_t i = 0; i < n; ++i) {
            if (w.bits == 8) {
                w.expected[first + i] = decoded[i];
            } else {
                std::uint16_t v;
                std::memcpy(&v, decoded.data() + 2 * i, 2);  // libtiff hands out host order
                w.expected[first + i] = v;
            }
        }
    }
    TIFFClose(tif);
}

// An 8-bit LZW image of the given samples, made by libtiff's encoder.
std::vector<std::uint8_t> encode_8bit(const std::vector<std::uint8_t>& samples) {
    MemoryFile mem(std::vector<std::uint8_t>{});
    TIFF* tif = TIFFOpen(mem.path.c_str(), "wl");
    if (tif == nullptr) die("libtiff cannot create a workload");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    const std::size_t strip_bytes = std::size_t{kWidth} * kRowsPerStrip;
    for (std::uint32_t s = 0; s * kRowsPerStrip < kHeight; ++s) {
        const std::size_t at = s * strip_bytes;
        const std::size_t n = std::min(strip_bytes, samples.size() - at);
        if (TIFFWriteEncodedStrip(tif, s, const_cast<std::uint8_t*>(samples.data() + at), static_cast<tmsize_t>(n)) < 0)
            die("libtiff cannot write a workload strip");
    }
    TIFFClose(tif);
    return read_whole(mem.path);
}

// Words of 2 to 9 letters from a 2,000-word vocabulary drawn with a skewed
// (roughly Zipf-like) choice, separated by spaces, with a line end now and then.
std::vector<std::uint8_t> text_like() {
    std::uint64_t seed = 0x7E57;
    std::vector<std::string> vocabulary(2000);
    for (std::string& word : vocabulary) {
        const std::size_t len = 2 + splitmix64(seed) % 8;
        for (std::size_t i = 0; i < len; ++i) word += static_cast<char>('a' + splitmix64(seed) % 26);
    }
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t{kWidth} * kHeight);
    while (out.size() < std::size_t{kWidth} * kHeight) {
        // The product of two uniforms favours the small ranks.
        const std::uint64_t a = splitmix64(seed) % 2000, b = splitmix64(seed) % 2000;
        const std::string& word = vocabulary[a * b / 2000];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(splitmix64(seed) % 12 == 0 ? '\n' : ' ');
    }
    out.resize(std::size_t{kWidth} * kHeight);
    return out;
}

std::vector<std::uint8_t> noise_like() {
    std::uint64_t seed = 0x4015E;
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight);
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t v = splitmix64(seed);
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, out.size() - i));
    }
    return out;
}

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Timing {
    double cpu = 0, wall = 0;
};

// The decoder over every strip of w, as the row loop asks for the bytes:
// 8-bit rows one request each, a 16-bit strip's rows in one request.
void decode_strips(ReaderState& s, const Workload& w, std::uint8_t* out, std::size_t out_size) {
    const auto& lzw = korvint::detail::lzw_source;
    const std::size_t row_bytes = std::size_t{w.width} * (w.bits / 8);
    std::size_t at = 0;
    for (std::size_t k = 0; k < w.offsets.size(); ++k) {
        const std::uint32_t rows = std::min(w.rows_per_strip, w.height - static_cast<std::uint32_t>(k) * w.rows_per_strip);
        lzw.begin_strip(s, w.offsets[k], w.counts[k]);
        if (w.bits == 16) {
            if (at + rows * row_bytes > out_size) at = 0;
            lzw.next_bytes(s, out + at, rows * row_bytes);
            at += rows * row_bytes;
        } else {
            for (std::uint32_t r = 0; r < rows; ++r) {
                if (at + row_bytes > out_size) at = 0;
                lzw.next_bytes(s, out + at, row_bytes);
                at += row_bytes;
            }
        }
        lzw.end_strip(s);
    }
}

// The samples that the decoder's bytes stand for: differencing undone, in
// host order; compared with libtiff's.
void check_decoder(ReaderState& s, const Workload& w) {
    const std::size_t cells = std::size_t{w.width} * w.height;
    std::vector<std::uint8_t> bytes(cells * (w.bits / 8));
    decode_strips(s, w, bytes.data(), bytes.size());
    for (std::uint32_t y = 0; y < w.height; ++y) {
        std::uint32_t prev = 0;
        for (std::uint32_t x = 0; x < w.width; ++x) {
            const std::size_t i = std::size_t{y} * w.width + x;
            std::uint32_t v = w.bits == 8 ? bytes[i]
                              : w.big_endian ? (std::uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1]
                                             : (std::uint32_t{bytes[2 * i + 1]} << 8) | bytes[2 * i];
            if (w.predictor && x > 0) v = (v + prev) & ((1u << w.bits) - 1);
            prev = v;
            if (v != w.expected[i])
                die(w.name + ": the decoder disagrees with libtiff at sample " + std::to_string(i));
        }
    }
}

Timing time_decoder(ReaderState& s, const Workload& w) {
    static std::vector<std::uint8_t> out(std::size_t{1} << 20);
    const double c0 = seconds(CLOCK_THREAD_CPUTIME_ID), w0 = seconds(CLOCK_MONOTONIC);
    decode_strips(s, w, out.data(), out.size());
    return {seconds(CLOCK_THREAD_CPUTIME_ID) - c0, seconds(CLOCK_MONOTONIC) - w0};
}

// The whole image through ImageReader in the driver's batches (256 KiB of
// cells); checked against libtiff when `check` is set.
Timing time_rows(korvint::ImageReader& reader, const MemoryFile& file, const Workload& w, bool check) {
    const std::uint32_t batch = std::max<std::uint32_t>(1, (256u << 10) / (w.width * 2));
    std::vector<std::uint16_t> cells(std::size_t{batch} * w.width);
    const double c0 = seconds(CLOCK_THREAD_CPUTIME_ID), w0 = seconds(CLOCK_MONOTONIC);
    reader.open(file.path.c_str(), false);
    reader.begin_rows();
    for (std::uint32_t y = 0; y < w.height; y += batch) {
        const std::uint32_t n = std::min(batch, w.height - y);
        reader.read_rows(cells.data(), n);
        if (check && !std::equal(cells.begin(), cells.begin() + std::size_t{n} * w.width,
                                 w.expected.begin() + std::size_t{y} * w.width))
            die(w.name + ": ImageReader disagrees with libtiff in rows " + std::to_string(y) + "+");
    }
    reader.close();
    return {seconds(CLOCK_THREAD_CPUTIME_ID) - c0, seconds(CLOCK_MONOTONIC) - w0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Rates {
    double cpu = 0, wall = 0;
};

Rates rates(const std::vector<Timing>& t, double bytes) {
    std::vector<double> cpu, wall;
    for (const Timing& x : t) {
        cpu.push_back(bytes / 1e6 / x.cpu);
        wall.push_back(bytes / 1e6 / x.wall);
    }
    return {median(cpu), median(wall)};
}

}  // namespace

static int run(int argc, char** argv) {
    std::string dir = "build/bench-data";
    int reps = 5;
    std::string only;
    bool rows = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--data" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
            if (reps < 1) die("--reps needs a number >= 1");
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--no-rows") {
            rows = false;
        } else {
            die("usage: lzw_kernel [--data DIR] [--reps N] [--only NAME] [--no-rows]");
        }
    }

    std::vector<Workload> workloads;
    for (const char* name : {"w8-lzw", "w8-lzw-pred", "w16-lzw-pred-le"}) {
        if (!only.empty() && only != name) continue;
        const std::string path = dir + "/" + name + ".tif";
        if (::access(path.c_str(), R_OK) != 0)
            die("no " + path + " (make the workloads with bench/run, or build/bench-tools/make_workloads DIR --small 0)");
        Workload w;
        w.name = name;
        w.file = read_whole(path);
        workloads.push_back(std::move(w));
    }
    auto made = [&](const char* name, const std::vector<std::uint8_t>& samples) {
        if (!only.empty() && only != name) return;
        Workload w;
        w.name = name;
        w.file = encode_8bit(samples);
        workloads.push_back(std::move(w));
    };
    made("text", text_like());
    made("noise", noise_like());
    if (workloads.empty()) die("no workload named " + only);

    auto state = korvint::detail::make_reader_state();
    ReaderState& s = *state;
    s.file_name = "lzw_kernel";
    korvint::ImageReader reader;

    std::printf("| workload | stored MB | decoded MB | decoder MB/s (CPU) | decoder MB/s (wall) | rows MB/s (CPU) | rows MB/s (wall) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (Workload& w : workloads) {
        load(w);
        MemoryFile strips(w.strips);
        MemoryFile whole(w.file);
        if (s.file.open(strips.path.c_str()) != korvint::detail::ImageFile::Opened::yes) die("cannot open the strips");
        const double decoded = static_cast<double>(w.width) * w.height * (w.bits / 8);

        // Checked once, which also warms up the state's pages.
        check_decoder(s, w);
        if (rows) time_rows(reader, whole, w, true);

        std::vector<Timing> dec, row;
        for (int r = 0; r < reps; ++r) {
            dec.push_back(time_decoder(s, w));
            if (rows) row.push_back(time_rows(reader, whole, w, false));
        }
        const Rates d = rates(dec, decoded);
        std::printf("| %s | %.1f | %.1f | %.0f | %.0f |", w.name.c_str(), static_cast<double>(w.strips.size()) / 1e6,
                    decoded / 1e6, d.cpu, d.wall);
        if (rows) {
            const Rates r = rates(row, decoded);
            std::printf(" %.0f | %.0f |\n", r.cpu, r.wall);
        } else {
            std::printf(" – | – |\n");
        }
        std::fflush(stdout);
        s.file.close();
        w.file.clear();
        w.strips.clear();
        w.expected.clear();
    }
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const korvint::ReadError& e) {
        die(std::string("the reader failed: ") + e.message() + " " + e.detail());
    }
}
