/*
 * Reads one image in a child process, so that a crash or runaway memory use ends the child and not
 * the caller, and turns the outcome into a BoundedRead. The child sends one text report, a leading
 * word followed by its values or message. The parent parses that, then lets the way the child
 * ended overrule it.
 */
#include "support/bounded_read.h"

#include <cstring>
#include <korvint/reader.h>
#include <sstream>

#include "support/child.h"

namespace tiff_test {

BoundedRead bounded_read(const std::string& path, std::uint64_t rss_ceiling) {
    const ChildResult child = run_in_child(
        [&path](ChildPipe& pipe) {
            std::ostringstream report;
            try {
                std::uint32_t width = 0, height = 0;
                int bits = 0;
                korvint::ImageRows rows;
                std::optional<std::string> description;
                korvint::read_image(path.c_str(), &width, &height, &bits, &rows, &description);
                // A size of -1 stands for no description, which keeps it apart from an empty one
                // of size 0: a 2 x 3 image of 8 bits without one gives "converted 2 3 8 -1".
                report << "converted " << width << ' ' << height << ' ' << bits << ' '
                       << (description ? static_cast<long long>(description->size()) : -1LL);
            } catch (const korvint::ReadError& e) {
                report << "read_error " << e.message();
            } catch (const std::exception& e) {
                report << "other_exception " << e.what();
            } catch (...) {
                report << "other_exception (not a std::exception)";
            }
            // A child that dies before this point sends no report, which the parent tells from an
            // empty first word.
            pipe.send(report.str());
        },
        ChildLimits{rss_ceiling});

    BoundedRead r;
    r.rss_growth = child.rss_growth;
    r.address_growth = child.address_growth;
    r.seconds = child.seconds;
    if (!child.started) {
        r.message = "pipe or fork failed";
        return r;
    }
    std::istringstream in(child.sent);
    std::string word;
    bool have_outcome = false;
    in >> word;
    if (word == "converted") {
        long long description = -1;
        in >> r.width >> r.height >> r.bits >> description;
        if (description >= 0) r.description_size = static_cast<std::size_t>(description);
        r.end = BoundedRead::End::converted;
        have_outcome = true;
    } else if (word == "read_error" || word == "other_exception") {
        // Drops the space after the word, which getline would keep at the front of the message. A
        // message is taken up to its first line break.
        in.get();
        std::getline(in, r.message);
        r.end = word == "read_error" ? BoundedRead::End::read_error : BoundedRead::End::other_exception;
        have_outcome = true;
    }
    // Comes after the parsing on purpose: a child that reported "converted" and then exited
    // uncleanly still counts as crashed, though the parsed fields stay filled in.
    if (child.killed) {
        r.end = BoundedRead::End::over_memory;
    } else if (!have_outcome || !child.exited_cleanly()) {
        r.end = BoundedRead::End::crashed;
        r.signal = child.signal;
        r.exit_status = child.exit_status;
    }
    return r;
}

std::string BoundedRead::describe() const {
    std::ostringstream s;
    switch (end) {
        case End::converted: s << "converted " << width << " x " << height << " at " << bits << " bits"; break;
        case End::read_error: s << "ReadError \"" << message << '"'; break;
        case End::other_exception: s << "other exception: " << message; break;
        case End::over_memory: s << "killed: resident memory passed the ceiling"; break;
        case End::crashed:
            if (signal != 0) s << "died by signal " << signal << " (" << ::strsignal(signal) << ')';
            else s << "exited with status " << exit_status << " without a report";
            break;
    }
    // The shift turns bytes into whole KiB, rounding down: 1536 bytes show as 1.
    s << "; " << seconds * 1000 << " ms, resident +" << (rss_growth >> 10) << " KiB";
    if (address_growth) s << ", address space +" << (*address_growth >> 10) << " KiB";
    return s.str();
}

}  // namespace tiff_test
