/*
 * Gives tests scratch directories, child processes with captured output, and a TIFF's fields, raw
 * strips and samples as libtiff sees them. On POSIX, run_process prepares arguments and
 * environment, forks, serves the child's pipes from one poll loop until both outputs close, and
 * only then reaps it. read_back opens the file through libtiff, fills a TiffInfo field by field,
 * and hands it last to decode_samples, which relies on those fields. The libtiff readers hold a
 * QuietLibtiff for their whole run, which swaps process-wide handlers.
 */
#include "support/tiff_io.h"

#include <tiffio.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace tiff_test {

namespace fs = std::filesystem;

#ifdef _WIN32
// The user's temporary directory; names are UTF-8, as the reader takes them.
TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / ("korvint-test-" + std::to_string(random()));
        // create_directory returns false when the directory already exists, so a name in use leads
        // to another draw rather than to sharing it.
        if (fs::create_directory(dir)) {
            const std::u8string name = dir.generic_u8string();
            path_.assign(name.begin(), name.end());
            return;
        }
    }
    throw std::runtime_error("TempDir: no fresh name in the temporary directory");
}
#else
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvint-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy of the pattern. An empty TMPDIR counts as unset.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = buf.data();
}
#endif

TempDir::~TempDir() {
    // Tests make read-only directories on purpose; open them up so that
    // their contents can go too.
    const fs::path dir(std::u8string(path_.begin(), path_.end()));
    // The filesystem calls below take an error code so that a failed cleanup does not throw out of
    // the destructor.
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // A directory is opened up while the iterator stands on it, before increment descends into it;
    // the other order would fail on an unreadable one. Symlinks are passed over because
    // permissions follows them and would change a target outside this tree.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(dir, ec);
}

// Child processes: POSIX only (the Windows build runs no other program).
#ifndef _WIN32
namespace {

// Makes one read of at most 4096 bytes and leaves repetition to the poll loop. End of file or a
// real error clears open; EINTR and EAGAIN leave it set, so the next round tries again.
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
    RunOptions options;
    options.cwd = cwd;
    return run_process(argv, options);
}

