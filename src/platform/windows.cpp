// The Windows implementation of the seam. So far the calls the reader makes
// (opening regular files never blocking, positioned reads, error texts,
// zeroed pages); the rest of platform.h is to be added here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <string>

#include <korvint/platform.h>

namespace korvint::platform {

namespace {

OpenedFile refused(FileKind kind) {
    OpenedFile f;
    f.result = OpenedFile::Result::not_regular;
    f.kind = kind;
    return f;
}

// The errno value nearest to a Windows error, so that reasons read as they
// do on every other system.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NO_UNICODE_TRANSLATION: return ENOENT;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_PARAMETER: return EINVAL;
        default: return EIO;
    }
}

OpenedFile failed(DWORD error) {
    OpenedFile f;
    f.error = errno_of(error);
    return f;
}

bool starts_with_nocase(const std::wstring& s, std::size_t at, const wchar_t* prefix) {
    for (std::size_t i = 0; prefix[i] != L'\0'; ++i) {
        if (at + i >= s.size() || std::towlower(s[at + i]) != std::towlower(prefix[i])) return false;
    }
    return true;
}

// What a name in the device namespace (\\.\ or \\?\, with either slash)
// leads to, when it is not a drive, UNC or volume path: none of them is an
// image, and opening a named pipe would connect to its server.
bool device_namespace(const std::wstring& name, FileKind& kind) {
    if (name.size() < 4 || name[0] != L'\\' || name[1] != L'\\' || (name[2] != L'.' && name[2] != L'?') ||
        name[3] != L'\\')
        return false;
    const std::size_t at = 4;
    const bool drive = name.size() >= at + 3 && std::iswalpha(name[at]) && name[at + 1] == L':' && name[at + 2] == L'\\';
    if (drive || starts_with_nocase(name, at, L"UNC\\") || starts_with_nocase(name, at, L"Volume{")) return false;
    kind = starts_with_nocase(name, at, L"pipe\\") ? FileKind::fifo : FileKind::other;
    return true;
}

// CON, NUL, COM1, LPT1 and the others name devices in any directory and
// with any extension ("nul.tif"); trailing blanks do not count.
bool reserved_device_name(const std::wstring& name) {
    std::size_t start = name.find_last_of(L"\\:");
    start = start == std::wstring::npos ? 0 : start + 1;
    std::size_t end = name.find(L'.', start);
    if (end == std::wstring::npos) end = name.size();
    while (end > start && name[end - 1] == L' ') --end;
    std::wstring base;
    for (std::size_t i = start; i < end; ++i) base += static_cast<wchar_t>(std::towupper(name[i]));
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (base == device) return true;
    }
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
        const wchar_t n = base[3];
        return (n >= L'0' && n <= L'9') || n == L'\u00b9' || n == L'\u00b2' || n == L'\u00b3';
    }
    return false;
}

// The UTF-8 name as UTF-16; a name longer than MAX_PATH goes through the
// \\?\ form of its full path, which has no length limit.
bool wide_name(const char* path, std::wstring& wide) {
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) return false;
    wide.assign(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n) != n) return false;
    wide.pop_back();
    if (wide.size() < MAX_PATH || wide.rfind(L"\\\\?\\", 0) == 0) return true;
    const DWORD full_size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full_size == 0) return true;
    std::wstring full(full_size, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), full_size, full.data(), nullptr);
    if (got == 0 || got >= full_size) return true;
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) wide = L"\\\\?\\UNC\\" + full.substr(2);
    else wide = L"\\\\?\\" + full;
    return true;
}

FileKind kind_of_handle_type(DWORD type) {
    switch (type) {
        case FILE_TYPE_PIPE: return FileKind::fifo;
        case FILE_TYPE_CHAR: return FileKind::character_device;
        default: return FileKind::other;
    }
}

}  // namespace

OpenedFile open_regular_file(const char* path) noexcept {
    std::wstring name;
    try {
        if (!wide_name(path, name)) return failed(ERROR_NO_UNICODE_TRANSLATION);
    } catch (...) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::wstring slashed = name;
    std::replace(slashed.begin(), slashed.end(), L'/', L'\\');
    FileKind kind;
    if (device_namespace(slashed, kind)) return refused(kind);
    if (slashed.rfind(L"\\\\?\\", 0) != 0 && reserved_device_name(slashed)) return refused(FileKind::character_device);

    // Look before opening, as stat does elsewhere: a directory is refused
    // by what it is rather than by the access error opening it would give.
    WIN32_FILE_ATTRIBUTE_DATA look{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &look)) return failed(::GetLastError());
    if (look.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refused(FileKind::directory);

    // Others may read, write, rename or delete the file meanwhile, as on
    // every other system; the handle is not inherited by child processes.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
    const DWORD type = ::GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (type != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        return refused(type == FILE_TYPE_DISK ? FileKind::directory : kind_of_handle_type(type));
    }
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = reinterpret_cast<FileHandle>(h);
    f.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return f;
}

std::size_t read_at(FileHandle file, std::uint64_t pos, std::uint8_t* dst, std::size_t n, int& error) noexcept {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    std::size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, DWORD{1} << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(pos + done);
        at.OffsetHigh = static_cast<DWORD>((pos + done) >> 32);
        DWORD got = 0;
        if (!::ReadFile(h, dst + done, want, &got, &at)) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_HANDLE_EOF) error = errno_of(e);
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

OpenedFile duplicate_file(FileHandle file) noexcept {
    HANDLE h = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file), ::GetCurrentProcess(), &h, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return failed(::GetLastError());
    const DWORD type = ::GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (type != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        return refused(type == FILE_TYPE_DISK ? FileKind::directory : kind_of_handle_type(type));
    }
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = reinterpret_cast<FileHandle>(h);
    f.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return f;
}

void close_file(FileHandle file) noexcept {
    if (file != kNoFile) ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

std::string error_text(int error) {
    // The texts of the values errno_of gives, worded as elsewhere (the C
    // runtime words some differently).
    switch (error) {
        case ENOENT: return "No such file or directory";
        case ENOTDIR: return "Not a directory";
        case EACCES: return "Permission denied";
        case ENAMETOOLONG: return "File name too long";
        case EMFILE: return "Too many open files";
        case ENOMEM: return "Cannot allocate memory";
        case EINVAL: return "Invalid argument";
        case EIO: return "Input/output error";
        default: break;
    }
    char buf[256] = {};
    return ::strerror_s(buf, sizeof buf, error) == 0 ? buf : "unknown error";
}

void* map_pages(std::size_t bytes) noexcept {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_pages(void* p, std::size_t) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace korvint::platform
