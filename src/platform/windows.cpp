// The Windows implementation of korvint/platform.h: the wide-character API
// throughout (names are UTF-8 and converted at this edge; a name longer than
// MAX_PATH goes through the \\?\ form of its full path), handles in place of
// descriptors, console control events in place of signals.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korvint/platform.h"
#include "sections.h"
#include "temporaries.h"

namespace korvint::platform {

namespace {

// ---- Errors ------------------------------------------------------------------

// The errno value nearest to a Windows error, so that reasons read as they
// do on every other system; a file held open by another program is EBUSY,
// which error_text words for what it is here.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return 0;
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
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE: return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_INVALID_PARAMETER: return EINVAL;
        default: return EIO;
    }
}

int last_errno() { return errno_of(::GetLastError()); }

// What create_output and unfit_name say of an output name Windows cannot
// give a file: a code of this file's own, beyond every errno value, worded
// by error_text.
constexpr int kUnfitName = 10000;
// What opening the console (CON) says in a process that has none.
constexpr int kNoConsole = 10001;

HANDLE handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle file_handle(HANDLE h) { return reinterpret_cast<FileHandle>(h); }

// ---- Names -------------------------------------------------------------------

// The bytes in code page cp as UTF-16; empty when they are not valid there.
std::wstring from_code_page(UINT cp, std::string_view s) {
    const int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n) != n)
        return {};
    return w;
}

// The system's ANSI code page, in which programs that are not UTF-8 write
// names; 0 when it is UTF-8 itself. Not GetACP(): the manifest makes UTF-8
// this process's code page, and GetACP() says so. The system locale's, by
// its name (Wine knows no LOCALE_NAME_SYSTEM_DEFAULT).
UINT system_ansi_code_page() {
    static const UINT cp = [] {
        wchar_t locale[LOCALE_NAME_MAX_LENGTH];
        DWORD value = 0;
        if (::GetSystemDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH) == 0 ||
            ::GetLocaleInfoEx(locale, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                              reinterpret_cast<LPWSTR>(&value), sizeof value / sizeof(WCHAR)) == 0)
            return UINT{0};
        return value == CP_UTF8 ? UINT{0} : static_cast<UINT>(value);
    }();
    return cp;
}

// A name as UTF-16: UTF-8 first, then (for a list written in the ANSI code
// page) the system's ANSI code page; empty when it is neither.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    std::wstring w = from_code_page(CP_UTF8, s);
    if (w.empty() && system_ansi_code_page() != 0) w = from_code_page(system_ansi_code_page(), s);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The name as UTF-16 for the wide API (false when widen cannot take it);
// a name longer than MAX_PATH goes through the \\?\ form of its full path,
// which has no length limit (and in which '/' is no separator: the full
// path has none).
bool wide_name(const char* path, std::wstring& wide) {
    const std::size_t bytes = std::strlen(path);
    if (bytes == 0) {
        wide.clear();
        return true;
    }
    wide = widen(std::string_view(path, bytes));
    if (wide.empty()) return false;
    if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0) return true;
    const DWORD full_size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full_size == 0) return true;
    std::wstring full(full_size, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), full_size, full.data(), nullptr);
    if (got == 0 || got >= full_size) return true;
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0)
        wide = L"\\\\?\\UNC\\" + full.substr(2);
    else
        wide = L"\\\\?\\" + full;
    return true;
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
bool device_namespace(std::wstring name, FileKind& kind) {
    std::replace(name.begin(), name.end(), L'/', L'\\');
    if (name.size() < 4 || name[0] != L'\\' || name[1] != L'\\' || (name[2] != L'.' && name[2] != L'?') ||
        name[3] != L'\\')
        return false;
    const std::size_t at = 4;
    const bool drive = name.size() >= at + 3 && std::iswalpha(name[at]) && name[at + 1] == L':' && name[at + 2] == L'\\';
    if (drive || starts_with_nocase(name, at, L"UNC\\") || starts_with_nocase(name, at, L"Volume{")) return false;
    kind = starts_with_nocase(name, at, L"pipe\\") ? FileKind::fifo : FileKind::other;
    return true;
}

// The last component of a wide name.
std::wstring last_component(const std::wstring& name) {
    std::size_t start = name.find_last_of(L"\\/:");
    return name.substr(start == std::wstring::npos ? 0 : start + 1);
}

// A component's name before its extension and trailing blanks, upper-cased:
// what Windows matches device names against.
std::wstring device_base(const std::wstring& component) {
    std::size_t end = component.find(L'.');
    if (end == std::wstring::npos) end = component.size();
    while (end > 0 && component[end - 1] == L' ') --end;
    std::wstring base;
    for (std::size_t i = 0; i < end; ++i) base += static_cast<wchar_t>(std::towupper(component[i]));
    return base;
}

// CON, NUL, COM1, LPT1 and the others name devices in any directory and
// with any extension ("nul.tif"); trailing blanks do not count.
bool reserved_device_component(const std::wstring& component) {
    const std::wstring base = device_base(component);
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (base == device) return true;
    }
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
        const wchar_t n = base[3];
        return (n >= L'0' && n <= L'9') || n == L'\u00b9' || n == L'\u00b2' || n == L'\u00b3';
    }
    return false;
}

// A name that is no disk file: a device-namespace path, or a reserved
// device name as its last component.
bool names_a_device(const std::wstring& name, FileKind& kind) {
    if (device_namespace(name, kind)) return true;
    if (name.rfind(L"\\\\?\\", 0) != 0 && reserved_device_component(last_component(name))) {
        kind = FileKind::character_device;
        return true;
    }
    return false;
}

bool dot_component(const std::wstring& component) { return component == L"." || component == L".."; }

