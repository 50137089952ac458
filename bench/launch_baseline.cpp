// baseline for "--cm": imports only kernel32 and starts the same client the same way
#include <windows.h>

static wchar_t dir[32768];
static wchar_t application[32800];
static wchar_t command_line[32808];
static STARTUPINFOW startup;
static PROCESS_INFORMATION process;

extern "C" void bench_entry()
{
    const DWORD length = GetModuleFileNameW(nullptr, dir, 32768);
    DWORD cut = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (dir[i] == L'\\' || dir[i] == L'/') {
            cut = i + 1;
        }
    }
    dir[cut] = 0;
    lstrcpyW(application, dir);
    lstrcatW(application, L"zenthaHost-ui.exe");
    lstrcpyW(command_line, L"\"");
    lstrcatW(command_line, application);
    lstrcatW(command_line, L"\" --cm");
    startup.cb = sizeof startup;
    if (!CreateProcessW(application, command_line, nullptr, nullptr, FALSE, 0, nullptr, dir,
                        &startup, &process)) {
        ExitProcess(3);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ExitProcess(0);
}
