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

}  // namespace