// A component Windows cannot give a file or a directory: one ending in a
// dot or a blank (which it would drop, naming another file), or one holding
// a character names cannot hold (':' would name a stream of another file);
// as the last one, also a device's name, "." or "..", or nothing at all.
bool unfit_component(const std::wstring& component, bool last) {
    if (last && (component.empty() || dot_component(component) || reserved_device_component(component))) return true;
    if (component.empty() || dot_component(component)) return false;
    if (component.back() == L'.' || component.back() == L' ') return true;
    for (wchar_t c : component)
        if (c < 32 || std::wcschr(L"<>:\"|?*", c) != nullptr) return true;
    return false;
}

// The last component of an output's whole path (after a drive's "C:" too).
bool unfit_output_name(const std::wstring& name) { return unfit_component(last_component(name), true); }

// Calls f(component, last) for each component between separators, empty
// ones (repeated separators) left out but for an empty last one.
template <class F>
void for_each_component(const std::wstring& name, F f) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != L'\\' && name[i] != L'/') continue;
        const bool last = i == name.size();
        if (i > start || last) f(name.substr(start, i - start), last);
        start = i + 1;
    }
}

// The reason a name could not be used, told as other systems tell it:
// Windows says only that a path was not found where a component is a file
// (ENOTDIR elsewhere) or longer than any name may be (ENAMETOOLONG).
int path_errno(const std::wstring& name, DWORD error) {
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND && error != ERROR_INVALID_NAME &&
        error != ERROR_DIRECTORY && error != ERROR_FILENAME_EXCED_RANGE)
        return errno_of(error);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == L'\\' || name[i] == L'/') {
            if (i - start > 255) return ENAMETOOLONG;
            start = i + 1;
        }
    }
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
        std::wstring up = name;
        for (;;) {
            const std::size_t at = up.find_last_of(L"\\/");
            if (at == std::wstring::npos || at == 0) break;
            up.resize(at);
            const DWORD attrs = ::GetFileAttributesW(up.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? errno_of(error) : ENOTDIR;
        }
    }
    return errno_of(error);
}

// ---- Files -------------------------------------------------------------------

FileKind kind_of_type(DWORD type) {
    switch (type) {
        case FILE_TYPE_PIPE: return FileKind::fifo;
        case FILE_TYPE_CHAR: return FileKind::character_device;
        default: return FileKind::other;
    }
}

// 100-nanosecond ticks since 1601 as ticks since 1970.
std::int64_t since_1970(std::int64_t ticks) {
    constexpr std::int64_t kEpoch = 116444736000000000LL;
    return ticks - kEpoch;
}

std::int64_t filetime_100ns(FILETIME t) {
    return since_1970(static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime));
}

// Ticks since 1970 as whole seconds (rounded down) and nanoseconds.
void split_100ns(std::int64_t t, std::int64_t& seconds, std::int64_t& nanoseconds) {
    seconds = t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000);
    nanoseconds = (t - seconds * 10000000) * 100;
}

FileStatus status_of_open(HANDLE h) {
    FileStatus s;
    const DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
            s.error = last_errno();
            return s;
        }
        s.kind = kind_of_type(type);
        return s;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        // A handle opened with less access (Wine's standard input from a
        // file) may still tell its size: a disk file without identity.
        const int error = last_errno();
        FILE_STANDARD_INFO standard{};
        if (::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
            s.kind = standard.Directory ? FileKind::directory : FileKind::regular;
            s.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
            return s;
        }
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(h, &size)) {
            s.kind = FileKind::regular;
            s.size = static_cast<std::uint64_t>(size.QuadPart);
            return s;
        }
        s.error = error;
        return s;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
            s.kind = FileKind::symlink;
    }
    if (s.kind != FileKind::symlink)
        s.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory : FileKind::regular;
    s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    s.id.device = info.dwVolumeSerialNumber;
    s.id.number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    split_100ns(filetime_100ns(info.ftLastWriteTime), s.modified_s, s.modified_ns);
    // A rename changes the entry, not the data: ChangeTime tells of it.
    s.changed_s = s.modified_s;
    s.changed_ns = s.modified_ns;
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        split_100ns(since_1970(basic.ChangeTime.QuadPart), s.changed_s, s.changed_ns);
    return s;
}

OpenedFile refused(FileKind kind) {
    OpenedFile f;
    f.result = OpenedFile::Result::not_regular;
    f.kind = kind;
    return f;
}

OpenedFile failed(int error) {
    OpenedFile f;
    f.error = error;
    return f;
}

// A handle just opened for reading, checked to be a regular disk file.
OpenedFile regular_or_refused(HANDLE h) {
    const FileStatus s = status_of_open(h);
    if (s.error != 0 || s.kind != FileKind::regular) {
        ::CloseHandle(h);
        if (s.error != 0) return failed(s.error);
        return refused(s.kind);
    }
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = file_handle(h);
    f.size = s.size;
    return f;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- Named temporaries, removed on a console event ------------------------------
//
// The console handler (a thread of its own, started by the system) waits
// for the report sections in progress (see sections.h; for at most
// kEndWaitMs, well inside the five seconds Windows gives a closing
// console), then removes the registered temporaries for good (see
// temporaries.h). They are open
// with FILE_SHARE_DELETE, so that it can remove one that a worker is still
// writing.

struct WindowsNames {
    using Char = wchar_t;
    static void remove(const wchar_t* name) noexcept { ::DeleteFileW(name); }
    // Not reached: only a signal handler waits for a cleanup, and there is
    // none here.
    static void wait() noexcept { ::Sleep(INFINITE); }
};

detail::Temporaries<WindowsNames> g_temporaries;
std::atomic<CleanupHook> g_hook{nullptr};

struct WindowsSections {
    // The handler is a thread of its own: nothing to hold back.
    static void hold() noexcept {}
    static void release() noexcept {}
    [[noreturn]] static void park() noexcept {
        for (;;) ::Sleep(INFINITE);
    }
    static void nap(unsigned ms) noexcept { ::Sleep(ms); }
};

detail::Sections<WindowsSections> g_sections;

// A watch's stop: the first Ctrl-C or Ctrl-Break after take_stop_requests
// only says so, through an event a Watcher's wait also waits on.
std::atomic<bool> g_take_stops{false};
std::atomic<bool> g_stop{false};
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_take_stops.load() && !g_stop.exchange(true)) {
                ::SetEvent(g_stop_event);
                return TRUE;
            }
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    g_sections.end(kEndWaitMs);
    g_temporaries.remove_all_for_good();
    if (CleanupHook hook = g_hook.load()) hook();
    // What a console program ended by Ctrl-C exits with.
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

