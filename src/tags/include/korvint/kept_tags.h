// The fields an output may keep from its input: resolution, time, source
// and GeoTIFF georeferencing, in named groups. Each field has one TIFF type
// and a count rule; a reader copies a field that keeps to them into a
// KeptField and says why it dropped one that does not (DroppedField). The
// writer writes what it is given.
//
// Contract: no state, no I/O; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvint {

// A set of groups, as bits.
using TagGroups = unsigned;
inline constexpr TagGroups kResolutionGroup = 1;  // XResolution, YResolution, ResolutionUnit
inline constexpr TagGroups kTimeGroup = 2;        // DateTime
inline constexpr TagGroups kSourceGroup = 4;      // Make, Model, Software, HostComputer, Copyright
inline constexpr TagGroups kGeoGroup = 8;         // the six GeoTIFF fields
inline constexpr TagGroups kAllGroups = 15;

// The groups' names, as --keep-tags takes them, separated by blanks.
inline constexpr const char* kTagGroupNames = "resolution time source geo all";

// "resolution,geo" as its groups; nullopt for an empty list, an empty item
// or a name that is no group's.
std::optional<TagGroups> parse_tag_groups(std::string_view text);

// The TIFF field types the kept fields have.
inline constexpr std::uint16_t kTiffAscii = 2;
inline constexpr std::uint16_t kTiffShort = 3;
inline constexpr std::uint16_t kTiffRational = 5;
inline constexpr std::uint16_t kTiffDouble = 12;
// "ASCII", "SHORT", ...; "type N" for a number without a name here.
std::string tiff_type_name(std::uint16_t type);

// One field that may be kept: its tag, name, group, the one type it must
// have, and its count: exactly `count`, or (count 0) any positive multiple
// of `multiple`.
struct KeptTagRule {
    std::uint16_t tag;
    const char* name;
    TagGroups group;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t multiple;
};

// Every such field, in tag order.
std::span<const KeptTagRule> kept_tag_rules();
// The rule of a tag, or null when the tag is none of them.
const KeptTagRule* kept_tag_rule(std::uint16_t tag);
// The field's name ("XResolution"), or its number for a tag without a rule.
std::string kept_tag_name(std::uint16_t tag);

// The bytes one value of a type takes in a file (ASCII 1, SHORT 2,
// RATIONAL and DOUBLE 8); 0 for the other types.
std::uint32_t tiff_type_size(std::uint16_t type);

// Why an entry of this type and count cannot be kept under the rule
// ("SHORT[2], not RATIONAL[1]"); nullopt when it can.
std::optional<std::string> shape_problem(const KeptTagRule& rule, std::uint16_t type, std::uint64_t count);

// One kept field, as the writer writes it: the values in host order
// (RATIONAL as numerator then denominator, two 32-bit values each; ASCII as
// the text up to its first zero, then one zero, count including it).
struct KeptField {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bytes;  // count * tiff_type_size(type)

    bool operator==(const KeptField&) const = default;
};

// What the values of a field of the right shape make impossible to keep
// (a zero denominator, a ResolutionUnit other than 1, 2 or 3), or nullopt.
std::optional<std::string> value_problem(const KeptField& field);

// A field the image has but the output does not keep, and why.
struct DroppedField {
    std::uint16_t tag = 0;
    std::string reason;

    bool operator==(const DroppedField&) const = default;
};

// One page's kept and dropped fields, each in tag order.
struct PageTags {
    std::vector<KeptField> kept;
    std::vector<DroppedField> dropped;
};

// A reader's last step: the kept fields in tag order, and a resolution
// without the other dropped (TIFF writes the two together: the one alone
// would come out beside a resolution of 0).
void settle(PageTags& tags);

}  // namespace korvint
