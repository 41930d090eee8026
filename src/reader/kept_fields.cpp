// The fields an output may keep, read from the image's directory only when
// asked: each entry's type and count held to its rule, its values to the
// file's end. A field that breaks them is dropped with the reason; nothing
// here fails the image but a failed read.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "directory.h"
#include "loader.h"

namespace korvint::detail {

namespace {

// The file's values in host order, as KeptField holds them.
void to_host(const FileOrder& order, std::uint16_t type, const std::uint8_t* in, std::uint32_t count, KeptField& out) {
    out.bytes.resize(std::size_t{count} * tiff_type_size(type));
    std::uint8_t* dst = out.bytes.data();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (type == kTiffShort) {
            const std::uint16_t v = order.u16(in + 2 * std::size_t{i});
            std::memcpy(dst + 2 * std::size_t{i}, &v, 2);
        } else if (type == kTiffRational) {
            const std::uint32_t v[2] = {order.u32(in + 8 * std::size_t{i}), order.u32(in + 8 * std::size_t{i} + 4)};
            std::memcpy(dst + 8 * std::size_t{i}, v, 8);
        } else {
            const std::uint64_t v = order.u64(in + 8 * std::size_t{i});
            std::memcpy(dst + 8 * std::size_t{i}, &v, 8);
        }
    }
}

}  // namespace

PageTags read_kept_fields(ReaderState& s, TagGroups groups) {
    PageTags tags;
    if (groups == 0) return tags;
    const std::optional<std::uint32_t> entries = entry_count(s, s.ifd);
    if (!entries) return tags;
    // The entries the file holds whole; those it cuts short are absent.
    const std::uint64_t start = std::uint64_t{s.ifd} + 2;
    const std::uint64_t held = std::min<std::uint64_t>(std::uint64_t{*entries} * 12, s.file.size() - start) / 12 * 12;
    std::vector<std::uint8_t> directory(static_cast<std::size_t>(held));
    if (s.file.read_at(start, directory.data(), directory.size()) != directory.size()) fatal_read_error(s);
    const FileOrder order(s);

    std::vector<std::uint16_t> seen;
    for (std::size_t at = 0; at < directory.size(); at += 12) {
        const std::uint8_t* entry = directory.data() + at;
        const std::uint16_t tag = order.u16(entry);
        const KeptTagRule* rule = kept_tag_rule(tag);
        // As every lookup here, the first entry with a tag is the field.
        if (rule == nullptr || (rule->group & groups) == 0 || std::ranges::find(seen, tag) != seen.end()) continue;
        seen.push_back(tag);
        const std::uint16_t type = order.u16(entry + 2);
        const std::uint32_t count = order.u32(entry + 4);
        if (std::optional<std::string> why = shape_problem(*rule, type, count)) {
            tags.dropped.push_back({tag, std::move(*why)});
            continue;
        }
        const std::uint64_t bytes = std::uint64_t{count} * tiff_type_size(type);
        std::vector<std::uint8_t> values;
        if (bytes <= 4) {
            values.assign(entry + 8, entry + 8 + bytes);
        } else {
            const std::uint64_t offset = order.u32(entry + 8);
            if (offset + bytes > s.file.size()) {
                std::string why = "its ";
                why.append(std::to_string(bytes)).append(" bytes at offset ").append(std::to_string(offset));
                why.append(" lie beyond the file's end at ").append(std::to_string(s.file.size()));
                tags.dropped.push_back({tag, std::move(why)});
                continue;
            }
            values.resize(static_cast<std::size_t>(bytes));
            if (s.file.read_at(offset, values.data(), values.size()) != values.size()) fatal_read_error(s);
        }
        KeptField field{tag, type, count, {}};
        if (type == kTiffAscii) {
            // A text ends at its first zero, as the description does.
            const auto end = std::ranges::find(values, std::uint8_t{0});
            field.bytes.assign(values.begin(), end);
            field.bytes.push_back(0);
            field.count = static_cast<std::uint32_t>(field.bytes.size());
            // The count written is the text's own, and must fit the rule
            // too (a DateTime cut short by a zero is not one), as libtiff's
            // reading of it is checked.
            if (std::optional<std::string> why = shape_problem(*rule, type, field.count)) {
                tags.dropped.push_back({tag, std::move(*why)});
                continue;
            }
        } else {
            to_host(order, type, values.data(), count, field);
        }
        if (std::optional<std::string> why = value_problem(field)) {
            tags.dropped.push_back({tag, std::move(*why)});
            continue;
        }
        tags.kept.push_back(std::move(field));
    }
    settle(tags);
    return tags;
}

}  // namespace korvint::detail
