// What a failure says: every reader message with the detail that tells what
// the file holds where it failed; names that are not regular files, refused
// without being read; reads that fail (EIO, made by the fault shim in a
// child process); and the reader's list of messages, every one of which a
// crafted file produces or is an allocation failure.
#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <korvint/reader.h>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "support/black_box.h"
#include "support/read_helpers.h"
#include "support/tiff_builder.h"
#include "support/tiff_io.h"

namespace {

using namespace tiff_test;

constexpr std::uint32_t kPastEof = 1'000'000;
constexpr std::uint32_t k2pow31 = 0x80000000u;
constexpr std::uint16_t kTileOffsets = 324;
constexpr std::uint16_t kTileByteCounts = 325;
constexpr std::uint16_t kSampleFormat = 339;

// A valid 4 x 3 8-bit image, its one strip (12 bytes) right after the header.
TiffBuilder base() {
    GrayImage g;
    g.width = 4;
    g.height = 3;
    g.strips = {Bytes(12, 7)};
    return gray_image(Order::little, g).strips_first();
}

// A 2 x 5 8-bit image in strips of 2, 2 and 1 rows, stored back to back
// from offset 8 with the given sizes' bytes.
TiffBuilder five_rows(std::size_t first, std::size_t second, std::size_t third) {
    GrayImage g;
    g.width = 2;
    g.height = 5;
    g.rows_per_strip = 2;
    g.strips = {Bytes(first, 1), Bytes(second, 2), Bytes(third, 3)};
    return gray_image(Order::big, g).strips_first();
}

// One strip of stored bytes under a single row of `width` 8-bit samples,
// the strip at offset 8.
Bytes one_row(std::uint32_t width, std::uint16_t compression, Bytes strip) {
    GrayImage g;
    g.width = width;
    g.compression = compression;
    g.strips = {std::move(strip)};
    return gray_image(Order::little, g).strips_first().bytes();
}

// LZW codes, 9 bits each unless a width is given.
Bytes lzw(std::initializer_list<int> codes) {
    LzwCodeWriter w;
    for (int c : codes) w.put(static_cast<std::uint32_t>(c), 9);
    return w.bytes();
}

// A Clear code and 3839 byte codes: the table is full, and one more data
// code follows.
Bytes lzw_table_overflow() {
    LzwCodeWriter w;
    w.put(256, 9);
    int next_free = 258;
    for (int k = 0; k < 3839; ++k) {
        w.put(static_cast<std::uint32_t>(k % 256), lzw_width_for(next_free));
        if (k > 0) ++next_free;
    }
    w.put(65, 12);
    w.put(257, 12);
    return w.bytes();
}

struct Expected {
    Bytes bytes;
    std::string message;
    std::string detail;  // "{size}" stands for the file's size
};

struct DetailCase {
    const char* name;
    std::function<Expected()> make;
};

const char kBadMagic[] = "bad magic number.";
const char kNoPrimary[] = "primary image attribute not found.";

Expected with(TiffBuilder b, std::string message, std::string detail) {
    return {b.bytes(), std::move(message), std::move(detail)};
}

const std::vector<DetailCase>& detail_cases() {
    static const std::vector<DetailCase> cases = {
        // Header.
        {"EmptyFile", [] { return Expected{{}, kBadMagic, "empty file"}; }},
        {"OneByte", [] { return Expected{{'I'}, kBadMagic, "header 49"}; }},
        {"Xml", [] { return Expected{{'<', '?', 'x', 'm', 'l', ' '}, kBadMagic, "header 3c 3f 78 6d"}; }},
        {"BigTiffLittle", [] { return Expected{{'I', 'I', 43, 0, 8, 0, 0, 0}, kBadMagic, "BigTIFF header (version 43)"}; }},
        {"BigTiffBig", [] { return Expected{{'M', 'M', 0, 43, 0, 8, 0, 0}, kBadMagic, "BigTIFF header (version 43)"}; }},
        {"BigTiffNumberInOtherOrder", [] { return Expected{{'I', 'I', 0, 43}, kBadMagic, "header 49 49 00 2b"}; }},

        // Primary attributes: absent, 0, or present in a form that counts as absent.
        {"WidthAbsent", [] { return with(base().remove(kImageWidth), kNoPrimary, "ImageWidth absent"); }},
        {"WidthZero", [] { return with(base().set(kImageWidth, kShort, {0}), kNoPrimary, "ImageWidth 0"); }},
        {"WidthTwoLongs", [] { return with(base().set(kImageWidth, kLong, {4, 4}), kNoPrimary, "ImageWidth absent (LONG[2])"); }},
        {"WidthByte", [] { return with(base().set(kImageWidth, kByte, {4}), kNoPrimary, "ImageWidth absent (BYTE[1])"); }},
        {"WidthTypeZero", [] { return with(base().set(kImageWidth, 0, {4}), kNoPrimary, "ImageWidth absent (type 0[1])"); }},
        {"HeightZero", [] { return with(base().set(kImageLength, kLong, {0}), kNoPrimary, "ImageLength 0"); }},
        {"PhotometricAbsent",
         [] { return with(base().remove(kPhotometric), kNoPrimary, "PhotometricInterpretation absent"); }},
        {"PhotometricLong", [] {
             return with(base().set(kPhotometric, kLong, {1}), kNoPrimary, "PhotometricInterpretation absent (LONG[1])");
         }},
        {"Photometric65535", [] {
             return with(base().set(kPhotometric, kShort, {65535}), kNoPrimary, "PhotometricInterpretation 65535");
         }},

        // The attribute checks, each value named where it has a name.
        {"WidthTooLarge", [] { return with(base().set(kImageWidth, kLong, {k2pow31}), "too large image size.", "ImageWidth 2147483648"); }},
        {"HeightTooLarge", [] {
             return with(base().set(kImageLength, kLong, {0xFFFFFFFFu}), "too large image size.", "ImageLength 4294967295");
         }},
        {"PhotometricRgb", [] {
             return with(base().set(kPhotometric, kShort, {2}), "bad photometric interpretation.",
                         "PhotometricInterpretation 2 (RGB)");
         }},
        {"PhotometricLogLuv", [] {
             return with(base().set(kPhotometric, kShort, {32845}), "bad photometric interpretation.",
                         "PhotometricInterpretation 32845 (LogLuv)");
         }},
        {"PhotometricUnnamed", [] {
             return with(base().set(kPhotometric, kShort, {7}), "bad photometric interpretation.", "PhotometricInterpretation 7");
         }},
        {"ThreeSamples", [] {
             return with(base().set(kSamplesPerPixel, kShort, {3}), "too many samples per pixel.", "SamplesPerPixel 3");
         }},
        {"FloatSamples", [] {
             return with(base().set(kBitsPerSample, kShort, {32}).add(kSampleFormat, kShort, {3}), "too many bits per sample.",
                         "BitsPerSample 32, SampleFormat 3 (float)");
         }},
        {"UnnamedSampleFormat", [] {
             return with(base().set(kBitsPerSample, kShort, {64}).add(kSampleFormat, kShort, {9}), "too many bits per sample.",
                         "BitsPerSample 64, SampleFormat 9");
         }},
        {"SampleFormatAsLongNotShown", [] {
             return with(base().set(kBitsPerSample, kShort, {24}).add(kSampleFormat, kLong, {2}), "too many bits per sample.",
                         "BitsPerSample 24");
         }},
        {"BitsWithoutSampleFormat",
         [] { return with(base().set(kBitsPerSample, kShort, {17}), "too many bits per sample.", "BitsPerSample 17"); }},
        {"PlanarSeparate", [] {
             return with(base().set(kPlanarConfig, kShort, {2}), "bad planar configuration.", "PlanarConfiguration 2 (separate)");
         }},
        {"PlanarZero",
         [] { return with(base().set(kPlanarConfig, kShort, {0}), "bad planar configuration.", "PlanarConfiguration 0"); }},
        {"FillOrder3", [] { return with(base().set(kFillOrder, kShort, {3}), "bad fill order.", "FillOrder 3"); }},
        {"Deflate", [] {
             return with(base().set(kCompression, kShort, {8}), "unknown image compression method.", "Compression 8 (Deflate)");
         }},
        {"OldDeflate", [] {
             return with(base().set(kCompression, kShort, {32946}), "unknown image compression method.",
                         "Compression 32946 (Deflate)");
         }},
        {"Jpeg", [] {
             return with(base().set(kCompression, kShort, {7}), "unknown image compression method.", "Compression 7 (JPEG)");
         }},
        {"Zstd", [] {
             return with(base().set(kCompression, kShort, {50000}), "unknown image compression method.", "Compression 50000 (ZSTD)");
         }},
        {"UnnamedCompression", [] {
             return with(base().set(kCompression, kShort, {34887}), "unknown image compression method.", "Compression 34887");
         }},
        {"FloatingPointPredictor", [] {
             return with(base().set(kPredictor, kShort, {3}), "unknown differencing predictor.", "Predictor 3 (floating point)");
         }},
        {"PredictorZero",
         [] { return with(base().set(kPredictor, kShort, {0}), "unknown differencing predictor.", "Predictor 0"); }},

        // Allocation: the size asked for.
        {"CellsTooMany", [] {
             return with(base().set(kImageWidth, kLong, {0x7FFFFFFFu}).set(kImageLength, kLong, {0x7FFFFFFFu}),
                         "cell memory allocation error.", "2147483647 x 2147483647 cells");
         }},

        // Strip tables.
        {"Tiled", [] {
             return with(base().remove(kStripOffsets).add(kTileOffsets, kLong, {8}), "strip offset not found.",
                         "tiled image (TileOffsets present)");
         }},
        {"OffsetsRational",
         [] { return with(base().add(kStripOffsets, 5, {8, 1}), "strip offset not found.", "StripOffsets of type 5"); }},
        {"OffsetsAbsent", [] { return with(base().remove(kStripOffsets), "strip offset not found.", "StripOffsets absent"); }},
        {"TwoOffsetsForThreeStrips", [] {
             return with(five_rows(4, 4, 2).strip_offsets({8, 12}), "bad number of strip offset.",
                         "StripOffsets holds 2 values for 3 strips");
         }},
        {"OneOffsetForThreeStrips", [] {
             return with(five_rows(4, 4, 2).strip_offsets({8}), "bad number of strip offset.",
                         "StripOffsets holds 1 value for 3 strips");
         }},
        {"OffsetsPastEof", [] {
             return with(five_rows(4, 4, 2).add_at(kStripOffsets, kLong, 3, kPastEof), "unexpected end of file.",
                         "StripOffsets at offset 1000000 with 12 bytes; the file ends at {size}");
         }},
        {"ByteCountsAbsent",
         [] { return with(base().remove(kStripByteCounts), "strip bytes count not found.", "StripByteCounts absent"); }},
        {"ByteCountsAsBytes", [] {
             return with(base().add(kStripByteCounts, kByte, {12}), "strip bytes count not found.", "StripByteCounts of type 1");
         }},
        {"TiledByteCounts", [] {
             return with(base().remove(kStripByteCounts).add(kTileByteCounts, kLong, {12}), "strip bytes count not found.",
                         "tiled image (TileByteCounts present)");
         }},
        {"FourByteCountsForThreeStrips", [] {
             return with(five_rows(4, 4, 2).strip_byte_counts({4, 4, 2, 2}), "bad number of strip bytes count.",
                         "StripByteCounts holds 4 values for 3 strips");
         }},

        // Strips: where the failing strip lies, or where the file ends.
        {"StripPastEof", [] {
             return with(base().strip_offsets({kPastEof}), "unexpected end of file.",
                         "strip 0 at offset 1000000 with 12 bytes; the file ends at {size}");
         }},
        {"LastStripCutByEof", [] {
             GrayImage g;
             g.width = 2;
             g.height = 5;
             g.rows_per_strip = 2;
             g.strips = {Bytes(4, 1), Bytes(4, 2), Bytes(2, 3)};
             Bytes b = gray_image(Order::big, g).bytes();  // the strips last
             const std::size_t at = b.size() - 2;
             b.pop_back();
             return Expected{b, "unexpected end of file.",
                             "strip 2 at offset " + std::to_string(at) + " with 2 bytes; the file ends at {size}"};
         }},
        {"SecondStripShort", [] {
             return with(five_rows(4, 3, 2), "too few codes.", "strip 1 of 3 (rows 2 to 3), 3 bytes at offset 12");
         }},
        {"LastStripLong", [] {
             return with(five_rows(4, 4, 3), "too many codes.", "strip 2 of 3 (row 4), 3 bytes at offset 16");
         }},
        {"LzwNoClearCode", [] {
             return Expected{one_row(1, 5, lzw({65, 257})), "LZW missing first clear code.",
                             "strip 0 of 1 (row 0), 3 bytes at offset 8"};
         }},
        {"LzwTooFewCodes", [] {
             return Expected{one_row(1, 5, lzw({256, 65})), "LZW too few codes.", "strip 0 of 1 (row 0), 3 bytes at offset 8"};
         }},
        {"LzwUnexpectedEnd", [] {
             return Expected{one_row(1, 5, lzw({256, 257})), "LZW unexpected end of code.",
                             "strip 0 of 1 (row 0), 3 bytes at offset 8"};
         }},
        {"LzwClearAfterClear", [] {
             return Expected{one_row(1, 5, lzw({256, 256, 257})), "LZW unknown code after clear code.",
                             "strip 0 of 1 (row 0), 4 bytes at offset 8"};
         }},
        {"LzwTooLargeCode", [] {
             return Expected{one_row(3, 5, lzw({256, 65, 300, 257})), "LZW too large code.",
                             "strip 0 of 1 (row 0), 5 bytes at offset 8"};
         }},
        {"LzwTableOverflow", [] {
             const Bytes strip = lzw_table_overflow();
             return Expected{one_row(3840, 5, strip), "LZW code table overflow.",
                             "strip 0 of 1 (row 0), " + std::to_string(strip.size()) + " bytes at offset 8"};
         }},
        {"LzwNoEndCode", [] {
             return Expected{one_row(1, 5, lzw({256, 65, 66, 257})), "LZW missing end of codes.",
                             "strip 0 of 1 (row 0), 5 bytes at offset 8"};
         }},
        {"LzwByteLeftOver", [] {
             Bytes strip = lzw({256, 65, 257});
             strip.push_back(0);
             return Expected{one_row(1, 5, strip), "LZW too many codes.", "strip 0 of 1 (row 0), 5 bytes at offset 8"};
         }},
        {"PackBitsNoHeader", [] {
             return Expected{one_row(2, 32773, {0x00, 0x01}), "MPB too few codes.", "strip 0 of 1 (row 0), 2 bytes at offset 8"};
         }},
        {"PackBitsRunLeftOver", [] {
             return Expected{one_row(2, 32773, {0xFD, 0x01}), "MPB too many codes.", "strip 0 of 1 (row 0), 2 bytes at offset 8"};
         }},
    };
    return cases;
}

std::string with_size(std::string detail, std::size_t size) {
    const std::string mark = "{size}";
    const std::size_t at = detail.find(mark);
    if (at != std::string::npos) detail.replace(at, mark.size(), std::to_string(size));
    return detail;
}

void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }

class DetailTest : public ::testing::TestWithParam<DetailCase> {};

// The same message and detail from read_image and from the reader object.
TEST_P(DetailTest, MessageAndDetail) {
    const Expected e = GetParam().make();
    const std::string path = scratch_path("detail.tif");
    write_file(path, e.bytes);
    const std::string want = with_size(e.detail, e.bytes.size());

    const ReadOutcome whole = read_path(path);
    ASSERT_EQ(whole.status(), e.message);
    EXPECT_EQ(whole.error_detail, want);

    // Only read_image allocates the whole image.
    if (e.message == "cell memory allocation error.") return;
    korvint::ImageReader reader;
    try {
        const korvint::ImageInfo& info = reader.open(path.c_str());
        reader.begin_rows();
        std::vector<std::uint16_t> row(info.width);
        for (std::uint32_t r = 0; r < info.height; ++r) reader.read_rows(row.data(), 1);
        ADD_FAILURE() << "the reader object read the image";
    } catch (const korvint::ReadError& err) {
        EXPECT_EQ(err.message(), e.message);
        EXPECT_EQ(err.detail(), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Crafted, DetailTest, ::testing::ValuesIn(detail_cases()),
                         [](const ::testing::TestParamInfo<DetailCase>& info) { return info.param.name; });

// The facts beside the detail say the same as numbers: the field, its value
// and name, the strip and its rows, where the directory lies.
TEST(DetailFacts, TheDetailsValuesAsNumbers) {
    const auto facts_of = [](const Bytes& bytes) {
        const std::string path = scratch_path("facts.tif");
        write_file(path, bytes);
        korvint::ImageReader reader;
        try {
            const korvint::ImageInfo& info = reader.open(path.c_str());
            reader.begin_rows();
            std::vector<std::uint16_t> rows(std::size_t{info.width} * info.height);
            reader.read_rows(rows.data(), info.height);
        } catch (const korvint::ReadError& e) {
            return e.facts();
        }
        ADD_FAILURE() << "the image was read";
        return korvint::RejectFacts{};
    };
    const Bytes deflate = base().set(kCompression, kShort, {8}).bytes();
    korvint::RejectFacts f = facts_of(deflate);
    EXPECT_EQ(f.tag, kCompression);
    EXPECT_EQ(f.value, 8u);
    EXPECT_STREQ(f.value_name, "Deflate");
    EXPECT_EQ(f.file_size, deflate.size());
    EXPECT_FALSE(f.strip);

    f = facts_of(base().set(kSamplesPerPixel, kShort, {3}).bytes());
    EXPECT_EQ(f.tag, kSamplesPerPixel);
    EXPECT_EQ(f.value, 3u);
    EXPECT_EQ(f.value_name, nullptr);

    f = facts_of(five_rows(4, 3, 2).bytes());
    ASSERT_TRUE(f.strip);
    EXPECT_EQ(*f.strip, 1u);
    EXPECT_EQ(f.strip_first_row, 2u);
    EXPECT_EQ(f.strip_rows, 2u);
    f = facts_of(five_rows(4, 4, 3).bytes());
    ASSERT_TRUE(f.strip);
    EXPECT_EQ(*f.strip, 2u);
    EXPECT_EQ(f.strip_rows, 1u);

    const TiffBuilder tiled = base().remove(kStripOffsets).add(kTileOffsets, kLong, {8});
    f = facts_of(tiled.bytes());
    EXPECT_EQ(f.tag, kTileOffsets);
    EXPECT_TRUE(f.directory_known);
    // The directory the reader read, and its entry count as the file has it.
    const Bytes b = tiled.bytes();
    const std::uint32_t at = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
    EXPECT_EQ(f.directory_at, at);
    ASSERT_TRUE(f.directory_entries);
    EXPECT_EQ(*f.directory_entries, static_cast<std::uint32_t>(b[at] | b[at + 1] << 8));
}

TEST(DetailOpen, MissingFileGivesTheSystemsReason) {
    const ReadOutcome out = read_path(scratch_path("no such image.tif"));
    EXPECT_EQ(out.status(), "file not found.");
    EXPECT_EQ(out.error_detail, "No such file or directory");
}

#ifdef _WIN32
// Names that are not files on a disk are refused before a byte is read and
// without opening them: a device such as CON waits for input, and opening a
// named pipe connects to its server. The pipe here has one instance, which
// a reader that did connect would hold, so that the test's own client could
// not connect afterwards.
TEST(NotARegularFile, DevicesPipesAndDirectoriesRefusedWithoutBeingRead) {
    TempDir dir;
    const std::string pipe = "\\\\.\\pipe\\korvint-test-" + std::to_string(::GetCurrentProcessId());
    const std::wstring wide_pipe(pipe.begin(), pipe.end());
    HANDLE server = ::CreateNamedPipeW(wide_pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                       4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    struct Case {
        std::string path;
        std::string detail;
    };
    const std::string device = "not a regular file (character device)";
    const std::vector<Case> cases = {
        {pipe, "not a regular file (FIFO)"},
        {"//./pipe/korvint-test-" + std::to_string(::GetCurrentProcessId()), "not a regular file (FIFO)"},
        {"\\\\.\\pipe\\no-such-pipe", "not a regular file (FIFO)"},
        {"\\\\.\\COM1", "not a regular file"},
        {dir.path(), "not a regular file (directory)"},
        {"CON", device},
        {"nul", device},
        {"COM1", device},
        {dir.file("aux.tif"), device},
        {dir.file("Lpt1 .tif"), device},
        {"conin$", device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ReadOutcome out = read_path(c.path);
        EXPECT_EQ(out.status(), "bad magic number.");
        EXPECT_EQ(out.error_detail, c.detail);
    }
    HANDLE client = ::CreateFileW(wide_pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "the pipe's one instance was taken (error " << ::GetLastError() << ")";
    if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
    ::CloseHandle(server);
}

// Names that only look like devices are files like any other.
TEST(NotARegularFile, NamesLikeDevicesAreFiles) {
    TempDir dir;
    for (const std::string name : {"console.tif", "com10.tif", "nul_.tif", "lpt.tif"}) {
        SCOPED_TRACE(name);
        write_file(dir.file(name), base().bytes());
        EXPECT_EQ(read_path(dir.file(name)).status(), "ok");
    }
}
#else
// Names that are not regular files are refused before a byte is read. A
// FIFO would block its reader until a writer came; here a writer waits, so
// that a reader that did open the FIFO would not hang but find it empty.
TEST(NotARegularFile, RefusedWithoutBeingRead) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.tif");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = dir.file("socket.tif");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    });
    struct Case {
        std::string path;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {fifo, "not a regular file (FIFO)"},
        {dir.path(), "not a regular file (directory)"},
        {socket_path, "not a regular file (socket)"},
        {"/dev/null", "not a regular file (character device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ReadOutcome out = read_path(c.path);
        EXPECT_EQ(out.status(), "bad magic number.");
        EXPECT_EQ(out.error_detail, c.detail);
    }
    // Lets the writer go if nobody opened the FIFO.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) ::close(release);
    ::close(sock);
}

// The binary stops at a FIFO in the list with the reader's line, without
// waiting for a writer. (`timeout` only keeps a reader that would wait from
// hanging the suite: the outcome is what is tested.)
TEST(NotARegularFile, BinaryStopsAtAFifo) {
    KORVINT_POSIX_ONLY("FIFOs");
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("hex").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
    write_file(dir.file("list.txt"), Bytes{'p', 'i', 'p', 'e', '.', 't', 'i', 'f', '\n'});
    const ProcessResult r = run_process({"timeout", "60", korvint_binary(), "list.txt"}, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "pipe.tif : bad magic number.\n");
    EXPECT_EQ(r.out, "");
}

// Reads that fail. The probe reads the file through ImageReader in a child
// process into which the fault shim is preloaded; the shim fails every pread
// of a file named *eio-* that asks for a byte at `from` or beyond.
RunOptions failing_reads(std::uint64_t from) {
    RunOptions options;
    // The sanitizers' runtime wants to come first; the shim is harmless there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("LD_PRELOAD=") + KORVINT_FAULT_SHIM,
                   std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan ? std::string(":") + asan : ""),
                   "KORVINT_FAULT_PATH=eio-", "KORVINT_FAULT_PREAD=" + std::to_string(EIO),
                   "KORVINT_FAULT_MIN_OFFSET=" + std::to_string(from)};
    return options;
}

std::string probe(const std::string& path, std::optional<std::uint64_t> fail_from, std::uint32_t batch) {
    const ProcessResult r = run_process({KORVINT_READ_PROBE, path, std::to_string(batch)},
                                        fail_from ? failing_reads(*fail_from) : RunOptions{});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string line = r.out;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::size_t offset_of(const Bytes& file, const Bytes& part) {
    const auto at = std::search(file.begin(), file.end(), part.begin(), part.end());
    EXPECT_NE(at, file.end());
    return static_cast<std::size_t>(at - file.begin());
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 13);
    return b;
}

// An image whose header and directory fill the first page alone: a filler
// text of 5000 bytes (DocumentName) comes first, then the description, then
// the strips, so that each can be made to fail by itself.
struct EioImage {
    Bytes file;
    std::size_t description_at;
    std::vector<std::size_t> strips_at;
};

EioImage eio_image(std::uint16_t bits, std::uint32_t width, std::uint32_t height, std::uint32_t rows_per_strip) {
    GrayImage g;
    g.width = width;
    g.height = height;
    g.bits = bits;
    g.rows_per_strip = rows_per_strip;
    const std::size_t row_bytes = (std::size_t{width} * bits + 7) / 8;
    for (std::uint32_t r = 0; r < height; r += rows_per_strip)
        g.strips.push_back(pattern(row_bytes * std::min(rows_per_strip, height - r), r + 1));
    TiffBuilder b = gray_image(Order::little, g);
    b.add_ascii(269, std::string(5000, 'f'));
    b.add_ascii(kImageDescription, "the description, read after the directory");
    EioImage image;
    image.file = b.bytes();
    const std::string text = "the description";
    image.description_at = offset_of(image.file, Bytes(text.begin(), text.end()));
    for (const Bytes& s : g.strips) image.strips_at.push_back(offset_of(image.file, s));
    return image;
}

const std::string kEio = "read error.\tInput/output error\t";

TEST(ReadFailure, EveryReadOfTheImageFailsWithReadError) {
    TempDir dir;
    const EioImage small = eio_image(8, 64, 40, 16);    // strips of 1024 bytes: through the window
    const EioImage large = eio_image(16, 300, 120, 120);  // one strip of 72,000 bytes: straight to the cells
    ASSERT_GE(small.description_at, 4096u);
    const std::string small_path = dir.file("eio-small.tif");
    const std::string large_path = dir.file("eio-large.tif");
    write_file(small_path, small.file);
    write_file(large_path, large.file);

    struct Case {
        const char* name;
        std::string path;
        std::uint64_t from;
        std::uint32_t batch;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"Header", small_path, 0, 1, kEio + "0"},
        {"Description", small_path, small.description_at + 4, 1, kEio + "0"},
        {"FirstStrip", small_path, small.strips_at[0] + 100, 1, kEio + "0"},
        {"ThirdStripRowByRow", small_path, small.strips_at[2], 1, kEio + "32"},
        {"ThirdStripWhole", small_path, small.strips_at[2], 0, kEio + "0"},
        {"LargeStripWhole", large_path, large.strips_at[0] + 70'000, 0, kEio + "0"},
        {"LargeStripRowByRow", large_path, large.strips_at[0] + 70'000, 1, kEio + "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe(c.path, c.from, c.batch), "error\t" + c.want);
    }
    // Without the failing reads both images are fine.
    EXPECT_EQ(probe(small_path, std::nullopt, 1), "ok 64 40 8");
    EXPECT_EQ(probe(large_path, std::nullopt, 0), "ok 300 120 16");
    // A failure past the last byte the reader takes changes nothing: the
    // shim fails only what it is asked to.
    EXPECT_EQ(probe(small_path, small.file.size(), 1), "ok 64 40 8");
}

// The binary reports a failed read as the image's reader failure.
TEST(ReadFailure, BinaryStopsWithReadError) {
    KORVINT_POSIX_ONLY("the LD_PRELOAD fault library");
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("hex").c_str(), 0700), 0);
    const EioImage image = eio_image(8, 64, 40, 16);
    write_file(dir.file("eio-image.tif"), image.file);
    write_file(dir.file("list.txt"), Bytes{'e', 'i', 'o', '-', 'i', 'm', 'a', 'g', 'e', '.', 't', 'i', 'f'});
    RunOptions options = failing_reads(image.strips_at[1]);
    options.cwd = dir.path();
    const ProcessResult r = run_process({korvint_binary(), "list.txt"}, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "eio-image.tif : read error.\n");
    EXPECT_FALSE(std::ifstream(dir.file("hex/eio-image.tif")).good()) << "an output was written";
}

#endif

// The reader's list of messages holds nothing stale: each message is
// produced by one of the crafted files above (each checked by its test), by
// a missing file, a failing read or a name that is not a file, or is one
// that only a failed allocation can produce (its table or text is never
// larger than the file that holds it).
TEST(ReaderMessages, EachIsProducedOrAnAllocationFailure) {
    std::set<std::string> produced = {"file not found.", "read error.", "bad magic number."};
    for (const DetailCase& c : detail_cases()) produced.insert(c.make().message);
    const std::set<std::string> allocation_only = {
        "image description memory allocation error.",
        "strip offset memory allocation error.",
        "strip bytes count memory allocation error.",
    };
    std::set<std::string> listed;
    for (std::string_view m : korvint::detail::kReaderMessages) {
        listed.insert(std::string(m));
        EXPECT_TRUE(produced.count(std::string(m)) + allocation_only.count(std::string(m)) == 1)
            << '"' << m << "\" is neither produced by a crafted case nor an allocation failure";
    }
    for (const std::string& m : produced) EXPECT_TRUE(listed.count(m)) << '"' << m << "\" is missing from the list";
}

}  // namespace
