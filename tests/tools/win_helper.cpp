// What the Windows black-box tests need a Windows program for (run under
// Wine by tests/test_windows.cpp):
//   win_helper hold FILE       opens FILE sharing nothing, as an image viewer
//                              may, prints "held", keeps it until stdin ends
//   win_helper hold-sharing-delete FILE
//                              the same, sharing reading and deletion (as
//                              programs that let others rename the file do)
//   win_helper status PROGRAM ARGS...
//                              runs the program and prints its whole exit
//                              code in hex (Wine's own status keeps the low byte)
//   win_helper console REPORT PROGRAM ARGS...
//                              runs the program in the helper's console (one
//                              Wine gives it on a terminal) with NUL as its
//                              standard streams, then writes each line it
//                              left on the console ("console: LINE") and its
//                              exit code to the file REPORT
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring widen(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.pop_back();
    return w;
}

int hold(const char* name, DWORD sharing) {
    HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("cannot open (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1) {
    }
    CloseHandle(h);
    return 0;
}

std::string narrow(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring command_line(int argc, char** argv) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += L' ';
        line += L'"' + widen(argv[i]) + L'"';
    }
    return line;
}

int status(int argc, char** argv) {
    std::wstring line = command_line(argc, argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("cannot start (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    std::printf("exit code 0x%08lX\n", static_cast<unsigned long>(code));
    return 0;
}

// The program in this console with NUL as its stdin, stdout and stderr, so
// that the console shows only what it writes there by name; then every
// line the console shows, and the exit code, into the report file.
int console(const char* report_name, int argc, char** argv) {
    std::string report;
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &before)) {
        report = "no console (" + std::to_string(GetLastError()) + ")\n";
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = nul;
        PROCESS_INFORMATION pi{};
        std::wstring line = command_line(argc, argv);
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            report = "cannot start (" + std::to_string(GetLastError()) + ")\n";
        } else {
            WaitForSingleObject(pi.hProcess, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            CONSOLE_SCREEN_BUFFER_INFO after{};
            GetConsoleScreenBufferInfo(screen, &after);
            for (SHORT row = before.dwCursorPosition.Y; row <= after.dwCursorPosition.Y; ++row) {
                std::wstring cells(static_cast<std::size_t>(after.dwSize.X), L' ');
                DWORD got = 0;
                ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, row},
                                            &got);
                cells.resize(got);
                while (!cells.empty() && cells.back() == L' ') cells.pop_back();
                if (!cells.empty()) report += "console: " + narrow(cells) + "\n";
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "exit code 0x%08lX\n", static_cast<unsigned long>(code));
            report += buf;
        }
    }
    HANDLE file = CreateFileW(widen(report_name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &put, nullptr);
    CloseHandle(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], 0);
    if (argc == 3 && std::strcmp(argv[1], "hold-sharing-delete") == 0)
        return hold(argv[2], FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (argc >= 3 && std::strcmp(argv[1], "status") == 0) return status(argc - 2, argv + 2);
    if (argc >= 4 && std::strcmp(argv[1], "console") == 0) return console(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr,
                 "usage: win_helper hold FILE | hold-sharing-delete FILE | status PROGRAM [ARGS...] |\n"
                 "       console REPORT PROGRAM [ARGS...]\n");
    return 2;
}
