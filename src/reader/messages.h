// The reader's messages as it raises them: by id (Id::too_few_codes), never
// spelled where raised. Their texts and kinds come from the one list in
// korvint/reader_messages.h, as ReadError::Message does.
#pragma once

#include <korvint/reader.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace korvint::detail {

using Id = ReadError::Message;
using Kind = ReadError::Kind;

struct MessageEntry {
    const char* text;
    Kind kind;
};

// Indexed by Id: the list makes the enum and this table in the same order.
inline constexpr MessageEntry kMessageTable[] = {
#define KORVINT_READER_MESSAGE_ENTRY(id, text, kind) {text, Kind::kind},
    KORVINT_READER_MESSAGES(KORVINT_READER_MESSAGE_ENTRY)
#undef KORVINT_READER_MESSAGE_ENTRY
};

inline constexpr const MessageEntry& message_of(Id id) { return kMessageTable[static_cast<std::size_t>(id)]; }

namespace message_list {

inline constexpr std::string_view kEveryText[] = {
#define KORVINT_READER_MESSAGE_TEXT(id, text, kind) text,
    KORVINT_READER_MESSAGES(KORVINT_READER_MESSAGE_TEXT)
#undef KORVINT_READER_MESSAGE_TEXT
};

constexpr bool seen_before(std::size_t i) {
    for (std::size_t j = 0; j < i; ++j)
        if (kEveryText[j] == kEveryText[i]) return true;
    return false;
}

constexpr std::size_t distinct_texts() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(kEveryText); ++i)
        if (!seen_before(i)) ++n;
    return n;
}

}  // namespace message_list

// Each text once, in the list's order (the BigTIFF header's is the bad
// magic number's), for the tests.
inline constexpr auto kReaderMessages = [] {
    std::array<std::string_view, message_list::distinct_texts()> texts{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(message_list::kEveryText); ++i)
        if (!message_list::seen_before(i)) texts[n++] = message_list::kEveryText[i];
    return texts;
}();

}  // namespace korvint::detail
