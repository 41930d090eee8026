#include "batch.h"

#include <korvint/reader.h>
#include <string>

#include "write_tiff16.h"

namespace korvint {

namespace {

#ifdef _WIN32
constexpr const char* kOutputDir = ".\\hex\\";
#else
constexpr const char* kOutputDir = "./hex/";
#endif

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next whitespace-separated token, of any length; false at the end of
// the list. A token is a C string to every later use, so it ends at a NUL.
bool next_token(std::FILE* list, std::string& token) {
    token.clear();
    int c;
    while ((c = std::getc(list)) != EOF && is_blank(c)) {
    }
    if (c == EOF) return false;
    bool cut = false;
    do {
        if (c == '\0') cut = true;
        if (!cut) token.push_back(static_cast<char>(c));
    } while ((c = std::getc(list)) != EOF && !is_blank(c));
    return true;
}

}  // namespace

int run_batch(std::FILE* list, std::FILE* out, std::FILE* err) {
    int status = 0;
    std::string token;
    ImageRows rows;
    while (next_token(list, token)) {
        std::int32_t width = 0, height = 0, bits = 0;
        std::optional<std::string> description;
        try {
            read_image(token.c_str(), &width, &height, &bits, &rows, &description);
        } catch (const ReadError& e) {
            std::fflush(out);
            std::fprintf(err, "%s : %s\n", e.file_name().c_str(), e.message());
            return 1;
        }
        std::string output = kOutputDir + token;
        const char* text = description ? description->c_str() : "convert image";
        if (!write_tiff16(output, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 16,
                          rows.samples().data(), text)) {
            // libtiff has said why; the image is not announced and the run goes on.
            status = 1;
            continue;
        }
        std::fprintf(out, "%s -> %s \n", token.c_str(), output.c_str());
    }
    return status;
}

}  // namespace korvint
