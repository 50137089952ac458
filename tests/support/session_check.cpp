// run before the tests that start agents: every agent a test starts leaves at once when
// this session already has one (a machine with the product installed), so say that once
// and clearly instead of letting each of those tests fail in its own way
#include <windows.h>

#include <cstdio>

int wmain()
{
    constexpr const wchar_t* SESSION_MUTEX = L"Local\\zenthaPalveroHostTray";
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, SESSION_MUTEX);
    // refused is there too: an agent of higher rights lets us only wait on it
    if (mutex == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    std::fprintf(stderr,
                 "%ls already exists: a tray agent runs in this logon session, and every\n"
                 "agent the tests start would leave at once. End it first, for example with\n"
                 "\"taskkill /im zenthaHost.exe\" (elevated if it runs elevated), or run the\n"
                 "tests in another logon session.\n",
                 SESSION_MUTEX);
    return 1;
}