std::wstring temporary_name(const std::wstring& prefix) {
    return detail::temporary_name(prefix, static_cast<std::uint64_t>(::GetCurrentProcessId()));
}

// The directory an output goes in, as a wide prefix that a name can follow.
bool directory_prefix(const std::string& path, std::wstring& prefix) {
    std::wstring full;
    if (!wide_name(path.c_str(), full)) return false;
    // After wide_name a long path has the \\?\ form and only '\' separators.
    std::size_t at = full.find_last_of(full.rfind(L"\\\\?\\", 0) == 0 ? L"\\" : L"\\/:");
    prefix = at == std::wstring::npos ? std::wstring() : full.substr(0, at + 1);
    return true;
}

// Whether the last call failed on a file that was deleted while another
// program holds it open: the name stays until that program closes it, and
// Windows says only that access is denied. The NT status tells; it is
// looked up at run time (ntdll is always loaded) so that nothing but the
// usual DLLs is linked.
bool delete_pending() {
    using LastStatus = LONG(WINAPI*)();
    static const auto last_status = reinterpret_cast<LastStatus>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
    constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);
    return last_status != nullptr && last_status() == kStatusDeletePending;
}

// The reason an output's path cannot be replaced, when it can be told:
// held open by another program, which Windows reports as a denied access.
// Told apart from a denial that is one by opening the path for deletion,
// first sharing everything: a holder that shares no deletion stops that (a
// sharing violation), so does a file deleted while held (delete pending),
// and a missing right refuses it. With delete access granted, an open that
// shares nothing then fails only while another handle is open (a holder
// that shares deletion). A file that gives delete access and that nobody
// holds was refused for what it is (read-only, a directory): that stays a
// denied access.
int replace_error(const std::wstring& path, DWORD error) {
    if (error != ERROR_ACCESS_DENIED) return path_errno(path, error);
    HANDLE h = ::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        return e == ERROR_SHARING_VIOLATION || delete_pending() ? EBUSY : errno_of(error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool directory = ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    ::CloseHandle(h);
    if (directory) return EISDIR;
    HANDLE alone = ::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (alone == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION ? EBUSY : errno_of(error);
    ::CloseHandle(alone);
    return errno_of(error);
}

UINT g_console_output_cp = 0;

void restore_console_code_page() {
    if (g_console_output_cp != 0) ::SetConsoleOutputCP(g_console_output_cp);
}

}  // namespace

// ---- Open files --------------------------------------------------------------

FileStatus status_of(const char* path, bool follow) noexcept {
    FileStatus s;
    std::wstring name;
    try {
        if (!wide_name(path, name)) {
            s.error = ENOENT;
            return s;
        }
        FileKind device;
        if (names_a_device(name, device)) {
            // Looked at without opening: opening a pipe would connect to it.
            s.kind = device;
            return s;
        }
    } catch (...) {
        s.error = ENOMEM;
        return s;
    }
    if (name.empty()) {
        s.error = ENOENT;
        return s;
    }
    // No access asked: a file another program holds without sharing can
    // still be looked at.
    HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        s.error = path_errno(name, ::GetLastError());
        return s;
    }
    s = status_of_open(h);
    ::CloseHandle(h);
    return s;
}

FileStatus status_of(FileHandle file) noexcept { return status_of_open(handle(file)); }

OpenedFile open_regular_file(const char* path) noexcept {
    std::wstring name;
    try {
        if (!wide_name(path, name)) return failed(ENOENT);
        FileKind device;
        if (names_a_device(name, device)) return refused(device);
    } catch (...) {
        return failed(ENOMEM);
    }
    if (name.empty()) return failed(ENOENT);
    // Look before opening, as stat does elsewhere: a directory is refused
    // by what it is rather than by the access error opening it would give.
    WIN32_FILE_ATTRIBUTE_DATA look{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &look))
        return failed(path_errno(name, ::GetLastError()));
    if (look.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refused(FileKind::directory);
    // Others may read, write, rename or delete the file meanwhile, as on
    // every other system; the handle is not inherited by child processes.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(path_errno(name, ::GetLastError()));
    return regular_or_refused(h);
}

OpenedFile duplicate_file(FileHandle file) noexcept {
    HANDLE h = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle(file), ::GetCurrentProcess(), &h, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return failed(last_errno());
    return regular_or_refused(h);
}

OpenedFile open_stream(const char* path) noexcept {
    std::wstring name;
    try {
        if (!wide_name(path, name)) return failed(ENOENT);
    } catch (...) {
        return failed(ENOMEM);
    }
    if (name.empty()) return failed(ENOENT);
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(path_errno(name, ::GetLastError()));
    const FileStatus s = status_of_open(h);
    if (s.kind == FileKind::directory) {
        ::CloseHandle(h);
        return refused(FileKind::directory);
    }
    OpenedFile f;
    f.result = OpenedFile::Result::opened;
    f.handle = file_handle(h);
    f.size = s.size;
    f.kind = s.kind;
    return f;
}

FileHandle standard_input() noexcept {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    return h == nullptr || h == INVALID_HANDLE_VALUE ? kNoFile : file_handle(h);
}

