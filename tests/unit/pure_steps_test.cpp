// the host's pure steps, each a table of cases
#include "client/launch_ui.h"
#include "launcher/host.h"
#include "tray/update_lock.h"

#include <gtest/gtest.h>

namespace {

struct ModulePathCase {
    const char* what;
    std::wstring path;
    DWORD length;  // what GetModuleFileNameW reported
    bool accepted;
    std::wstring dir;
};

std::wstring long_path(std::size_t length)
{
    std::wstring path = L"C:\\";
    path.append(length - path.size() - 4, L'a');
    return path + L".exe";
}

TEST(InstallDir, IsTheModulePathUpToAndIncludingItsLastSeparator)
{
    const std::wstring longest = long_path(32767);
    const ModulePathCase cases[] = {
        {"backslashes", L"C:\\Apps\\X\\zenthaHost.exe", 24, true, L"C:\\Apps\\X\\"},
        {"forward slashes", L"C:/Apps/X/zenthaHost.exe", 24, true, L"C:/Apps/X/"},
        {"mixed, backslash last", L"C:/Apps/X\\zenthaHost.exe", 24, true, L"C:/Apps/X\\"},
        {"mixed, slash last", L"C:\\Apps\\X/zenthaHost.exe", 24, true, L"C:\\Apps\\X/"},
        {"spaces", L"C:\\Program Files\\zentha\\zenthaHost.exe", 38, true,
         L"C:\\Program Files\\zentha\\"},
        {"long form", L"\\\\?\\C:\\X\\zenthaHost.exe", 23, true, L"\\\\?\\C:\\X\\"},
        {"separator only at the root", L"\\zenthaHost.exe", 15, true, L"\\"},
        {"no separator", L"zenthaHost.exe", 14, false, L""},
        {"32767 characters", longest, 32767, true, L"C:\\"},
        {"query failed", L"", 0, false, L""},
        {"truncated to the buffer", longest + L"x", 32768, false, L""},
        {"only the reported length counts", L"C:\\X\\y.exe\\more", 10, true, L"C:\\X\\"},
    };
    for (const ModulePathCase& c : cases) {
        std::wstring dir = L"unchanged";
        EXPECT_EQ(install_dir_from_module_path(c.path.c_str(), c.length, dir), c.accepted) << c.what;
        EXPECT_EQ(dir, c.accepted ? c.dir : L"unchanged") << c.what;
    }
}

TEST(ClientCommandLine, IsTheQuotedPathWithTheFlagOnlyWhenAsked)
{
    const std::wstring app = L"C:\\Program Files\\zentha\\zenthaHost-ui.exe";
    EXPECT_EQ(ui_command_line(app, false), L"\"C:\\Program Files\\zentha\\zenthaHost-ui.exe\"");
    EXPECT_EQ(ui_command_line(app, true),
              L"\"C:\\Program Files\\zentha\\zenthaHost-ui.exe\" --cm");
}

TEST(UpdateLockPath, IsTheLockFileNameAppendedToTheDirectory)
{
    EXPECT_EQ(make_update_lock_path(L"C:\\Apps\\X\\"), L"C:\\Apps\\X\\zentha-update-session.lock");
    EXPECT_EQ(make_update_lock_path(L"C:/Apps/X/"), L"C:/Apps/X/zentha-update-session.lock");
}

// an updater holds the lock only when the request is refused as a lock violation; a file
// that cannot be locked at all holds nothing, or the agent would end with no update near
TEST(UpdateLock, ALockRequestThatFailsForAnotherReasonIsNotHeld)
{
    // wine's way to that error: a unix device, which refuses locks with error 1.  windows
    // offers a test no file of its own that fails the request so, and skips
    using dos_name_fn = LPWSTR(CDECL*)(LPCSTR);
    const auto dos_file_name = reinterpret_cast<dos_name_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (dos_file_name == nullptr) {
        GTEST_SKIP() << "no file here refuses a lock request for a reason other than a lock";
    }
    LPWSTR dev_null = dos_file_name("/dev/null");
    ASSERT_NE(dev_null, nullptr);
    const std::wstring device = dev_null;
    HeapFree(GetProcessHeap(), 0, dev_null);

    HANDLE file = CreateFileW(device.c_str(), ZENTHA_UPDATE_LOOK_ACCESS, ZENTHA_UPDATE_LOOK_SHARING,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    // cppcheck-suppress resourceLeak ; the assertion returns only when nothing was opened
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the device opens like a file";
    OVERLAPPED byte_zero{};
    const BOOL locked = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte_zero);
    const DWORD error = GetLastError();
    CloseHandle(file);
    ASSERT_FALSE(locked) << "the device took a lock";
    ASSERT_NE(error, DWORD(ERROR_LOCK_VIOLATION)) << "the device refused as a lock would";

    EXPECT_FALSE(probe_update_lock(device));
}

}  // namespace
