#include "paths.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace korvint {

namespace {

// The characters that separate components here: '/', and '\' on Windows.
const std::string& separators() {
    static const std::string chars = platform::is_separator('\\') ? "/\\" : "/";
    return chars;
}

bool starts_absolute(const std::string& path) { return platform::is_absolute(path); }

// Empty pieces are dropped, so leading, doubled and trailing separators vanish: "/a//b/" gives
// "a", "b". A caller that cares whether the path was absolute must test that itself.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::string::size_type at = 0;
    while (at <= path.size()) {
        std::string::size_type slash = path.find_first_of(separators(), at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Trailing separators are skipped first: "a/b//" gives "b". A path of separators alone, or an
// empty one, gives "/".
std::string base_of(const std::string& path) {
    std::string::size_type end = path.find_last_not_of(separators());
    if (end == std::string::npos) return "/";
    std::string::size_type slash = path.find_last_of(separators(), end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// The path made absolute, with ".", ".." and repeated slashes resolved on
// the text.
std::string tidy_absolute(const std::string& path) {
    std::string full = path;
    if (full.empty() || !starts_absolute(full)) {
        full = platform::join(platform::current_directory(), path);
    }
    std::vector<std::string> kept;
    for (const std::string& part : components(full)) {
        if (part == ".") continue;
        if (part == "..") {
            // At the root there is nothing to take back, so "/a/../../b" becomes "/b".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (const std::string& part : kept) out += "/" + part;
    return out.empty() ? "/" : out;
}

}  // namespace

bool climbs_out(const std::string& name) {
    if (platform::leaves_directory(name)) return true;
    long depth = 0;
    for (const std::string& part : components(name)) {
        if (part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return true;
        } else {
            ++depth;
        }
    }
    return false;
}

namespace {

// A name's components as it is tidied below a directory: each with where
// it ends in the name's text.
struct Component {
    std::string text;
    std::string::size_type end;
};

// Calls taken_back(kept) for each ".." that takes back the last of the
// components kept so far (before it is dropped); a ".." with nothing to
// take back is kept. What is left at the end is returned.
template <class TakenBack>
std::vector<Component> tidy_name(const std::string& name, TakenBack taken_back) {
    std::vector<Component> kept;
    std::string::size_type at = 0;
    while (at <= name.size()) {
        std::string::size_type end = name.find_first_of(separators(), at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." && !kept.empty() && kept.back().text != "..") {
            if (!taken_back(kept)) return kept;
            kept.pop_back();
            continue;
        }
        kept.push_back({part, end});
    }
    return kept;
}

std::string joined(const std::string& prefix, const std::vector<Component>& parts) {
    std::string path = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) path += platform::kPathSeparator;
        path += parts[i].text;
    }
    return path;
}

}  // namespace

std::string output_target(const std::string& prefix, const std::string& name) {
    const std::vector<Component> kept = tidy_name(name, [](const std::vector<Component>&) { return true; });
    return kept.empty() ? prefix + "." : joined(prefix, kept);
}

std::string name_below(const std::string& name, bool flat) {
    if (!flat) {
        // A name with a drive or a root (Windows) stays whole: it is refused
        // as outside the output directory, never taken below it.
        if (platform::leaves_directory(name)) return name;
        const std::string::size_type first = name.find_first_not_of(separators());
        return first == std::string::npos ? std::string() : name.substr(first);
    }
    std::string::size_type start = 0;
    const std::string::size_type last = name.find_last_of(separators());
    if (last != std::string::npos) {
        start = last + 1;
    } else if (platform::is_separator('\\') && name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        // "Z:a.tif": the drive's current directory, then a.tif.
        start = 2;
    }
    return name.substr(start);
}

bool no_file_name(const std::string& below) { return below.empty() || below == "." || below == ".."; }

std::string link_taken_back(const std::string& prefix, const std::string& name) {
    std::string link;
    tidy_name(name, [&](const std::vector<Component>& kept) {
        // The component as the system reaches it without any "..": the links
        // before it are followed, the component itself is looked at.
        if (platform::status_of(joined(prefix, kept).c_str(), false).kind != platform::FileKind::symlink) return true;
        link = prefix + name.substr(0, kept.back().end);
        return false;
    });
    return link;
}

std::string parent_of(const std::string& path) {
    std::string::size_type end = path.find_last_not_of(separators());
    if (end == std::string::npos) return "/";
    std::string::size_type slash = path.find_last_of(separators(), end);
    if (slash == std::string::npos) return ".";
    // Drops the whole run of separators before the last name: "a//b/" gives "a", while "/x" has
    // nothing left before it and gives "/".
    std::string::size_type keep = path.find_last_not_of(separators(), slash);
    return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string resolve_links(const std::string& path) {
    std::string target = path;
    // A loop ends where the kernel would give up too.
    for (int hops = 0; hops < 40; ++hops) {
        int error = 0;
        const std::string link = platform::read_link(target.c_str(), error);
        // The usual way out: target can't be read as a link, so it is the end of the chain,
        // whether or not it exists.
        if (error != 0) break;
        target = starts_absolute(link) ? link : platform::join(parent_of(target), link);
    }
    return target;
}

EntryKey entry_of(const std::string& path, bool follow) {
    const std::string target = follow ? resolve_links(path) : path;
    EntryKey key;
    key.name = base_of(target);
    const platform::FileStatus dir = platform::status_of(parent_of(target).c_str());
    if (dir.error == 0) {
        key.dir = dir.id;
    } else {
        // The key's dir keeps its default here, so two such keys are equal only when their names
        // and tidied texts agree.
        key.lexical = tidy_absolute(target);
    }
    return key;
}

InputEntries input_entries(const std::string& path) {
    InputEntries e;
    e.own = entry_of(path, false);
    e.read = platform::status_of(path.c_str(), false).kind == platform::FileKind::symlink ? entry_of(path, true) : e.own;
    return e;
}

std::string lexical_form(const std::string& path) {
    std::vector<std::string> kept;
    for (const std::string& part : components(path)) {
        if (part == ".") continue;
        // A ".." that was kept must not be cancelled by the next one: "../../x" stays as it is,
        // while "a/../x" becomes "x".
        if (part == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        // ".." at the root stays the root.
        if (part == ".." && kept.empty() && starts_absolute(path)) continue;
        kept.push_back(part);
    }
    std::string out = starts_absolute(path) ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? "/" : "") + kept[i];
    return out.empty() ? "." : out;
}

MissingDir missing_output_dir(const std::string& output_prefix, bool make_dirs) {
    // A prefix of one separator is the root, which is always there.
    if (make_dirs || output_prefix.size() == 1) return {};
    std::string dir = output_prefix.substr(0, output_prefix.size() - 1);
    const platform::FileStatus st = platform::status_of(dir.c_str());
    if (st.error == 0 || (st.error != ENOENT && st.error != ENOTDIR)) return {};
    return {std::move(dir), st.error};
}

bool too_long_to_open(const std::string& name) { return name.size() >= platform::max_path(); }

std::string part_key(const std::string& name, const std::string& output) {
    // Built in two steps: GCC 12 warns wrongly (-Wrestrict) about "\n" + a temporary.
    std::string key(1, '\n');
    if (too_long_to_open(name)) return key.append(std::to_string(std::hash<std::string>{}(name)));
    return lexical_form(platform::compared_form(output));
}

namespace {

// Entries of one input, as the system tells names apart (on Windows
// "A.tif" and "a.tif" are one file).
bool same_input(const EntryKey& a, const EntryKey& b) {
    return a.dir == b.dir && platform::compared_form(a.name) == platform::compared_form(b.name) &&
           platform::compared_form(a.lexical) == platform::compared_form(b.lexical);
}

}  // namespace

std::string OutputClaims::claim(const std::string& name, const std::string& output, const EntryKey& input) {
    const auto [it, fresh] = claimed_.try_emplace(part_key(name, output), Claim{name, input});
    if (fresh || same_input(it->second.input, input)) return {};
    return "the output of " + it->second.name + " has this name";
}

bool PartDeal::takes(const std::string& name, const std::string& output) {
    const auto [it, fresh] = seen_.try_emplace(part_key(name, output), seen_.size());
    return it->second % count_ == index_;
}

namespace {

// Turns the returned error code into errno, which make_parent_dirs reads straight after a failure.
bool sync_directory(const std::string& dir) {
    const int rc = platform::sync_directory(dir.c_str());
    if (rc != 0) errno = rc;
    return rc == 0;
}

}  // namespace

bool make_parent_dirs(const std::string& path, bool sync, std::string* unsynced, int* sync_error) {
    std::string parent = parent_of(path);
    // The root ("/", a drive, a server's share) is there or is not; it is
    // never made.
    const std::size_t root = platform::root_length(parent);
    std::string built = parent.substr(0, root);
    for (const std::string& part : components(parent.substr(root))) {
        const std::string holder = built.empty() ? "." : built;
        built = built.empty() ? part : platform::join(built, part);
        const int made = platform::make_directory(built.c_str());
        if (made == 0) {
            if (sync && !sync_directory(holder) && unsynced != nullptr && unsynced->empty()) {
                *unsynced = holder;
                if (sync_error != nullptr) *sync_error = errno;
            }
            continue;
        }
        if (made != EEXIST) {
            errno = made;
            return false;
        }
        const platform::FileStatus st = platform::status_of(built.c_str());
        if (st.error != 0) {
            errno = st.error;
            return false;
        }
        if (st.kind != platform::FileKind::directory) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

bool output_is_newer(const std::string& input, const std::string& target) {
    const platform::FileStatus in = platform::status_of(input.c_str());
    const platform::FileStatus out = platform::status_of(target.c_str());
    if (in.error != 0 || out.error != 0 || out.kind != platform::FileKind::regular) return false;
    if (out.modified_s != in.modified_s) return out.modified_s > in.modified_s;
    return out.modified_ns > in.modified_ns;
}

}  // namespace korvint
