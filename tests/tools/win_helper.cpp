// What the Windows black-box tests need a Windows program for (run under
// Wine by tests/test_windows.cpp):
//   win_helper hold FILE       opens FILE sharing nothing, as an image viewer
//                              may, prints "held", keeps it until stdin ends
//   win_helper status PROGRAM ARGS...
//                              runs the program and prints its whole exit
//                              code in hex (Wine's own status keeps the low byte)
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

int hold(const char* name) {
    HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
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

int status(int argc, char** argv) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += L' ';
        line += L'"' + widen(argv[i]) + L'"';
    }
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "status") == 0) return status(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: win_helper hold FILE | status PROGRAM [ARGS...]\n");
    return 2;
}