std::size_t read_at(FileHandle file, std::uint64_t pos, std::uint8_t* dst, std::size_t n, int& error) noexcept {
    std::size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, DWORD{1} << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(pos + done);
        at.OffsetHigh = static_cast<DWORD>((pos + done) >> 32);
        DWORD got = 0;
        if (!::ReadFile(handle(file), dst + done, want, &got, &at)) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_HANDLE_EOF) error = errno_of(e);
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::ptrdiff_t read_some(FileHandle file, void* dst, std::size_t n, int& error) noexcept {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
    if (!::ReadFile(handle(file), dst, want, &got, nullptr)) {
        const DWORD e = ::GetLastError();
        // The writer's end of a pipe closed: the end of the stream.
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
        error = errno_of(e);
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

void close_file(FileHandle file) noexcept {
    if (file == kNoFile || file == standard_input()) return;
    ::CloseHandle(handle(file));
}

int close_written(FileHandle file) noexcept {
    if (file == kNoFile) return EBADF;
    return ::CloseHandle(handle(file)) ? 0 : last_errno();
}

// ---- Writing ------------------------------------------------------------------

int write_at(FileHandle file, std::uint64_t pos, const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD put = 0;
        if (!::WriteFile(handle(file), p, want, &put, &at)) return last_errno();
        if (put == 0) return ENOSPC;
        p += put;
        pos += put;
        n -= put;
    }
    return 0;
}

void expect_size(FileHandle, std::uint64_t) noexcept {}

int write_slices_at(FileHandle file, std::uint64_t pos, Slice* slices, std::size_t count) noexcept {
    // Windows has no gathering write for buffered files: small pieces are
    // copied together and written at once, large ones written where they are.
    constexpr std::size_t kGather = 256 * 1024;
    thread_local std::vector<std::uint8_t> gathered;
    if (gathered.capacity() < kGather) {
        try {
            gathered.reserve(kGather);
        } catch (...) {
        }
    }
    gathered.clear();
    std::uint64_t gathered_at = pos;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(slices[i].data);
        const std::size_t n = slices[i].size;
        if (n == 0) continue;
        if (gathered.size() + n > gathered.capacity() && !gathered.empty()) {
            if (int e = write_at(file, gathered_at, gathered.data(), gathered.size())) return e;
            gathered.clear();
        }
        if (n > gathered.capacity()) {
            if (int e = write_at(file, pos, p, n)) return e;
        } else {
            if (gathered.empty()) gathered_at = pos;
            gathered.insert(gathered.end(), p, p + n);
        }
        pos += n;
    }
    return gathered.empty() ? 0 : write_at(file, gathered_at, gathered.data(), gathered.size());
}

int write_slices(FileHandle file, Slice* slices, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(slices[i].data);
        std::size_t n = slices[i].size;
        while (n > 0) {
            DWORD put = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
            if (!::WriteFile(handle(file), p, want, &put, nullptr)) return last_errno();
            if (put == 0) return ENOSPC;
            p += put;
            n -= put;
        }
    }
    return 0;
}

// The wide name of path, or the error that opening it would give.
static bool wide_name_for_open(const char* path, std::wstring& name, int& error) noexcept {
    try {
        if (wide_name(path, name)) return true;
        error = ENOENT;
    } catch (...) {
        error = ENOMEM;
    }
    return false;
}

FileHandle open_for_append(const char* path, int& error) noexcept {
    std::wstring name;
    if (!wide_name_for_open(path, name, error)) return kNoFile;
    // Append access alone: every write goes to the end.
    HANDLE h = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_errno();
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(h);
}

FileHandle open_existing_for_writing(const char* path, int& error) noexcept {
    std::wstring name;
    if (!wide_name_for_open(path, name, error)) return kNoFile;
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        error = errno_of(e);
        // The console (CON, CONOUT$) of a process without one: Windows says
        // only that a handle is invalid.
        try {
            const std::wstring base = device_base(last_component(name));
            if (e == ERROR_INVALID_HANDLE && (base == L"CON" || base == L"CONOUT$")) error = kNoConsole;
        } catch (...) {
        }
        return kNoFile;
    }
    return file_handle(h);
}

// ---- Outputs: create, seal, place, remove --------------------------------------

int create_output(const std::string& path, Output& out) {
    out.path = path;
    out.unnamed = false;
    // Refused before anything is made.
    if (unfit_output_name(widen(path))) return kUnfitName;
    std::wstring prefix;
    if (!directory_prefix(path, prefix)) return ENOENT;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = temporary_name(prefix);
        int slot = -1;
        DWORD error = 0;
        // Registered before it exists: an event in between finds nothing to remove.
        HANDLE h = g_temporaries.named(name, slot, [&] {
            HANDLE made = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
            error = ::GetLastError();
            return made;
        });
        if (h != INVALID_HANDLE_VALUE) {
            out.handle = file_handle(h);
            out.temp = narrow(name);
            out.slot = slot;
            return 0;
        }
        g_temporaries.drop(slot);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return path_errno(name, error);
    }
    return EEXIST;
}

OutputStep seal_output(Output& out, bool sync, int& error) {
    if (out.handle == kNoFile) {
        error = EBADF;
        return OutputStep::close;
    }
    HANDLE h = handle(out.handle);
    if (sync && !::FlushFileBuffers(h)) {
        error = last_errno();
        return OutputStep::sync;
    }
    // The temporary was hidden; what is put in place is an ordinary file.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    out.handle = kNoFile;
    if (!::CloseHandle(h)) {
        error = last_errno();
        return OutputStep::close;
    }
    return OutputStep::none;
}

