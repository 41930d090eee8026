// The manual page and the bash completion are written by hand; these tests
// hold them to the driver's one table of options: every option there with
// its short form, value and fixed values, and no option the table lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

using korvint::OptionDef;

std::string read_doc(const std::string& name) {
    std::ifstream in(std::string(KORVINT_TEST_DIR) + "/../doc/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const OptionDef* find_option(const std::string& name) {
    for (const OptionDef& option : korvint::option_table())
        if (option.name == name) return &option;
    return nullptr;
}

// As --help and the manual show an option: "-o, --output-dir=DIR".
std::string synopsis(const OptionDef& option) {
    std::string text = option.short_name != '\0' ? std::string("-") + option.short_name + ", " : "";
    text += std::string("--") + option.name;
    if (option.value != nullptr) text += std::string("=") + option.value;
    return text;
}

// What a roff request line shows, for the font requests the manual's tags
// use: .B and .I join their arguments with blanks, .BR, .IR, ... without.
std::string rendered(const std::string& line) {
    std::vector<std::string> args;
    std::size_t at = line.find(' ');
    const std::string macro = line.substr(1, at == std::string::npos ? std::string::npos : at - 1);
    while (at != std::string::npos && at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        std::size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            args.push_back(line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
            at = end == std::string::npos ? end : end + 1;
        } else {
            end = line.find(' ', at);
            args.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
    }
    std::string text;
    for (const std::string& a : args) {
        if (!text.empty() && macro.size() == 1) text += ' ';
        text += a;
    }
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The manual's OPTIONS section: each .TP tag, by the long option it names,
// with the .SS heading above it.
struct ManualEntry {
    std::string tag;
    std::string group;
};

std::map<std::string, ManualEntry> manual_options(const std::string& page) {
    std::map<std::string, ManualEntry> entries;
    const std::vector<std::string> lines = lines_of(page);
    bool inside = false;
    std::string group;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind(".SH", 0) == 0) inside = line == ".SH OPTIONS";
        if (!inside) continue;
        if (line.rfind(".SS ", 0) == 0) group = line.substr(4);
        if (line != ".TP" || i + 1 >= lines.size()) continue;
        const std::string tag = rendered(lines[i + 1]);
        std::smatch m;
        if (std::regex_search(tag, m, std::regex("--([a-z0-9-]+)"))) entries[m[1]] = {tag, group};
        else ADD_FAILURE() << "doc/korvint.1: an OPTIONS entry names no long option: " << lines[i + 1];
    }
    return entries;
}

TEST(OptionDocs, ManualPageDescribesEveryOptionOfTheTable) {
    const std::string page = read_doc("korvint.1");
    const std::map<std::string, ManualEntry> entries = manual_options(page);
    for (const OptionDef& option : korvint::option_table()) {
        const auto it = entries.find(option.name);
        if (it == entries.end()) {
            ADD_FAILURE() << "doc/korvint.1: OPTIONS has no entry for --" << option.name << " (" << synopsis(option) << ")";
            continue;
        }
        EXPECT_EQ(it->second.tag, synopsis(option)) << "doc/korvint.1: the OPTIONS entry of --" << option.name;
        EXPECT_EQ(it->second.group, option.group) << "doc/korvint.1: the section of --" << option.name;
    }
    for (const auto& [name, entry] : entries)
        EXPECT_NE(find_option(name), nullptr)
            << "doc/korvint.1: OPTIONS describes --" << name << ", which the option table lacks";
    // Anywhere on the page (--x, one letter, stands for any option in the
    // lines of a bad command line).
    const std::regex long_option(R"(\\-\\-([a-z0-9](\\-|[a-z0-9])+))");
    std::set<std::string> named;
    for (std::sregex_iterator m(page.begin(), page.end(), long_option), end; m != end; ++m)
        named.insert(std::regex_replace((*m)[1].str(), std::regex(R"(\\-)"), "-"));
    for (const std::string& name : named)
        EXPECT_NE(find_option(name), nullptr) << "doc/korvint.1 names --" << name << ", which the option table lacks";
}

// The words of `local opts="..."`, the options offered after a '-'.
std::vector<std::string> completion_options(const std::string& script) {
    std::smatch m;
    if (!std::regex_search(script, m, std::regex("local opts=\"([^\"]*)\""))) {
        ADD_FAILURE() << "doc/korvint.bash-completion: no `local opts=\"...\"` list";
        return {};
    }
    std::vector<std::string> words;
    std::istringstream in(m[1].str());
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The words after `compgen -W` in the first case after the label, or
// nullopt when there is no such label.
std::optional<std::string> values_after_label(const std::string& script, const std::string& label) {
    const std::vector<std::string> lines = lines_of(script);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_replace(lines[i], std::regex(R"(^\s+|\s+$)"), "") != label) continue;
        for (std::size_t j = i + 1; j < lines.size() && lines[j].find(";;") == std::string::npos; ++j) {
            std::smatch m;
            if (std::regex_search(lines[j], m, std::regex("compgen -W \"([^\"]*)\""))) return m[1].str();
        }
        return "";
    }
    return std::nullopt;
}

