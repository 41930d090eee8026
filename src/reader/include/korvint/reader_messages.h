// Every message the reader may end an image with, in one list: its id
// (ReadError::Message), its one fixed text and the ReadError::Kind it is.
// The enum, the texts and the kinds are all made from this list, so that a
// message is spelled once. X(id, text, kind) is applied to each in order.
#pragma once

#define KORVINT_READER_MESSAGES(X)                                                                 \
    /* uncompressed strips */                                                                      \
    X(too_few_codes, "too few codes.", malformed)                                                  \
    X(too_many_codes, "too many codes.", spare_strip_bytes)                                        \
    /* the header, the attributes, allocations, the strip tables */                                \
    X(file_not_found, "file not found.", not_found)                                                \
    /* no TIFF header, or not a regular file */                                                    \
    X(bad_magic, "bad magic number.", not_tiff)                                                    \
    /* a BigTIFF header: the bad magic number's text, a kind of its own */                         \
    X(bigtiff_header, "bad magic number.", bigtiff_header)                                         \
    X(no_primary, "primary image attribute not found.", malformed)                                 \
    X(too_large, "too large image size.", unsupported)                                             \
    X(bad_photometric, "bad photometric interpretation.", unsupported)                             \
    X(too_many_samples, "too many samples per pixel.", unsupported)                                \
    X(too_many_bits, "too many bits per sample.", unsupported)                                     \
    X(bad_planar, "bad planar configuration.", planar_configuration)                               \
    X(bad_fill_order, "bad fill order.", unsupported)                                              \
    X(unknown_compression, "unknown image compression method.", compression)                       \
    X(unknown_predictor, "unknown differencing predictor.", unsupported)                           \
    X(description_no_memory, "image description memory allocation error.", no_memory)              \
    X(cells_no_memory, "cell memory allocation error.", no_memory)                                 \
    X(offsets_no_memory, "strip offset memory allocation error.", no_memory)                       \
    X(offsets_not_found, "strip offset not found.", no_strip_offsets)                              \
    X(offsets_bad_count, "bad number of strip offset.", malformed)                                 \
    X(counts_no_memory, "strip bytes count memory allocation error.", no_memory)                   \
    X(counts_not_found, "strip bytes count not found.", malformed)                                 \
    X(counts_bad_count, "bad number of strip bytes count.", malformed)                             \
    /* LZW strips */                                                                               \
    X(lzw_too_few, "LZW too few codes.", lzw_without_end_code)                                     \
    X(lzw_no_first_clear, "LZW missing first clear code.", malformed)                              \
    X(lzw_end_of_code, "LZW unexpected end of code.", malformed)                                   \
    X(lzw_unknown_after_clear, "LZW unknown code after clear code.", malformed)                    \
    X(lzw_too_large, "LZW too large code.", malformed)                                             \
    X(lzw_overflow, "LZW code table overflow.", malformed)                                         \
    X(lzw_no_end, "LZW missing end of codes.", spare_strip_bytes)                                  \
    X(lzw_too_many, "LZW too many codes.", spare_strip_bytes)                                      \
    /* PackBits strips */                                                                          \
    X(mpb_too_few, "MPB too few codes.", malformed)                                                \
    X(mpb_too_many, "MPB too many codes.", spare_strip_bytes)                                      \
    /* anywhere: a strip, table or value the file is too short for */                              \
    X(unexpected_eof, "unexpected end of file.", malformed)                                        \
    /* the system failed a read of the image (not an end of file) */                               \
    X(read_failed, "read error.", io)