Placed place_output(Output& out, bool sync) {
    Placed result;
    const std::wstring temp = widen(out.temp);
    std::wstring path;
    if (!wide_name(out.path.c_str(), path)) {
        result.error = ENOENT;
        return result;
    }
    // MoveFileExW rather than ReplaceFileW: the new file keeps its own
    // attributes and security, as a rename does elsewhere, and the older
    // file is replaced in one step or not at all.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(temp.c_str(), path.c_str(), flags)) {
        result.error = replace_error(path, ::GetLastError());
        return result;
    }
    result.placed = true;
    g_temporaries.drop(out.slot);
    out.slot = -1;
    out.temp.clear();
    return result;
}

void remove_output(Output& out) noexcept {
    if (out.handle != kNoFile) {
        ::CloseHandle(handle(out.handle));
        out.handle = kNoFile;
    }
    if (!out.temp.empty()) {
        ::DeleteFileW(widen(out.temp).c_str());
        out.temp.clear();
    }
    g_temporaries.drop(out.slot);
    out.slot = -1;
}

// ---- Names and directories ---------------------------------------------------

const char kPathSeparator = '\\';

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

bool is_absolute(std::string_view path) noexcept {
    if (!path.empty() && is_separator(path[0])) return true;  // \x (the drive's root), \\server\share
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           is_separator(path[2]);
}

std::size_t root_length(std::string_view path) noexcept {
    const auto separator_from = [&](std::size_t at) {
        while (at < path.size() && !is_separator(path[at])) ++at;
        return at;
    };
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // \\server\share (and \\?\C: or \\.\device alike): both names are the root.
        const std::size_t server_end = separator_from(2);
        return server_end < path.size() ? separator_from(server_end + 1) : path.size();
    }
    if (!path.empty() && is_separator(path[0])) return 1;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    return 0;
}

bool leaves_directory(std::string_view name) noexcept { return root_length(name) != 0; }

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && !is_separator(out.back()) && !(out.size() == 2 && out[1] == ':')) out += kPathSeparator;
    out += name;
    return out;
}

std::size_t max_path() noexcept {
    // The \\?\ form's limit in UTF-16 units, each at most three bytes in UTF-8.
    return 3 * 32767;
}

std::string compared_form(std::string_view path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) return std::string(path);
    std::wstring trimmed;
    trimmed.reserve(wide.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i <= wide.size(); ++i) {
        if (i < wide.size() && wide[i] != L'\\' && wide[i] != L'/') continue;
        std::wstring component = wide.substr(start, i - start);
        if (!dot_component(component)) {
            const std::size_t keep = component.find_last_not_of(L". ");
            component.resize(keep == std::wstring::npos ? 0 : keep + 1);
        }
        trimmed += component;
        if (i < wide.size()) trimmed += wide[i];
        start = i + 1;
    }
    if (trimmed.empty()) return std::string(path);
    // The file system's case rules, the same whatever the user's language
    // (no linguistic casing: the I of Turkish stays I).
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, trimmed.data(),
                                  static_cast<int>(trimmed.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return narrow(trimmed);
    std::wstring upper(static_cast<std::size_t>(n), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, trimmed.data(), static_cast<int>(trimmed.size()),
                        upper.data(), n, nullptr, nullptr, 0) != n)
        return narrow(trimmed);
    return narrow(upper);
}

int unfit_name(std::string_view name) noexcept {
    try {
        const std::wstring wide = widen(name);
        // Neither UTF-8 nor ANSI: no file of that name can be made, and
        // saying so is the open's (ENOENT).
        if (wide.empty()) return 0;
        bool unfit = false;
        for_each_component(wide, [&](const std::wstring& component, bool last) {
            unfit = unfit || unfit_component(component, last);
        });
        return unfit ? kUnfitName : 0;
    } catch (...) {
        return ENOMEM;
    }
}

std::vector<std::string> expand_wildcards(const std::string& argument) {
    const std::size_t at = argument.find_last_of("\\/:");
    const std::size_t start = at == std::string::npos ? 0 : at + 1;
    if (argument.find_first_of("*?", start) == std::string::npos) return {};
    std::wstring pattern;
    if (!wide_name(argument.c_str(), pattern) || pattern.empty()) return {};
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return {};
    // As `dir` lists them: no hidden or system files; directories (and so
    // "." and "..") are no images.
    constexpr DWORD kLeftOut = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    std::vector<std::pair<std::string, std::string>> names;  // compared form, name
    try {
        do {
            if (found.dwFileAttributes & kLeftOut) continue;
            const std::string name = narrow(found.cFileName);
            if (name.empty()) continue;
            std::string typed = argument.substr(0, start) + name;
            names.emplace_back(compared_form(typed), std::move(typed));
        } while (::FindNextFileW(h, &found));
    } catch (...) {
        ::FindClose(h);
        throw;
    }
    ::FindClose(h);
    std::sort(names.begin(), names.end());
    std::vector<std::string> result;
    result.reserve(names.size());
    for (auto& n : names) result.push_back(std::move(n.second));
    return result;
}

int list_directory(const char* path, std::vector<DirEntry>& entries) {
    std::wstring dir;
    if (!wide_name(path, dir) || dir.empty()) return ENOENT;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    const std::wstring pattern = dir + L"*";
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return 0;  // no entries at all
        if (e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY) return e == ERROR_DIRECTORY ? ENOTDIR : ENOENT;
        return errno_of(e);
    }
    int error = 0;
    try {
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            DirEntry e{narrow(name), FileKind::regular};
            if (e.name.empty()) continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) e.kind = FileKind::symlink;
            else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) e.kind = FileKind::directory;
            entries.push_back(std::move(e));
        } while (::FindNextFileW(h, &found));
        if (::GetLastError() != ERROR_NO_MORE_FILES) error = last_errno();
    } catch (...) {
        ::FindClose(h);
        throw;
    }
    ::FindClose(h);
    return error;
}

