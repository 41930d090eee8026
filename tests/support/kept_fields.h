// Kept fields (--keep-tags) for the tests: made in host order as the writer
// takes them, and held against an output as libtiff reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvint/kept_tags.h>

#include "support/tiff_builder.h"

namespace tiff_test {

// A kept field as the writer takes it (values in host order).
korvint::KeptField rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den);
korvint::KeptField shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values);
korvint::KeptField doubles(std::uint16_t tag, const std::vector<double>& values);
korvint::KeptField text(std::uint16_t tag, const std::string& text);

// Every field of every group, each of its type and count, with values that
// need their byte order (fractions, negative and large doubles).
std::vector<korvint::KeptField> every_field();

// A field's values as a file of that byte order holds them.
Bytes kept_field_bytes(const korvint::KeptField& field, Order order);
// A 2 x 2 8-bit image (samples 1 2 3 4, one strip), for fields to be added.
TiffBuilder two_by_two(Order order);
// The same with these fields.
Bytes image_with_fields(Order order, const std::vector<korvint::KeptField>& fields);

// The fields of the output at path, as libtiff reads them (the GeoTIFF ones
// as fields it does not know, of the file's types), hold exactly `kept`: each
// with its type, count and values (a RATIONAL as libtiff's float), no other
// field of the groups; and Artist is ours. directory: the page looked at.
void expect_kept_fields(const std::string& path, const std::vector<korvint::KeptField>& kept, const std::string& what,
                        std::uint16_t directory = 0);

}  // namespace tiff_test
