// Reads one image through ImageReader, in batches of BATCH rows (all rows
// when 0 or absent), and prints one line: "ok WIDTH HEIGHT BITS" or
// "error<TAB>MESSAGE<TAB>DETAIL<TAB>ROWS_READ". For tests that must run the
// reader in a process of its own (under a preloaded library).
//
//   read_probe FILE [BATCH]
#include <cstdio>
#include <cstdlib>
#include <korvint/reader.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: read_probe FILE [BATCH]\n", stderr);
        return 2;
    }
    const unsigned long batch_arg = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    korvint::ImageReader reader;
    try {
        const korvint::ImageInfo& info = reader.open(argv[1]);
        reader.begin_rows();
        const std::uint32_t batch = batch_arg == 0 ? info.height : static_cast<std::uint32_t>(batch_arg);
        std::vector<std::uint16_t> cells;
        while (reader.rows_read() < info.height) {
            const std::uint32_t n = std::min(batch, info.height - reader.rows_read());
            cells.resize(std::size_t{n} * info.width);
            reader.read_rows(cells.data(), n);
        }
        std::printf("ok %u %u %d\n", info.width, info.height, info.bits);
    } catch (const korvint::ReadError& e) {
        std::printf("error\t%s\t%s\t%u\n", e.message(), e.detail().c_str(), reader.rows_read());
    }
    return 0;
}