std::string current_directory() {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring dir(size, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(size, dir.data());
    if (got == 0 || got >= size) return {};
    dir.resize(got);
    return narrow(dir);
}

std::string read_link(const char* path, int& error) {
    std::wstring name;
    if (!wide_name(path, name)) {
        error = ENOENT;
        return {};
    }
    HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_errno();
        return {};
    }
    // The reparse data of a symbolic link or a junction: a tag, then the
    // substitute and print names as offsets into a UTF-16 buffer.
    std::vector<std::uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                                      &got, nullptr);
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        error = e == ERROR_NOT_A_REPARSE_POINT ? EINVAL : errno_of(e);
        return {};
    }
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(buf[at] | (buf[at + 1] << 8));
    };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (std::uint32_t{u16(at + 2)} << 16)); };
    const std::uint32_t tag = u32(0);
    std::size_t names_at;
    if (tag == IO_REPARSE_TAG_SYMLINK)
        names_at = 20;  // tag, length, reserved, four name fields, flags
    else if (tag == IO_REPARSE_TAG_MOUNT_POINT)
        names_at = 16;
    else {
        error = EINVAL;
        return {};
    }
    const std::size_t print_at = u16(12), print_size = u16(14);
    const std::size_t subst_at = u16(8), subst_size = u16(10);
    const bool use_print = print_size != 0;
    const std::size_t at = names_at + (use_print ? print_at : subst_at);
    const std::size_t size = use_print ? print_size : subst_size;
    if (at + size > got) {
        error = EIO;
        return {};
    }
    std::wstring target(size / 2, L'\0');
    std::memcpy(target.data(), buf.data() + at, size);
    return narrow(target);
}

int make_directory(const char* path) noexcept {
    std::wstring name;
    try {
        if (!wide_name(path, name)) return ENOENT;
    } catch (...) {
        return ENOMEM;
    }
    if (::CreateDirectoryW(name.c_str(), nullptr)) return 0;
    const DWORD error = ::GetLastError();
    // A drive's root ("C:") or another directory that is there already.
    const DWORD attrs = ::GetFileAttributesW(name.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return EEXIST;
    return path_errno(name, error);
}

int sync_directory(const char*) noexcept { return 0; }

int check_writable_directory(const char* dir) noexcept {
    try {
        std::wstring prefix;
        if (!wide_name(dir, prefix)) return ENOENT;
        if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/' && prefix.back() != L':')
            prefix += L'\\';
        // Windows has no access(W_OK) that tells: a temporary that removes
        // itself does.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::wstring name = temporary_name(prefix);
            HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                ::CloseHandle(h);
                return 0;
            }
            const DWORD e = ::GetLastError();
            if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return path_errno(name, e);
        }
        return EEXIST;
    } catch (...) {
        return ENOMEM;
    }
}

// ---- Processors ------------------------------------------------------------

int current_processor() noexcept { return -1; }
void leave_processor(int) noexcept {}

unsigned cpu_budget() noexcept {
    unsigned cpus = static_cast<unsigned>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    // Within one processor group, the process's affinity mask says which of
    // its processors it may use.
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        USHORT groups[4] = {};
        USHORT group_count = 4;
        if (::GetProcessGroupAffinity(::GetCurrentProcess(), &group_count, groups) && group_count == 1)
            cpus = std::min(cpus, static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask))));
    }
    // A job object's hard cap on CPU time, in hundredths of a percent of
    // every processor.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) && rate.CpuRate > 0) {
        const unsigned all = static_cast<unsigned>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
        const unsigned capped = static_cast<unsigned>((std::uint64_t{rate.CpuRate} * all + 9999) / 10000);
        cpus = std::min(cpus, capped);
    }
    return std::max(cpus, 1u);
}

// ---- Threads ------------------------------------------------------------------

namespace {

struct ThreadStart {
    void (*body)(void*);
    void* arg;
};

unsigned __stdcall run_thread(void* start) {
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.body(s.arg);
    return 0;
}

}  // namespace

int start_thread(void (*body)(void*), void* arg, std::size_t stack_bytes, std::uintptr_t* thread) noexcept {
    auto* start = new (std::nothrow) ThreadStart{body, arg};
    if (start == nullptr) return ENOMEM;
    // The size reserved, not committed up front. Through the C runtime, so
    // that its per-thread state is set up and freed with the thread.
    errno = 0;
    const std::uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_thread, start,
                                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) {
        const int error = errno != 0 ? errno : EAGAIN;
        delete start;
        return error;
    }
    *thread = h;
    return 0;
}

void join_thread(std::uintptr_t thread) noexcept {
    const HANDLE h = reinterpret_cast<HANDLE>(thread);
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
}

// ---- The process: signals, console events, standard streams ---------------------

void fill_closed_standard_streams() noexcept {
    // A file opened here gets a handle of its own, never a standard
    // stream's: a missing stream stays missing, and writing to it fails
    // (EBADF) as on a closed descriptor elsewhere.
}

