#include "json_report.h"

#include <cstdio>

#include "convert.h"

namespace korvint {

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return n;
}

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

std::string json_image(const Job& job, const JobResult& r, const char* status, const std::string& explanation,
                       const std::string& output_prefix) {
    using Outcome = JobResult::Outcome;
    bool name_raw = false, output_raw = false;
    std::string o = "{\"name\":" + json_string(job.name, &name_raw);
    o += ",\"output\":" + json_string(job.too_long ? output_prefix + job.name : job.output, &output_raw);
    if (name_raw) o += ",\"name_bytes\":true";
    if (output_raw) o += ",\"output_bytes\":true";
    o += ",\"index\":" + std::to_string(job.index);
    o += std::string(",\"status\":\"") + status + "\"";
    const bool read = r.outcome == Outcome::ready || r.outcome == Outcome::checked;
    if (r.outcome == Outcome::up_to_date) {
        o += ",\"reader\":null,\"via\":null";
    } else {
        o += std::string(",\"reader\":\"") + (r.via.empty() ? "strict" : "libtiff") + "\"";
        o += ",\"via\":" + (r.via.empty() ? std::string("null") : json_string(r.via));
    }
    if (read) {
        o += ",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) +
             ",\"bits\":" + std::to_string(r.bits) + ",\"compression\":" + json_string(compression_name(r.compression));
    } else {
        o += ",\"width\":null,\"height\":null,\"bits\":null,\"compression\":null";
    }
    std::string message, detail;
    if (r.outcome == Outcome::rejected) {
        message = r.message;
        detail = r.detail;
    } else if (r.outcome == Outcome::not_written) {
        message = r.reason;
        detail = r.diagnostics.text();
        while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    }
    o += ",\"message\":" + (message.empty() ? std::string("null") : json_string(message));
    o += ",\"detail\":" + (detail.empty() ? std::string("null") : json_string(detail));
    o += ",\"explanation\":" + (explanation.empty() ? std::string("null") : json_string(explanation));
    o += ",\"bytes_written\":" + std::to_string(r.bytes_written);
    o += ",\"seconds\":" + number(r.seconds);
    return o + "}";
}

std::string json_summary(const Tally& t, bool check, double seconds, int status) {
    std::string o = "{\"summary\":true";
    o += std::string(",\"") + (check ? "ok" : "converted") + "\":" + std::to_string(t.succeeded);
    o += ",\"through_libtiff\":" + std::to_string(t.through_libtiff);
    o += ",\"rejected\":" + std::to_string(t.rejected);
    o += std::string(",\"") + (check ? "not_writable" : "not_written") + "\":" + std::to_string(t.not_written);
    o += ",\"up_to_date\":" + std::to_string(t.up_to_date);
    o += ",\"seconds\":" + number(seconds);
    o += ",\"exit_status\":" + std::to_string(status);
    return o + "}";
}

}  // namespace korvint
