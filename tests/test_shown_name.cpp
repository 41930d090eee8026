// How a name is shown on a terminal, byte by byte: what is escaped (C0,
// DEL, C1 in UTF-8, every byte outside valid UTF-8), what stays (valid
// UTF-8 however long, a backslash that starts no \xHH), and that nothing
// changes off a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shown_name.h"

namespace {

struct ShownCase {
    std::string name;
    std::string shown;  // on a terminal
};

TEST(ShownName, ControlsAndInvalidUtf8AreEscapedOnATerminalOnly) {
    const std::vector<ShownCase> cases = {
        {"plain-name_1.tif", "plain-name_1.tif"},
        {"", ""},
        {std::string("nul\0.tif", 8), R"(nul\x00.tif)"},
        {"tab\tnew\nline\rend\x1f", R"(tab\x09new\x0aline\x0dend\x1f)"},
        {"del\x7f", R"(del\x7f)"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        // C1 in UTF-8: U+0080 and U+009F escaped, U+00A0 (no-break space) kept.
        {"\xc2\x80|\xc2\x9f|\xc2\xa0", R"(\xc2\x80|\xc2\x9f|)" "\xc2\xa0"},
        // Valid UTF-8 of every length stays.
        {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x93\xb7", "\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x93\xb7"},
        // Raw C1 and other bytes outside UTF-8, one escape per byte.
        {"\x9b" "31m\xff\xfe", R"(\x9b31m\xff\xfe)"},
        // Overlong forms, a surrogate, above U+10FFFF.
        {"\xc0\xaf\xe0\x80\xaf", R"(\xc0\xaf\xe0\x80\xaf)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        // A sequence cut short, by the next character or by the end.
        {"\xe6\x97x", R"(\xe6\x97x)"},
        {"end\xe6\x97", R"(end\xe6\x97)"},
        // A backslash: \x5c only where it would read as an escape.
        {R"(a\x41)", R"(a\x5cx41)"},
        {R"(a\xFF)", R"(a\x5cxFF)"},
        {R"(.\hex\xray\x4\\x1)", R"(.\hex\xray\x4\\x1)"},
        {"\\\x1b", R"(\\x1b)"},
        {"\\x\x1b", R"(\x\x1b)"},
    };
    for (const ShownCase& c : cases) {
        EXPECT_EQ(std::string(korvint::shown_name(c.name, true)), c.shown) << c.shown;
        EXPECT_EQ(std::string(korvint::shown_name(c.name, false)), c.name) << c.shown;
    }
}

// Nothing to escape: the name itself, not a copy (names may be long).
TEST(ShownName, ANameWithNothingToEscapeIsNotCopied) {
    const std::string name = "sub/\xc3\xa9t\xc3\xa9.tif";
    EXPECT_EQ(korvint::shown_name(name, true).view().data(), name.data());
}

}  // namespace
