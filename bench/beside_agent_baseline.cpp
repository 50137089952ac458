// baseline for a plain start beside a running agent: imports only kernel32, finds the
// session's agent by its mutex as the host does and starts the same client the same way
#include "bare_dir.h"

extern "C" void bench_entry()
{
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) {
        ExitProcess(0);
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\zenthaPalveroHostTray");
    const DWORD created = GetLastError();
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    // this program only ever meets an agent; had it made the mutex, the figure would
    // measure nothing, and the driver is told so
    if (mutex == nullptr ? created != ERROR_ACCESS_DENIED : created != ERROR_ALREADY_EXISTS) {
        ExitProcess(2);
    }
    bare_start_client(L"");
}
