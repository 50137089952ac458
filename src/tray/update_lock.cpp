#include "tray/update_lock.h"

#include <windows.h>

std::wstring update_lock_path;

std::wstring make_update_lock_path(const std::wstring& dir)
{
    return dir + UPDATE_LOCK_NAME;
}

bool probe_update_lock(const std::wstring& lock_path)
{
    // read access only, and no delete sharing: the probe never changes the file, and
    // the file cannot vanish under it during the few calls it stays open
    HANDLE file = CreateFileW(lock_path.c_str(), ZENTHA_UPDATE_LOOK_ACCESS,
                              ZENTHA_UPDATE_LOOK_SHARING, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // a shared request on byte 0 is refused only by someone's exclusive lock there;
    // fail at once rather than wait for the updater to finish
    OVERLAPPED byte_zero{};
    const BOOL locked = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte_zero);
    const DWORD error = GetLastError();
    // closing releases our own shared lock when it was granted
    CloseHandle(file);
    return !locked && error == ERROR_LOCK_VIOLATION;
}

bool probe_update_lock()
{
    return probe_update_lock(update_lock_path);
}
