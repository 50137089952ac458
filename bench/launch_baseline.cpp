// baseline for "--cm": imports only kernel32 and starts the same client the same way
#include "bare_dir.h"

static wchar_t dir[32768];
static wchar_t application[32800];
static wchar_t command_line[32808];
static STARTUPINFOW startup;
static PROCESS_INFORMATION process;

extern "C" void bench_entry()
{
    bare_own_dir(dir, 32768);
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
