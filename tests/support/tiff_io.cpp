#include "support/tiff_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tiff_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvint-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Tests make read-only directories on purpose; open them up so that
    // their contents can go too.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ec);
}

namespace {

void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            close(null_fd);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            drain(out_pipe[0], result.out, out_open);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            drain(err_pipe[0], result.err, err_open);
        }
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult tiffcp(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{"/usr/bin/tiffcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd);
}

namespace {

struct TiffCloser {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};

// libtiff's diagnostics would drown the test log when corpus files with
// unusual tags are read; the tests look at results, not at warnings.
class QuietLibtiff {
public:
    QuietLibtiff()
        : warning_(TIFFSetWarningHandler(nullptr)), error_(TIFFSetErrorHandler(nullptr)) {}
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

std::optional<std::string> string_field(TIFF* tif, ttag_t tag) {
    char* text = nullptr;
    if (TIFFGetField(tif, tag, &text) != 1 || text == nullptr) return std::nullopt;
    return std::string(text);
}

void decode_samples(TIFF* tif, TiffInfo& info) {
    if (info.tiled || info.samples_per_pixel != 1 || info.planar != PLANARCONFIG_CONTIG ||
        info.bits < 1 || info.bits > 16) {
        return;
    }
    const std::uint32_t rps =
        info.rows_per_strip == 0 || info.rows_per_strip > info.height ? info.height
                                                                      : info.rows_per_strip;
    const std::size_t row_bytes = (static_cast<std::size_t>(info.width) * info.bits + 7) / 8;
    info.samples.assign(static_cast<std::size_t>(info.width) * info.height, 0);
    std::vector<std::uint8_t> buf;
    std::size_t cell = 0;
    for (std::uint32_t s = 0; s < info.strip_count; ++s) {
        const std::uint32_t first_row = s * rps;
        if (first_row >= info.height) break;
        const std::uint32_t rows = std::min(rps, info.height - first_row);
        const std::size_t want = row_bytes * rows;
        buf.assign(want, 0);
        tmsize_t got = TIFFReadEncodedStrip(tif, s, buf.data(), static_cast<tmsize_t>(want));
        if (got < 0 || static_cast<std::size_t>(got) < want) {
            info.samples.clear();
            return;
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* row = buf.data() + r * row_bytes;
            if (info.bits == 16) {
                // libtiff hands 16-bit samples over in host order.
                for (std::uint32_t x = 0; x < info.width; ++x) {
                    std::uint16_t v;
                    std::memcpy(&v, row + 2 * x, 2);
                    info.samples[cell++] = v;
                }
            } else if (info.bits == 8) {
                for (std::uint32_t x = 0; x < info.width; ++x) info.samples[cell++] = row[x];
            } else {
                std::size_t bit = 0;
                for (std::uint32_t x = 0; x < info.width; ++x) {
                    std::uint16_t v = 0;
                    for (int b = 0; b < info.bits; ++b, ++bit) {
                        v = static_cast<std::uint16_t>((v << 1) |
                                                       ((row[bit / 8] >> (7 - bit % 8)) & 1u));
                    }
                    info.samples[cell++] = v;
                }
            }
        }
    }
    info.samples_ok = cell == info.samples.size();
    if (!info.samples_ok) info.samples.clear();
}

}  // namespace

TiffInfo read_back(const std::string& path) {
    TiffInfo info;
    {
        std::ifstream f(path, std::ios::binary);
        char mark = 0;
        if (!f.get(mark)) throw std::runtime_error("read_back: cannot read " + path);
        info.big_endian = mark == 'M';
    }
    QuietLibtiff quiet;
    // "c": strip layout as stored; libtiff would otherwise split a large
    // uncompressed single strip into pieces of its own.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "rc"));
    if (!tif) throw std::runtime_error("read_back: libtiff cannot open " + path);
    TIFF* t = tif.get();

    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &info.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &info.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &info.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &info.samples_per_pixel);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &info.compression);
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &info.photometric) != 1) info.photometric = 0xFFFF;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &info.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &info.fill_order);
    // libtiff knows Predictor only for codecs that use one; elsewhere 1.
    if (TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &info.predictor) != 1) info.predictor = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &info.rows_per_strip);
    info.tiled = TIFFIsTiled(t) != 0;
    info.description = string_field(t, TIFFTAG_IMAGEDESCRIPTION);
    info.artist = string_field(t, TIFFTAG_ARTIST);

    if (!info.tiled) {
        info.strip_count = TIFFNumberOfStrips(t);
        for (std::uint32_t s = 0; s < info.strip_count; ++s) {
            const std::uint64_t size = TIFFGetStrileByteCount(t, s);
            info.strip_byte_counts.push_back(size);
            std::vector<std::uint8_t> raw(size);
            tmsize_t got = size == 0 ? 0
                                     : TIFFReadRawStrip(t, s, raw.data(),
                                                        static_cast<tmsize_t>(size));
            raw.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            info.raw_strips.push_back(std::move(raw));
        }
    }
    decode_samples(t, info);
    return info;
}

}  // namespace tiff_test