void prepare_process() noexcept {
    // Names go through stdin and the list in bytes: no end-of-file
    // character, no line-end translation. stdout and stderr stay text, so
    // that files and pipes get Windows line ends.
    ::_setmode(_fileno(stdin), _O_BINARY);
    // The console shows the UTF-8 that names are written in, and gets its
    // own code page back when the program ends.
    DWORD mode = 0;
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (::GetConsoleMode(out, &mode) || ::GetConsoleMode(err, &mode)) {
        const UINT cp = ::GetConsoleOutputCP();
        if (cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
            g_console_output_cp = cp;
            std::atexit(restore_console_code_page);
        }
        // Escape sequences for the status line; where the console refuses
        // them, terminal_takes_escapes says so and no status line is drawn.
        if (::GetConsoleMode(err, &mode)) ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

int end_process(int status) noexcept {
    std::fflush(nullptr);
    restore_console_code_page();
    ::_exit(status);
}

void install_cleanup(CleanupHook hook) noexcept {
    g_hook.store(hook);
    // A process started with Ctrl-C ignored (start /b, or a parent's
    // CREATE_NEW_PROCESS_GROUP) keeps ignoring it.
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void take_stop_requests() noexcept {
    g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop_event != nullptr) g_take_stops.store(true);
}

bool stop_requested() noexcept { return g_stop.load(); }

ReportSection::ReportSection() noexcept { g_sections.enter(); }

ReportSection::~ReportSection() { g_sections.leave(); }

void end_if_pipe_signal() noexcept {
    // Windows has no broken-pipe signal: the failed write is the caller's
    // to report, and the run ends through its status.
}

FileHandle handle_of(std::FILE* stream) noexcept {
    const intptr_t h = ::_get_osfhandle(::_fileno(stream));
    return h == -1 ? kNoFile : static_cast<FileHandle>(h);
}

bool names_stream(const char* path, std::FILE* stream) noexcept {
    // Only a disk file has an identity to compare: a console or a pipe is
    // never named by a path here.
    const FileHandle mine = handle_of(stream);
    if (mine == kNoFile || ::GetFileType(handle(mine)) != FILE_TYPE_DISK) return false;
    std::wstring name;
    try {
        FileKind device;
        if (!wide_name(path, name) || name.empty() || names_a_device(name, device)) return false;
    } catch (...) {
        return false;
    }
    HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool same = false;
    BY_HANDLE_FILE_INFORMATION ours{};
    BY_HANDLE_FILE_INFORMATION its{};
    FILE_ID_INFO our_id{};
    FILE_ID_INFO its_id{};
    if (::GetFileInformationByHandle(handle(mine), &ours)) {
        same = ::GetFileInformationByHandle(h, &its) && its.dwVolumeSerialNumber == ours.dwVolumeSerialNumber &&
               its.nFileIndexHigh == ours.nFileIndexHigh && its.nFileIndexLow == ours.nFileIndexLow;
    } else if (::GetFileInformationByHandleEx(handle(mine), FileIdInfo, &our_id, sizeof our_id) &&
               ::GetFileInformationByHandleEx(h, FileIdInfo, &its_id, sizeof its_id)) {
        // A stream handle opened with less access (Wine's, from a
        // redirection) tells its file's id but may not tell its volume.
        same = std::memcmp(&our_id.FileId, &its_id.FileId, sizeof our_id.FileId) == 0 &&
               (our_id.VolumeSerialNumber == 0 || our_id.VolumeSerialNumber == its_id.VolumeSerialNumber);
    }
    ::CloseHandle(h);
    return same;
}

bool same_terminal(FileHandle file, std::FILE* stream) noexcept {
    // A process has one console: any two handles on it are one terminal.
    // A handle on CON or CONOUT$ opened for writing alone may not be asked
    // its mode: the console refuses it as access denied, where any other
    // file is no console handle at all.
    const FileHandle mine = handle_of(stream);
    DWORD mode = 0;
    if (mine == kNoFile || file == kNoFile || !::GetConsoleMode(handle(mine), &mode)) return false;
    if (::GetFileType(handle(file)) != FILE_TYPE_CHAR) return false;
    return ::GetConsoleMode(handle(file), &mode) || ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool is_terminal(std::FILE* stream) noexcept {
    DWORD mode = 0;
    const FileHandle h = handle_of(stream);
    return h != kNoFile && ::GetConsoleMode(handle(h), &mode);
}

bool terminal_takes_escapes(std::FILE* stream) noexcept {
    DWORD mode = 0;
    const FileHandle file = handle_of(stream);
    HANDLE h = handle(file);
    if (file == kNoFile || !::GetConsoleMode(h, &mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) return false;
    // Some consoles take the mode and still show the sequences as text
    // (Wine's): one erase to the end of the line, written at the cursor,
    // leaves the cursor where it was only where it is acted on. Shown as
    // text, it is wiped again with the console's own calls.
    CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
    DWORD put = 0;
    if (!::GetConsoleScreenBufferInfo(h, &before) || !::WriteConsoleA(h, "\033[K", 3, &put, nullptr) ||
        !::GetConsoleScreenBufferInfo(h, &after))
        return false;
    if (after.dwCursorPosition.X == before.dwCursorPosition.X && after.dwCursorPosition.Y == before.dwCursorPosition.Y)
        return true;
    const long width = before.dwSize.X;
    const long cells = (after.dwCursorPosition.Y - before.dwCursorPosition.Y) * width + after.dwCursorPosition.X -
                       before.dwCursorPosition.X;
    DWORD filled = 0;
    if (cells > 0) ::FillConsoleOutputCharacterA(h, ' ', static_cast<DWORD>(cells), before.dwCursorPosition, &filled);
    ::SetConsoleCursorPosition(h, before.dwCursorPosition);
    return false;
}

unsigned terminal_columns(std::FILE* stream) noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const FileHandle h = handle_of(stream);
    if (h == kNoFile || !::GetConsoleScreenBufferInfo(handle(h), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

void write_if_ready(FileHandle file, const char* data, std::size_t n) noexcept {
    // (A console has no way to ask whether a write would wait.)
    DWORD put = 0;
    ::WriteFile(handle(file), data, static_cast<DWORD>(n), &put, nullptr);
}

// ---- Errors and memory -------------------------------------------------------

std::string error_text(int error) {
    // The texts of the values errno_of gives, worded as on other systems
    // (the C runtime words some differently), and EBUSY as what it means
    // here.
    switch (error) {
        case ENOENT: return "No such file or directory";
        case ENOTDIR: return "Not a directory";
        case EISDIR: return "Is a directory";
        case EACCES: return "Permission denied";
        case EBUSY: return "the file is in use by another program";
        case EEXIST: return "File exists";
        case ENOTEMPTY: return "Directory not empty";
        case ENAMETOOLONG: return "File name too long";
        case EMFILE: return "Too many open files";
        case ENOMEM: return "Cannot allocate memory";
        case ENOSPC: return "No space left on device";
        case EXDEV: return "Invalid cross-device link";
        case EPIPE: return "Broken pipe";
        case EBADF: return "Bad file descriptor";
        case kUnfitName: return "a name Windows reserves or cannot hold";
        case kNoConsole: return "no console to write to";
        case EINVAL: return "Invalid argument";
        case EIO: return "Input/output error";
        default: break;
    }
    char buf[256] = {};
    return ::strerror_s(buf, sizeof buf, error) == 0 ? buf : "unknown error";
}

// The Windows heap has no arenas to bound, and a job object limits
// committed memory, not reserved address space.
void bound_allocator_arenas(unsigned) noexcept {}

void* map_pages(std::size_t bytes) noexcept {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_pages(void* p, std::size_t) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }

// ---- Watching through ReadDirectoryChangesW ------------------------------------------
//
// One overlapped read of changes per folder, each with its event, waited on
// together with the stop event: at most MAXIMUM_WAIT_OBJECTS - 1 folders,
// past which add says ENOSPC (the caller lists the others). A change says
// only that a name was added, renamed in or written; whether the writer is
// done is the caller's settling and opening to tell.

struct Watcher::State {
    struct Folder {
        std::string path;
        HANDLE dir = INVALID_HANDLE_VALUE;
        HANDLE event = nullptr;
        OVERLAPPED overlapped{};
        alignas(DWORD) unsigned char buffer[32 * 1024];
    };
    std::vector<std::unique_ptr<Folder>> folders;

    static bool start(Folder& f) {
        ::ResetEvent(f.event);
        f.overlapped = OVERLAPPED{};
        f.overlapped.hEvent = f.event;
        return ::ReadDirectoryChangesW(f.dir, f.buffer, sizeof f.buffer, FALSE,
                                       FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                                       nullptr, &f.overlapped, nullptr) != 0;
    }
    static void close(Folder& f) {
        if (f.dir != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(f.dir, &f.overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(f.dir, &f.overlapped, &ignored, TRUE);
            ::CloseHandle(f.dir);
        }
        if (f.event != nullptr) ::CloseHandle(f.event);
        f.dir = INVALID_HANDLE_VALUE;
        f.event = nullptr;
    }
};

Watcher::Watcher() : state_(new State) {}

Watcher::~Watcher() {
    for (auto& f : state_->folders) State::close(*f);
    delete state_;
}

bool Watcher::has_events() const noexcept { return true; }

int Watcher::add(const std::string& dir) {
    for (const auto& f : state_->folders)
        if (f->path == dir) return 0;
    if (state_->folders.size() + 1 >= MAXIMUM_WAIT_OBJECTS) return ENOSPC;
    std::wstring name;
    if (!wide_name(dir.c_str(), name)) return ENOENT;
    auto f = std::make_unique<State::Folder>();
    f->path = dir;
    f->dir = ::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (f->dir == INVALID_HANDLE_VALUE) return last_errno();
    f->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (f->event == nullptr || !State::start(*f)) {
        const int error = last_errno();
        State::close(*f);
        return error != 0 ? error : EIO;
    }
    state_->folders.push_back(std::move(f));
    return 0;
}

void Watcher::remove(const std::string& dir) {
    auto& folders = state_->folders;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if ((*it)->path != dir) continue;
        State::close(**it);
        folders.erase(it);
        return;
    }
}

void Watcher::wait(unsigned timeout_ms, std::vector<Event>& events) {
    if (stop_requested()) return;
    std::vector<HANDLE> handles;
    if (g_stop_event != nullptr) handles.push_back(g_stop_event);
    const std::size_t first = handles.size();
    for (const auto& f : state_->folders) handles.push_back(f->event);
    if (handles.empty()) {
        ::Sleep(timeout_ms);
        return;
    }
    const DWORD got = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout_ms);
    if (got < WAIT_OBJECT_0 + first || got >= WAIT_OBJECT_0 + handles.size()) return;
    // Every folder whose changes are in, not only the first.
    auto& folders = state_->folders;
    for (std::size_t i = 0; i < folders.size();) {
        State::Folder& f = *folders[i];
        if (::WaitForSingleObject(f.event, 0) != WAIT_OBJECT_0) {
            ++i;
            continue;
        }
        DWORD bytes = 0;
        const bool ok = ::GetOverlappedResult(f.dir, &f.overlapped, &bytes, FALSE) != 0;
        if (ok && bytes == 0) {
            events.push_back({Event::Kind::overflow, f.path});  // more than the buffer held
        } else if (ok) {
            for (DWORD at = 0;;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(f.buffer + at);
                const std::wstring_view wname(info->FileName, info->FileNameLength / sizeof(wchar_t));
                const std::string name = narrow(wname);
                if (!name.empty() && (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME ||
                                      info->Action == FILE_ACTION_MODIFIED)) {
                    std::string path = join(f.path, name);
                    const FileStatus st = status_of(path.c_str(), false);
                    if (st.error == 0 && st.kind == FileKind::directory) {
                        if (info->Action != FILE_ACTION_MODIFIED) events.push_back({Event::Kind::folder, std::move(path)});
                    } else if (st.error == 0) {
                        events.push_back({Event::Kind::file, std::move(path)});
                    }
                }
                if (info->NextEntryOffset == 0) break;
                at += info->NextEntryOffset;
            }
        }
        if (!ok || !State::start(f)) {
            // The folder itself is gone (deleted, or its handle no longer reads).
            events.push_back({Event::Kind::gone, f.path});
            State::close(f);
            folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

}  // namespace korvint::platform
