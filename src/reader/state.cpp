#include "state.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "error_detail.h"
#include "messages.h"
#include "system.h"

namespace korvint::detail {

#if defined(__SANITIZE_ADDRESS__)
#define KORVINT_MAP_STATE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVINT_MAP_STATE 1
#endif
#endif

// A state is a heap block whose large buffers are left as they come: their
// pages are committed as strips touch them, and a block freed and taken
// again (read_image after read_image) keeps its committed pages.
// AddressSanitizer's allocator instead marks every byte of a block when it
// is taken and again when it is freed, megabytes per read_image, which made
// fuzzing forty times slower; under it each state gets a mapping of its own.
ReaderStatePtr make_reader_state() {
#ifdef KORVINT_MAP_STATE
    void* p = sys::map_pages(sizeof(ReaderState));
    if (p == nullptr) throw std::bad_alloc();
    return ReaderStatePtr(new (p) ReaderState);
#else
    return ReaderStatePtr(new ReaderState);
#endif
}

void ReaderStateDeleter::operator()(ReaderState* s) const noexcept {
#ifdef KORVINT_MAP_STATE
    s->~ReaderState();
    sys::release_pages(s, sizeof(ReaderState));
#else
    delete s;
#endif
}

void fatal_error(const ReaderState& s, Id message, std::string detail, RejectFacts facts) {
    facts.file_size = s.file.size();
    if (s.in_strip) {
        facts.strip = s.strip;
        facts.strip_first_row = s.strip * s.rows_per_strip;
        facts.strip_rows = std::min(s.rows_per_strip, s.info.height - facts.strip_first_row);
    }
    throw ReadError(s.file_name, message, std::move(detail), facts);
}

void fatal_error(const ReaderState& s, Id message, std::string detail) {
    fatal_error(s, message, std::move(detail), RejectFacts{});
}

void fatal_error(const ReaderState& s, Id message) {
    if (!s.in_strip) fatal_error(s, message, {});
    if (message == Id::unexpected_eof) fatal_error(s, message, strip_eof_detail(s, s.file.size()));
    fatal_error(s, message, strip_detail(s));
}

void fatal_read_error(const ReaderState& s) { fatal_error(s, Id::read_failed, os_reason(s.file.error())); }

}  // namespace korvint::detail

namespace korvint {

const char* ReadError::text_of(Message message) noexcept { return detail::message_of(message).text; }

ReadError::Kind ReadError::kind_of(Message message) noexcept { return detail::message_of(message).kind; }

ReadError::ReadError(std::string file_name, Message message, std::string detail, const RejectFacts& facts)
    : std::runtime_error(detail::message_of(message).text),
      file_name_(std::move(file_name)),
      detail_(std::move(detail)),
      facts_(facts),
      message_(message),
      kind_(detail::message_of(message).kind) {}

}  // namespace korvint
