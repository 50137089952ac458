// stand-in updater: announces an update session the way an updater does, by holding an
// exclusive lock on byte 0 of the lock file, until a line (or end of input) arrives on
// standard input or the given seconds have passed.
//
//   standin-updater <lock file> [--shared] [--from <byte>] [--seconds <n>]
//
// --shared takes a shared lock instead; --from <byte> locks from that byte on, leaving
// the bytes before it free.  prints "locked" once the lock is held; exits 4 with a
// message when the lock cannot be had within a few seconds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

constexpr ULONGLONG LOCK_WAIT_MS = 5000;

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fputs("usage: standin-updater <lock file> [--shared] [--from <byte>] [--seconds <n>]\n",
                   stderr);
        return 2;
    }
    bool shared = false;
    DWORD from = 0;
    DWORD seconds = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--shared") == 0) {
            shared = true;
        } else if (std::wcscmp(argv[i], L"--from") == 0 && i + 1 < argc) {
            from = std::wcstoul(argv[++i], nullptr, 10);
        } else if (std::wcscmp(argv[i], L"--seconds") == 0 && i + 1 < argc) {
            seconds = std::wcstoul(argv[++i], nullptr, 10);
        }
    }

    // read sharing lets the agent open the file for its probe; no delete access is asked
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the lock file: %lu\n", GetLastError());
        return 3;
    }
    OVERLAPPED range{};
    range.Offset = from;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    const DWORD length = from == 0 ? 1 : MAXDWORD;
    // every agent's probe holds a shared lock on byte 0 for a moment twice a second, so a
    // refusal may be one of those moments: ask again for a while before giving up
    const ULONGLONG deadline = GetTickCount64() + LOCK_WAIT_MS;
    while (!LockFileEx(file, flags, 0, length, 0, &range)) {
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) {
            std::fprintf(stderr, "cannot lock the lock file: %lu\n", error);
            return 4;
        }
        Sleep(10);
    }
    std::puts("locked");
    std::fflush(stdout);

    if (seconds != 0) {
        Sleep(seconds * 1000);
    } else {
        char line[16];
        DWORD got = 0;
        ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr);
    }
    // closing the handle ends the update session: the lock goes with it
    CloseHandle(file);
    return 0;
}