TEST(OptionDocs, BashCompletionOffersEveryOptionOfTheTable) {
    const std::string script = read_doc("korvint.bash-completion");
    const std::vector<std::string> offered = completion_options(script);
    const std::set<std::string> offered_set(offered.begin(), offered.end());
    std::set<std::string> expected;
    for (const OptionDef& option : korvint::option_table()) {
        // A value is typed after '=', so the long form is offered with it.
        const std::string long_form = std::string("--") + option.name + (option.value != nullptr ? "=" : "");
        expected.insert(long_form);
        EXPECT_TRUE(offered_set.count(long_form))
            << "doc/korvint.bash-completion: the option list lacks " << long_form << " (" << synopsis(option) << ")";
        if (option.short_name != '\0') {
            const std::string short_form = std::string("-") + option.short_name;
            expected.insert(short_form);
            EXPECT_TRUE(offered_set.count(short_form))
                << "doc/korvint.bash-completion: the option list lacks " << short_form << " (" << synopsis(option) << ")";
        }
        if (option.choices == nullptr) continue;
        // The fixed values, after the option as a word of its own and after '='.
        for (const std::string& label : {std::string("--") + option.name + ")", std::string("--") + option.name + "=*)"}) {
            const std::optional<std::string> values = values_after_label(script, label);
            if (!values) {
                ADD_FAILURE() << "doc/korvint.bash-completion: no case " << label << " for the values of --" << option.name;
                continue;
            }
            EXPECT_EQ(*values, option.choices) << "doc/korvint.bash-completion: the values offered by case " << label;
        }
    }
    for (const std::string& word : offered)
        EXPECT_TRUE(expected.count(word)) << "doc/korvint.bash-completion: the option list offers " << word
                                          << ", which the option table lacks (or spells otherwise)";
    EXPECT_EQ(offered.size(), offered_set.size()) << "doc/korvint.bash-completion: an option offered twice";

    // Every long option the script names anywhere (its cases, its comments).
    const std::regex long_option("(^|[^-a-z0-9])--([a-z0-9][a-z0-9-]+)");
    for (std::sregex_iterator m(script.begin(), script.end(), long_option), end; m != end; ++m)
        EXPECT_NE(find_option((*m)[2].str()), nullptr)
            << "doc/korvint.bash-completion names --" << (*m)[2].str() << ", which the option table lacks";
    // A case that completes an option's value names options that take one,
    // its short and long forms those of one option.
    const std::regex label(R"(^\s*(-[-a-z0-9]+( \| -[-a-z0-9]+)*)(=\*)?\)\s*$)");
    for (const std::string& text : lines_of(script)) {
        std::smatch m;
        if (!std::regex_match(text, m, label)) continue;
        const std::string line = std::regex_replace(text, std::regex(R"(^\s+)"), "");
        std::set<const OptionDef*> of;
        std::istringstream names(m[1].str());
        for (std::string name; names >> name;) {
            if (name == "|") continue;
            const OptionDef* option = nullptr;
            for (const OptionDef& s : korvint::option_table())
                if (name == std::string("--") + s.name || (s.short_name != '\0' && name == std::string("-") + s.short_name))
                    option = &s;
            EXPECT_NE(option, nullptr) << "doc/korvint.bash-completion: case " << line << " names " << name
                                     << ", which the option table lacks";
            if (option == nullptr) continue;
            EXPECT_NE(option->value, nullptr) << "doc/korvint.bash-completion: case " << line << " completes a value of "
                                            << name << ", which takes none";
            of.insert(option);
        }
        EXPECT_LE(of.size(), 1u) << "doc/korvint.bash-completion: case " << line << " names two options";
    }
}

// The parser accepts exactly the fixed values the table gives.
TEST(OptionDocs, EveryFixedValueOfTheTableIsAccepted) {
    for (const OptionDef& def : korvint::option_table()) {
        if (def.choices == nullptr) continue;
        std::istringstream in(def.choices);
        for (std::string value; in >> value;) {
            std::string option = std::string("--") + def.name + "=" + value;
            std::string list = "list";
            std::string program = "korvint";
            char* argv[] = {program.data(), option.data(), list.data(), nullptr};
            const korvint::ParsedCommandLine parsed = korvint::parse_command_line(3, argv);
            EXPECT_EQ(parsed.action, korvint::ParsedCommandLine::Action::run) << option << ": " << parsed.problem;
        }
    }
}

}  // namespace
