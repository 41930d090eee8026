// The reader's steps over one ReaderState, in the order an image needs
// them; ImageReader is a thin shell around them (and read_image one around
// ImageReader). Every failure throws ReadError through fatal_error; nothing
// here closes the image on a failure (the shell does).
#pragma once

#include <cstdint>

#include <korvint/kept_tags.h>

#include "state.h"

namespace korvint::detail {

// Opens the file, reads the header and checks every attribute in the fixed
// order; fills s.info except the description. Stage: opened.
// With `same` open, the file it is open on, named file_name.
void open_image(ReaderState& s, const char* file_name, sys::FileHandle same = sys::kNoFile,
                const sys::OpenedFile* given = nullptr);

// Reads the directory at ifd of the open file as the first one is read,
// with every check in the same order; fills s.info except the description.
// plane_shift: how far past the directory's strips the image's lie (a plane
// of a one-directory stack), else 0. Stage: opened.
void open_directory(ReaderState& s, std::uint32_t ifd, std::uint64_t plane_shift);

// Reads ImageDescription into s.info.description (nullopt when there is no
// ASCII entry). Needs an opened image.
void read_description(ReaderState& s);

// The fields of these groups the directory holds, kept or dropped (see
// kept_fields.cpp). Needs an opened image; throws only on a failed read.
PageTags read_kept_fields(ReaderState& s, TagGroups groups);

// The rows of each strip of the open directory, as begin_rows takes them.
std::uint32_t rows_per_strip(ReaderState& s);
// RowsPerStrip and the strip tables, StripOffsets first. Stage: rows.
void begin_rows(ReaderState& s);

// The next count rows (at most what is left), decoded into dst or skipped.
// Each strip starts when its first row is wanted and ends with its last.
void read_rows(ReaderState& s, std::uint16_t* dst, std::uint32_t count);
void skip_rows(ReaderState& s, std::uint32_t count);
void read_row_part(ReaderState& s, std::uint16_t* dst, std::uint32_t count);

// Closes the file and forgets the image. Stage: closed.
void close_image(ReaderState& s) noexcept;

}  // namespace korvint::detail
