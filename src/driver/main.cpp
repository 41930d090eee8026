// korvint LIST: converts every TIFF image named in LIST to ./hex/<name>.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "batch.h"

namespace {

constexpr const char* kUsage = "usage : korvint inputfile \n";

void print_help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "\nConverts every grayscale TIFF image named in the list file (whitespace-separated\n"
        "names) to an uncompressed little-endian 16-bit TIFF at ./hex/<name>, keeping the\n"
        "sample values. The directory ./hex must exist. The first bad image stops the run.\n"
        "\n  -h, --help     show this help\n      --version  show the version\n",
        stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        print_help();
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvint %s\n", KORVINT_VERSION);
        return 0;
    }
    // A full disk or a file-size limit must fail the write, not kill the run.
    std::signal(SIGXFSZ, SIG_IGN);

    std::FILE* list = std::fopen(argv[1], "r");
    if (list == nullptr) {
        std::printf("cannot open %s \n", argv[1]);
        return -10;
    }
    int status;
    try {
        status = korvint::run_batch(list, stdout, stderr);
    } catch (const std::bad_alloc&) {
        std::fputs("memory allocation error.\n", stderr);
        status = 1;
    }
    std::fclose(list);
    return status;
}
