// stand-in updater: announces an update session the way an updater does, by holding an
// exclusive lock on byte 0 of the lock file, until a line (or end of input) arrives on
// standard input or the given seconds have passed.  the file exists only for the session.
//
//   standin-updater <lock file> [--shared] [--from <byte>] [--seconds <n>] [--say-waiting]
//
// the session is the update kit's (updater/zentha_update_session.h), begun in the lock
// file's folder and ended as an updater ends it, each asking for up to five seconds.
//
// --shared takes a shared lock instead; --from <byte> locks from that byte on, leaving
// the bytes before it free.  these are the locks of other programs, not update sessions:
// the file is opened or made as it comes, locked, and left as it is.
//
// prints "locked" once the lock is held; with --say-waiting, "waiting" before that when its
// first request was refused, once its second request has the file open: whoever watches
// then knows that it holds the file open until it has its lock.  exit codes, each but 0
// with a message:
//   0  the session has ended and the file is gone (--shared, --from: the lock has ended)
//   2  wrong usage
//   3  the file cannot be opened or made
//   4  the lock cannot be had within five seconds: no update session; the file's access
//      is left as it was, as it may be another updater's session
//   5  the session has ended, but the file stays: it could not be deleted within five
//      seconds (error 32: another program holds it open; 33: another session holds its
//      lock).  read access to it is left to administrators and SYSTEM, so no look can open
//      it; the next session gives it back
//   6  the session has ended and the file stays, for another reason (its access could
//      not be taken away, say)
//   7  no update session: the lock was had, but the file's access could not be given back,
//      so no look could have seen it
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "support/handle_count.h"
#include "zentha_update_session.h"

constexpr DWORD WAIT_MS = 5000;

const wchar_t* lock_path = nullptr;
bool say_waiting = false;

// a line for whoever watches through a pipe, at once: a pipe's output is not flushed by lines
void say(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

void hold(DWORD seconds)
{
    if (seconds != 0) {
        Sleep(seconds * 1000);
    } else {
        char line[16];
        DWORD got = 0;
        ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr);
    }
}

// the folder the lock file is in, with its separator
std::wstring folder_of(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? L".\\" : path.substr(0, separator + 1);
}

// the kit says what kept a session from beginning by its error alone: the open's errors
// are the file system's, a refusal of the lock is a lock violation, and the rest is the
// access that could not be given back
int begin_failed(DWORD error)
{
    switch (error) {
    case ERROR_LOCK_VIOLATION:
        std::fprintf(stderr, "cannot lock the lock file: %lu\n", error);
        return 4;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
        std::fprintf(stderr, "cannot open the lock file: %lu\n", error);
        return 3;
    default:
        std::fprintf(stderr, "cannot give the lock file its read access back: %lu\n", error);
        return 7;
    }
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// the file as the file system knows it, however its path is spelled; asked through an open
// of no access, which stands in no one's way and is closed at once
bool identify(const wchar_t* path, BY_HANDLE_FILE_INFORMATION& file)
{
    HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = GetFileInformationByHandle(handle, &file) != FALSE;
    CloseHandle(handle);
    return known;
}

// whether a handle of this process has that file open.  only our own handles are asked
// about, and none has a read or write under way meanwhile (the other thread is in the kit,
// not reading its input), so no question waits for one to end
bool open_here(const BY_HANDLE_FILE_INFORMATION& file)
{
    std::vector<HANDLE> handles;
    if (!harness::handles_of(GetCurrentProcessId(), handles)) {
        return false;
    }
    for (HANDLE handle : handles) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
            same_file(info, file)) {
            return true;
        }
    }
    return false;
}

// the second request, after the first met another's lock.  the kit closes the file between
// two requests, so "waiting" said before the second would let whoever watches end the other
// session while this one had no handle on its file, and the file would go with that
// session's end.  it is said once the second request has the file open, which it keeps open
// while it asks for the lock, or once the request is over
DWORD begin_waiting(const std::wstring& folder, zentha_update_session** session)
{
    if (!say_waiting) {
        return zentha_update_session_begin(folder.c_str(), WAIT_MS, session);
    }
    BY_HANDLE_FILE_INFORMATION file{};
    const bool known = identify(lock_path, file);
    std::atomic<bool> over{false};
    std::thread watch([&] {
        while (known && !over && !open_here(file)) {
            Sleep(1);
        }
        say("waiting");
    });
    const DWORD error = zentha_update_session_begin(folder.c_str(), WAIT_MS, session);
    over = true;
    watch.join();
    return error;
}

int update_session(DWORD seconds)
{
    const std::wstring folder = folder_of(lock_path);
    zentha_update_session* session = nullptr;
    DWORD error = zentha_update_session_begin(folder.c_str(), 0, &session);
    if (error == ERROR_LOCK_VIOLATION) {
        // another's lock, or a look's moment: asked again, with a wait
        error = begin_waiting(folder, &session);
    }
    if (error != ERROR_SUCCESS) {
        return begin_failed(error);
    }
    say("locked");
    hold(seconds);
    error = zentha_update_session_end(session, WAIT_MS);
    if (error == ERROR_SUCCESS) {
        return 0;
    }
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
        error == ERROR_DELETE_PENDING) {
        std::fprintf(stderr,
                     "the lock file stays, not deleted within %lu s (error %lu); read access to "
                     "it is left to administrators and SYSTEM until the next session\n",
                     WAIT_MS / 1000, error);
        return 5;
    }
    std::fprintf(stderr, "the lock file stays, not deleted within %lu s (error %lu)\n",
                 WAIT_MS / 1000, error);
    return 6;
}

// locks the range, asking again while another lock stands in the way; 0 or the error
DWORD lock_range(HANDLE file, DWORD flags, DWORD from)
{
    OVERLAPPED range{};
    range.Offset = from;
    const DWORD length = from == 0 ? 1 : MAXDWORD;
    const ULONGLONG deadline = GetTickCount64() + WAIT_MS;
    while (!LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &range)) {
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) {
            return error;
        }
        Sleep(10);
    }
    return 0;
}

// a lock of another program: no session, so the file is neither closed nor deleted
int other_lock(bool shared, DWORD from, DWORD seconds)
{
    HANDLE file = CreateFileW(lock_path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the lock file: %lu\n", GetLastError());
        return 3;
    }
    if (const DWORD error = lock_range(file, shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK, from)) {
        CloseHandle(file);
        std::fprintf(stderr, "cannot lock the lock file: %lu\n", error);
        return 4;
    }
    say("locked");
    hold(seconds);
    // closing the handle lets go of the lock
    CloseHandle(file);
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fputs("usage: standin-updater <lock file> [--shared] [--from <byte>] [--seconds <n>] "
                   "[--say-waiting]\n",
                   stderr);
        return 2;
    }
    lock_path = argv[1];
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
        } else if (std::wcscmp(argv[i], L"--say-waiting") == 0) {
            say_waiting = true;
        }
    }
    return shared || from != 0 ? other_lock(shared, from, seconds) : update_session(seconds);
}
