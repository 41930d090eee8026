// The operating-system calls the reader makes, and nothing else: opening a
// name for reading, positioned reads, the system's text for an error, and
// zeroed pages for large buffers. One implementation per system, chosen at
// build time: system_posix.cpp, system_windows.cpp. Any thread may call any
// of them; nothing here holds state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvint::detail::sys {

// An open file: a descriptor, or a Windows handle.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What a name refused as not a regular file turned out to be.
enum class FileKind { directory, fifo, socket, character_device, block_device, other };

struct OpenedFile {
    enum class Result {
        opened,
        not_found,    // error holds the reason
        not_regular,  // kind tells what it is
    };
    Result result = Result::not_found;
    FileHandle handle = kNoFile;
    std::uint64_t size = 0;
    FileKind kind = FileKind::other;
    int error = 0;  // an errno value (Windows errors are mapped to the nearest one)
};

// Opens a regular file for reading. A name is UTF-8 on every system. Anything
// else (a directory, a FIFO or named pipe, a socket, a device such as CON)
// is refused before a byte is read and without ever blocking.
OpenedFile open_regular_file(const char* path) noexcept;

// Copies up to n bytes at pos; returns how many were copied, fewer only at
// the end of the file or when a read fails (error then holds its errno value;
// otherwise it is left alone). Retries interrupted reads.
std::size_t read_at(FileHandle file, std::uint64_t pos, std::uint8_t* dst, std::size_t n, int& error) noexcept;

// A second handle on the file `file` is open on: the same file, whatever
// its name names by now. Refused like open_regular_file when it is not a
// regular file.
OpenedFile duplicate_file(FileHandle file) noexcept;

void close_file(FileHandle file) noexcept;

// The text the system gives for an errno value ("No such file or directory").
std::string error_text(int error);

// bytes of zeroed memory whose pages are only committed as they are first
// written (huge pages where the system offers them); nullptr when there is
// not that much address space. Released with release_pages and the same size.
void* map_pages(std::size_t bytes) noexcept;
void release_pages(void* p, std::size_t bytes) noexcept;

}  // namespace korvint::detail::sys
