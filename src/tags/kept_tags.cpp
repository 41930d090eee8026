/*
 * Two constant tables drive these lookups: one row per TIFF field that may be kept, and one bit
 * set per group name. A field is judged in two stages: shape_problem needs just the type and
 * count, while value_problem reads the stored bytes and so relies on a shape already accepted.
 * Both report a problem as text for people to read and success as nullopt. settle works on a
 * page's finished lists, because its rule concerns two fields at once. The tables are never
 * modified, so pointers and spans into them stay valid for the whole run.
 */
#include <korvint/kept_tags.h>

#include <algorithm>
#include <cstring>

namespace korvint {

namespace {

// The types and counts TIFF 6 and GeoTIFF give these fields. A tiepoint is
// six doubles, a GeoKey entry four shorts.
constexpr KeptTagRule kRules[] = {
    {271, "Make", kSourceGroup, kTiffAscii, 0, 1},
    {272, "Model", kSourceGroup, kTiffAscii, 0, 1},
    {282, "XResolution", kResolutionGroup, kTiffRational, 1, 1},
    {283, "YResolution", kResolutionGroup, kTiffRational, 1, 1},
    {296, "ResolutionUnit", kResolutionGroup, kTiffShort, 1, 1},
    {305, "Software", kSourceGroup, kTiffAscii, 0, 1},
    {306, "DateTime", kTimeGroup, kTiffAscii, 20, 1},
    {316, "HostComputer", kSourceGroup, kTiffAscii, 0, 1},
    {33432, "Copyright", kSourceGroup, kTiffAscii, 0, 1},
    {33550, "ModelPixelScale", kGeoGroup, kTiffDouble, 3, 1},
    {33922, "ModelTiepoint", kGeoGroup, kTiffDouble, 0, 6},
    {34264, "ModelTransformation", kGeoGroup, kTiffDouble, 16, 1},
    {34735, "GeoKeyDirectory", kGeoGroup, kTiffShort, 0, 4},
    {34736, "GeoDoubleParams", kGeoGroup, kTiffDouble, 0, 1},
    {34737, "GeoAsciiParams", kGeoGroup, kTiffAscii, 0, 1},
};

struct GroupName {
    std::string_view name;
    TagGroups groups;
};
constexpr GroupName kGroups[] = {
    {"resolution", kResolutionGroup}, {"time", kTimeGroup}, {"source", kSourceGroup},
    {"geo", kGeoGroup},               {"all", kAllGroups},
};

}  // namespace

// Names must match exactly, including case and blanks. "resolution,geo" gives 1 | 8 = 9; a
// repeated name changes nothing, since its bits are merely set again.
std::optional<TagGroups> parse_tag_groups(std::string_view text) {
    TagGroups groups = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma, the length is npos and substr takes all the remaining text.
        const std::string_view item = text.substr(0, comma);
        const auto* group = std::find_if(std::begin(kGroups), std::end(kGroups),
                                         [&](const GroupName& g) { return g.name == item; });
        if (group == std::end(kGroups)) return std::nullopt;
        groups |= group->groups;
        if (comma == std::string_view::npos) return groups;
        // After a trailing comma the text is now empty, and the loop runs once more: "geo," fails
        // on its empty last item.
        text.remove_prefix(comma + 1);
    }
}

std::string tiff_type_name(std::uint16_t type) {
    // Covers types that no rule uses, because shape_problem also names the type it was given.
    switch (type) {
        case 1: return "BYTE";
        case kTiffAscii: return "ASCII";
        case kTiffShort: return "SHORT";
        case 4: return "LONG";
        case kTiffRational: return "RATIONAL";
        case 6: return "SBYTE";
        case 7: return "UNDEFINED";
        case 8: return "SSHORT";
        case 9: return "SLONG";
        case 10: return "SRATIONAL";
        case 11: return "FLOAT";
        case kTiffDouble: return "DOUBLE";
        default: break;
    }
    std::string name = "type ";
    name.append(std::to_string(type));
    return name;
}

std::span<const KeptTagRule> kept_tag_rules() { return kRules; }

const KeptTagRule* kept_tag_rule(std::uint16_t tag) {
    for (const KeptTagRule& rule : kRules)
        if (rule.tag == tag) return &rule;
    return nullptr;
}

std::string kept_tag_name(std::uint16_t tag) {
    const KeptTagRule* rule = kept_tag_rule(tag);
    return rule != nullptr ? std::string(rule->name) : std::to_string(tag);
}

std::uint32_t tiff_type_size(std::uint16_t type) {
    switch (type) {
        case kTiffAscii: return 1;
        case kTiffShort: return 2;
        case kTiffRational:
        case kTiffDouble: return 8;
        default: return 0;
    }
}

std::optional<std::string> shape_problem(const KeptTagRule& rule, std::uint16_t type, std::uint64_t count) {
    // ModelTiepoint (count 0, multiple 6) accepts 6 or 12 values but neither 0 nor 7. The multiple
    // is a divisor here, so a rule with count 0 needs a nonzero one.
    const bool count_ok = rule.count != 0 ? count == rule.count : count != 0 && count % rule.multiple == 0;
    if (type == rule.type && count_ok) return std::nullopt;
    std::string why = tiff_type_name(type);
    why.append("[").append(std::to_string(count)).append("], not ").append(tiff_type_name(rule.type));
    if (rule.count != 0)
        why.append("[").append(std::to_string(rule.count)).append("]");
    else if (rule.multiple == 1)
        why.append("[1 or more]");
    else
        why.append("[a multiple of ").append(std::to_string(rule.multiple)).append("]");
    return why;
}

// Requires bytes to hold count values of the field's type: the reads below are not checked against
// its size.
std::optional<std::string> value_problem(const KeptField& field) {
    if (field.type == kTiffRational) {
        for (std::uint32_t i = 0; i < field.count; ++i) {
            std::uint32_t denominator = 0;
            // The denominator is the second half of each 8-byte pair: offset 4 for value 0, 12 for
            // value 1. memcpy avoids assuming any alignment of the byte buffer.
            std::memcpy(&denominator, field.bytes.data() + 8 * std::size_t{i} + 4, 4);
            if (denominator == 0) return "a zero denominator";
        }
    }
    if (field.tag == 296) {
        std::uint16_t unit = 0;
        std::memcpy(&unit, field.bytes.data(), 2);
        // 1 none, 2 inch, 3 centimetre: libtiff refuses any other value.
        if (unit < 1 || unit > 3) {
            std::string why = "value ";
            why.append(std::to_string(unit)).append(", not 1, 2 or 3");
            return why;
        }
    }
    return std::nullopt;
}

void settle(PageTags& tags) {
    const auto has = [&](std::uint16_t tag) {
        return std::ranges::find(tags.kept, tag, &KeptField::tag) != tags.kept.end();
    };
    const bool x = has(282), y = has(283);
    // True when exactly one of the two is present; both or neither need no change.
    if (x != y) {
        const std::uint16_t alone = x ? 282 : 283;
        std::erase_if(tags.kept, [&](const KeptField& f) { return f.tag == alone; });
        tags.dropped.push_back({alone, x ? "without YResolution" : "without XResolution"});
    }
    // Sorting comes last because the entry just appended may belong earlier: 282 goes before an
    // already dropped 305.
    std::ranges::sort(tags.kept, {}, &KeptField::tag);
    std::ranges::sort(tags.dropped, {}, &DroppedField::tag);
}

}  // namespace korvint
