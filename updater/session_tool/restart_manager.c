/* zentha-update-session: the restart manager's list of the processes that hold a file */
#include "session_tool.h"

#include <restartmanager.h>
#include <stdio.h>

/* the names and ids of the processes that the restart manager says hold the file, into
   text.  rstrtmgr.dll is loaded from system32 only: the tool may run from a folder that
   others can write to, and a dll of that name planted beside it would be loaded in the
   system's place by a static import */
void holders_of(const wchar_t *file, wchar_t *text, size_t size)
{
    typedef DWORD(WINAPI * start_session_fn)(DWORD *, DWORD, WCHAR *);
    typedef DWORD(WINAPI * register_fn)(DWORD, UINT, LPCWSTR *, UINT, RM_UNIQUE_PROCESS *, UINT, LPCWSTR *);
    typedef DWORD(WINAPI * get_list_fn)(DWORD, UINT *, UINT *, RM_PROCESS_INFO *, LPDWORD);
    typedef DWORD(WINAPI * end_session_fn)(DWORD);
    _snwprintf_s(text, size, _TRUNCATE, L"the restart manager names no process that holds it");
    HMODULE restart_manager = LoadLibraryExW(L"rstrtmgr.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (restart_manager == NULL) {
        _snwprintf_s(text, size, _TRUNCATE, L"the restart manager is not there to name who holds it (error %lu)", GetLastError());
        return;
    }
    /* a function's address, through void *, which gcc takes as the cast it means */
    const start_session_fn start_session = (start_session_fn)(void *)GetProcAddress(restart_manager, "RmStartSession");
    const register_fn register_resources = (register_fn)(void *)GetProcAddress(restart_manager, "RmRegisterResources");
    const get_list_fn get_list = (get_list_fn)(void *)GetProcAddress(restart_manager, "RmGetList");
    const end_session_fn end_session = (end_session_fn)(void *)GetProcAddress(restart_manager, "RmEndSession");
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {0};
    if (start_session == NULL || register_resources == NULL || get_list == NULL || end_session == NULL ||
        start_session(&session, 0, key) != ERROR_SUCCESS) {
        FreeLibrary(restart_manager);
        return;
    }
    RM_PROCESS_INFO found[16];
    ZeroMemory(found, sizeof found);
    UINT needed = 0;
    UINT count = sizeof found / sizeof found[0];
    DWORD reasons = 0;
    LPCWSTR files[1] = {file};
    DWORD error = register_resources(session, 1, files, 0, NULL, 0, NULL);
    if (error == ERROR_SUCCESS) {
        error = get_list(session, &needed, &count, found, &reasons);
    }
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        const UINT listed = error == ERROR_SUCCESS ? count : sizeof found / sizeof found[0];
        size_t at = 0;
        text[0] = L'\0';
        for (UINT i = 0; i < listed && at + 1 < size; ++i) {
            const int wrote = _snwprintf_s(text + at, size - at, _TRUNCATE, L"%ls%ls (process %lu)", i == 0 ? L"held by " : L", ",
                                       found[i].strAppName, found[i].Process.dwProcessId);
            at = wrote < 0 ? size : at + (size_t)wrote;
        }
        if (needed > listed && at + 1 < size) {
            _snwprintf_s(text + at, size - at, _TRUNCATE, L" and %u more", needed - listed);
        }
        if (listed == 0) {
            _snwprintf_s(text, size, _TRUNCATE, L"the restart manager names no process that holds it");
        }
    } else {
        _snwprintf_s(text, size, _TRUNCATE, L"the restart manager cannot say who holds it (error %lu)", error);
    }
    end_session(session);
    FreeLibrary(restart_manager);
}
