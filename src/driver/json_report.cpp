/*
 * Turns results into the text of JSON objects and returns it; writing it out and ending the line
 * are left to the caller. json_image takes one job's outcome apart and puts null, 0 or false where
 * that outcome has nothing to say, so that readers find the same keys apart from the optional
 * ones. json_summary and json_list_error build the closing object and the one for an unreadable
 * list. Text that can hold arbitrary bytes goes through json_string, while status words and the
 * plan's words are inserted as they stand and so must need no escaping.
 */
#include "json_report.h"

#include <cstdio>

#include <korvint/compression_names.h>

#include "shown_name.h"

namespace korvint {

namespace {

// Steps from one sequence to the next by the length utf8_length gives; 0 marks an invalid one and
// must end the loop, since i would not advance. An empty string counts as UTF-8.
bool is_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void escape(std::string& out, unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
}

// Fixed notation with six decimals, so 1.5 becomes 1.500000 and no exponent appears.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

}  // namespace

std::string json_string(const std::string& bytes, bool* raw) {
    const bool utf8 = is_utf8(bytes);
    if (raw != nullptr) *raw = !utf8;
    std::string out = "\"";
    for (char ch : bytes) {
        // Where char is signed, a byte such as E9 would be negative and pass the test for control
        // characters below; as unsigned it is 233.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) escape(out, c);
        else if (c >= 0x80 && !utf8) escape(out, c);
        else out += ch;
    }
    return out + "\"";
}

std::string compression_label(std::uint16_t compression) {
    // A null name means the code has no known name, and the number itself is shown instead.
    const char* name = compression_name(compression);
    return name != nullptr ? name : "Compression " + std::to_string(compression);
}

std::string json_image(const Job& job, const JobResult& r, const char* status, const std::string& explanation,
                       const std::string& output_prefix, const JsonAsked& asked) {
    bool name_raw = false, output_raw = false;
    std::string o = "{\"name\":" + json_string(job.name, &name_raw);
    // A job whose name is too long has no output path of its own, so the path is put together here
    // from the prefix and the name.
    o += ",\"output\":" + json_string(job.too_long ? output_prefix + job.name : job.output, &output_raw);
    if (name_raw) o += ",\"name_bytes\":true";
    if (output_raw) o += ",\"output_bytes\":true";
    o += ",\"index\":" + std::to_string(job.index);
    o += std::string(",\"status\":\"") + status + "\"";

    // What each outcome has to say; the rest stays null (or 0).
    const PictureFacts* picture = nullptr;
    std::string via, message, detail;
    std::uint64_t bytes_written = 0;
    // The generic lambda at the end takes the outcomes that have nothing to add, so a new outcome
    // type compiles without a case and reports only nulls. The picture pointer refers into r and
    // is used only while r is alive.
    std::visit(Overloaded{
                   [&](const outcome::Ready& x) {
                       picture = &x.picture;
                       via = x.via;
                       bytes_written = x.bytes_written;
                   },
                   [&](const outcome::Checked& x) {
                       picture = &x.picture;
                       via = x.via;
                   },
                   [&](const outcome::Rejected& x) {
                       message = x.message();
                       detail = x.shown_detail();
                   },
                   [&](const outcome::NotWritten& x) {
                       // picture stays null here, so an image that was read but not written
                       // reports null for its size and pages.
                       via = x.via;
                       message = x.reason;
                       detail = x.diagnostics.text();
                       while (!detail.empty() && detail.back() == '\n') detail.pop_back();
                   },
                   [](const auto&) {},
               },
               r.outcome);
    // An up-to-date image was not opened by either reader. For the others an empty via stands for
    // the strict reader, and this includes rejected images, whose case sets no via.
    if (r.is<outcome::UpToDate>()) {
        o += ",\"reader\":null,\"via\":null";
    } else {
        o += std::string(",\"reader\":\"") + (via.empty() ? "strict" : "libtiff") + "\"";
        o += ",\"via\":" + (via.empty() ? std::string("null") : json_string(via));
    }
    if (picture != nullptr) {
        o += ",\"width\":" + std::to_string(picture->width) + ",\"height\":" + std::to_string(picture->height) +
             ",\"bits\":" + std::to_string(picture->bits) +
             ",\"compression\":" + json_string(compression_label(picture->compression));
    } else {
        o += ",\"width\":null,\"height\":null,\"bits\":null,\"compression\":null";
    }
    if (asked.full_range) {
        o += ",\"scale\":";
        // Three answers: null without a picture, "none" for a picture of 0 bits, "bits" for the
        // rest.
        o += picture == nullptr ? "null" : picture->bits == 0 ? "\"none\"" : "\"bits\"";
    }
    // The pages the input has (null where they were not counted) and those
    // its output holds: those read, of a converted image; none otherwise.
    // A stack refused at one of its pages (--pages=all) was counted too.
    const auto* refused = std::get_if<outcome::Rejected>(&r.outcome);
    std::optional<std::uint32_t> pages = picture != nullptr ? picture->pages : std::nullopt;
    // A count of 0 in a rejection means that the pages were not counted, and leaves null.
    if (refused != nullptr && refused->pages != 0) pages = refused->pages;
    o += ",\"pages\":" + (pages ? std::to_string(*pages) : std::string("null"));
    // Only a Ready outcome has an output, so a checked image reports 0 here although its pages
    // were read.
    o += ",\"pages_converted\":" +
         (r.is<outcome::Ready>() && picture != nullptr ? std::to_string(picture->pages_read) : std::string("0"));
    o += std::string(",\"ome_xml_kept\":") + (picture != nullptr && picture->ome_xml_kept ? "true" : "false");
    if (asked.keep_tags) {
        // --keep-tags: the fields the output holds (or, under --check, would
        // hold) and those dropped, with why; null where the image was not read.
        if (picture == nullptr) {
            o += ",\"kept\":null,\"dropped\":null";
        } else {
            o += ",\"kept\":[";
            for (std::size_t i = 0; i < picture->kept_tags.size(); ++i)
                o.append(i == 0 ? "" : ",").append(json_string(kept_tag_name(picture->kept_tags[i])));
            o += "],\"dropped\":[";
            for (std::size_t i = 0; i < picture->dropped_tags.size(); ++i) {
                const DroppedField& field = picture->dropped_tags[i];
                o.append(i == 0 ? "{\"tag\":" : ",{\"tag\":").append(json_string(kept_tag_name(field.tag)));
                o.append(",\"reason\":").append(json_string(field.reason)).append("}");
            }
            o += "]";
        }
    }
    o += ",\"message\":" + (message.empty() ? std::string("null") : json_string(message));
    o += ",\"detail\":" + (detail.empty() ? std::string("null") : json_string(detail));
    o += ",\"explanation\":" + (explanation.empty() ? std::string("null") : json_string(explanation));
    o += ",\"bytes_written\":" + std::to_string(bytes_written);
    o += ",\"seconds\":" + number(r.seconds);
    return o + "}";
}

std::string json_summary(const Tally& t, const RunPlan& plan, double seconds, int status) {
    std::string o = "{\"summary\":true";
    // The key itself depends on the plan, so a reader has to look for the word that belongs to the
    // kind of run.
    o += std::string(",\"") + plan.succeeded_word() + "\":" + std::to_string(t.succeeded);
    o += ",\"through_libtiff\":" + std::to_string(t.through_libtiff);
    o += ",\"rejected\":" + std::to_string(t.rejected);
    o += std::string(",\"") + plan.not_written_json() + "\":" + std::to_string(t.not_written);
    o += ",\"up_to_date\":" + std::to_string(t.up_to_date);
    o += ",\"seconds\":" + number(seconds);
    o += ",\"exit_status\":" + std::to_string(status);
    return o + "}";
}

std::string json_list_error(const char* error, const std::string& list, const std::string& reason, int status) {
    bool list_raw = false;
    // error is inserted without escaping and must be plain text; the list's name and the reason
    // can hold anything and are escaped.
    std::string o = std::string("{\"error\":\"") + error + "\"";
    o += ",\"list\":" + json_string(list, &list_raw);
    if (list_raw) o += ",\"list_bytes\":true";
    o += ",\"reason\":" + json_string(reason);
    o += ",\"exit_status\":" + std::to_string(status);
    return o + "}";
}

}  // namespace korvint