// Throws when the pipes, fork or wait fail, but a child that cannot start its program is reported
// as exit status 127, just like a program that itself exits with 127.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    const bool feed = options.stdin_data.has_value();
    // Descriptors of -1 mark a pipe that was not requested; the later tests for >= 0 depend on it.
    int broken[2] = {-1, -1};
    if (options.stdout_reader_gone) {
        // The read end is gone before the child exists: its first write fails.
        if (pipe(broken) != 0) throw std::runtime_error("pipe failed");
        close(broken[0]);
    }
    if (feed && pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is prepared before fork: the child may only make
    // async-signal-safe calls.
    std::vector<std::string> env_strings;
    // Compares names up to the '=', so an extra entry "LANG=C" drops an inherited "LANG=de".
    // Without this the child would get both and which one wins would be up to its lookup.
    auto overridden = [&](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        return std::any_of(options.env.begin(), options.env.end(),
                           [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(*e)) env_strings.emplace_back(*e);
    for (const std::string& extra : options.env) env_strings.push_back(extra);
    // The pointers are taken only once env_strings is complete, since growing the vector would
    // move the strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve does no PATH search, so it is done here, with the parent's PATH even if options.env
    // sets another. For "/usr/bin:/bin" the loop tries positions 0 and 9, then stops at 14, past
    // the size of 13. With no match the bare name stays and execve resolves it against the child's
    // directory.
    std::string exe = argv[0];
    if (exe.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (std::size_t at = 0; at <= dirs.size();) {
            std::size_t colon = dirs.find(':', at);
            if (colon == std::string::npos) colon = dirs.size();
            std::string candidate = dirs.substr(at, colon - at) + "/" + argv[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                exe = candidate;
                break;
            }
            at = colon + 1;
        }
    }

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        // Both original ends are closed after dup2. If the child kept the write end, it would
        // itself hold its stdin open and never see end of file.
        if (feed) {
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            close(in_pipe[1]);
        } else {
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) {
                dup2(null_fd, 0);
                close(null_fd);
            }
        }
        // A reader that is gone takes precedence over stdout_path, and both over capturing. In
        // those two cases the child closes its last copy of out_pipe's write end below, so the
        // parent reads end of file at once and result.out stays empty.
        if (broken[1] >= 0) {
            dup2(broken[1], 1);
            close(broken[1]);
        } else if (!options.stdout_path.empty()) {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0) _exit(127);
            dup2(fd, 1);
            close(fd);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Signals the test runner ignores stay ignored across exec; a child
        // under test starts as from a shell.
        signal(SIGPIPE, SIG_DFL);
        // Applied last, so that the limit constrains the program rather than the setup. Only the
        // soft limit changes; getrlimit supplies the hard one.
        if (options.address_space != 0) {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(options.address_space);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        execve(exe.c_str(), args.data(), envp.data());
        // Reached only when execve failed. _exit skips the atexit handlers and stdio buffers
        // copied from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must drop its write ends, or the reads would never reach end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (feed) close(in_pipe[0]);
    if (broken[1] >= 0) close(broken[1]);

    ProcessResult result;
    bool out_open = true;
    bool err_open = true;
    std::size_t fed = 0;
    int in_fd = feed ? in_pipe[1] : -1;
    // A blocking write of more than the pipe holds could deadlock: the parent waiting for room
    // while the child waits for its full output pipe to be emptied.
    if (feed) fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // Ends when both outputs are closed, whether or not all stdin data was taken; an unread rest
    // is dropped.
    while (out_open || err_open) {
        // Closing the write end is what tells the child its input is over. Empty stdin data gets
        // here on the first round, before any write.
        if (in_fd >= 0 && fed == options.stdin_data->size()) {
            close(in_fd);
            in_fd = -1;
        }
        // poll skips entries with a negative descriptor, so finished streams keep their slot and
        // the indices stay fixed.
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // POLLHUP can arrive without POLLIN once the last writer is gone; the read then returns 0
        // and closes the stream.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_pipe[0], result.out, out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_pipe[0], result.err, err_open);
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, options.stdin_data->data() + fed, options.stdin_data->size() - fed);
            if (n > 0) {
                fed += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                close(in_fd);  // the child closed its end
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);

    int status = 0;
    // wait4 reports the usage of this one child, whereas getrusage would give the maximum over all
    // children reaped so far.
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    result.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult tiffcp(const std::vector<std::string>& args, const std::string& cwd) {
    // The path contains a slash, so run_process skips its PATH search.
    std::vector<std::string> argv{"/usr/bin/tiffcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd);
}

#endif

namespace {

// libtiff owns the text it returns, so it is copied to outlive the handle. An absent tag gives
// nullopt, distinct from an empty string.
std::optional<std::string> string_field(TIFF* tif, ttag_t tag) {
    char* text = nullptr;
    if (TIFFGetField(tif, tag, &text) != 1 || text == nullptr) return std::nullopt;
    return std::string(text);
}

// On an unsupported layout or a failed strip, samples ends up empty and samples_ok stays false; a
// partial image is never left behind.
void decode_samples(TIFF* tif, TiffInfo& info) {
    if (info.tiled || info.samples_per_pixel != 1 || info.planar != PLANARCONFIG_CONTIG ||
        info.bits < 1 || info.bits > 16) {
        return;
    }
    // A missing RowsPerStrip defaults to a huge number meaning one strip for the whole image,
    // hence the cap at the height.
    const std::uint32_t rps =
        info.rows_per_strip == 0 || info.rows_per_strip > info.height ? info.height
                                                                      : info.rows_per_strip;
    // Rows are padded to whole bytes: 5 samples of 12 bits are 60 bits, so (60 + 7) / 8 gives 8
    // bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(info.width) * info.bits + 7) / 8;
    info.samples.assign(static_cast<std::size_t>(info.width) * info.height, 0);
    std::vector<std::uint8_t> buf;
    std::size_t cell = 0;
    for (std::uint32_t s = 0; s < info.strip_count; ++s) {
        const std::uint32_t first_row = s * rps;
        if (first_row >= info.height) break;
        // The last strip may be shorter: height 10 with 4 rows per strip gives 4, 4 and 2.
        const std::uint32_t rows = std::min(rps, info.height - first_row);
        const std::size_t want = row_bytes * rows;
        buf.assign(want, 0);
        tmsize_t got = TIFFReadEncodedStrip(tif, s, buf.data(), static_cast<tmsize_t>(want));
        // A short strip counts as a failure too, since the zero-filled rest of buf would pass for
        // real samples.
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
                // Samples are packed most significant bit first, so at 12 bits the bytes AB CD EF
                // give 0xABC and 0xDEF. The count restarts with each row, which skips the padding
                // bits.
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
    // Too few strips for the height leave cell short of the end, and the result is discarded.
    info.samples_ok = cell == info.samples.size();
    if (!info.samples_ok) info.samples.clear();
}

}  // namespace

unsigned directory_count(const std::string& path) {
    // Declared before the handle, so it is destroyed after it and closing the file is still quiet.
    QuietLibtiff quiet;
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "rc"));
    if (!tif) throw std::runtime_error("directory_count: libtiff cannot open " + path);
    return TIFFNumberOfDirectories(tif.get());
}

TiffInfo read_back(const std::string& path, unsigned page) {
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
    if (page != 0 && TIFFSetDirectory(t, static_cast<tdir_t>(page)) != 1)
        throw std::runtime_error("read_back: no directory " + std::to_string(page) + " in " + path);

    // These two have no default in TIFF; when absent, the fields keep their 0.
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &info.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &info.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &info.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &info.samples_per_pixel);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &info.compression);
    // Photometric has no default either, so 0xFFFF stands for an absent tag.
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
            // An empty strip is not read, but it still gets an entry, as does a failed read, so
            // raw_strips and strip_byte_counts share their indices.
            tmsize_t got = size == 0 ? 0
                                     : TIFFReadRawStrip(t, s, raw.data(),
                                                        static_cast<tmsize_t>(size));
            raw.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            info.raw_strips.push_back(std::move(raw));
        }
    }
    // Must come last: it uses the size, layout and strip count set above.
    decode_samples(t, info);
    return info;
}

}  // namespace tiff_test
