/* an updater of zenthaHost.exe on the update kit, as short as one can be:
     update-host <installation folder> <new zenthaHost.exe>
   ends the folder's tray agents, puts the new host in the old one's place, ends the
   session, and starts the agent again at the user's own rights.  exit codes: 0 updated,
   1 not updated (the old host is in place), 2 wrong usage, 3 updated, but the lock file
   stays or the agent was not started again */
#include <stdio.h>
#include <wchar.h>

#include "zentha_update_session.h"

/* an elevated updater must not start the agent itself: the agent, and every client it
   opens, would run with the updater's rights */
static BOOL elevated(void)
{
    HANDLE token = NULL;
    TOKEN_ELEVATION elevation = {0};
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return TRUE;
    }
    const BOOL known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation,
                                           &size);
    CloseHandle(token);
    return !known || elevation.TokenIsElevated != 0;
}

static DWORD start_agent(const wchar_t *folder)
{
    wchar_t program[MAX_PATH];
    wchar_t command_line[MAX_PATH + 16];
    const size_t end = wcslen(folder);
    /* CreateProcessW takes no longer application name */
    if (end + 32 > MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    const wchar_t *separator = end > 0 && (folder[end - 1] == L'\\' || folder[end - 1] == L'/')
                                   ? L""
                                   : L"\\";
    swprintf_s(program, MAX_PATH, L"%ls%lszenthaHost.exe", folder, separator);
    swprintf_s(command_line, MAX_PATH + 16, L"\"%ls\" --tray", program);
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(program, command_line, NULL, NULL, FALSE, 0, NULL, folder, &startup,
                        &process)) {
        return GetLastError();
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ERROR_SUCCESS;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fputs("usage: update-host <installation folder> <new zenthaHost.exe>\n", stderr);
        return 2;
    }
    const wchar_t *folder = argv[1];
    const wchar_t *new_host = argv[2];

    zentha_update_session *session = NULL;
    DWORD error = zentha_update_session_begin(folder, 5000, &session);
    if (error != ERROR_SUCCESS) {
        fprintf_s(stderr, "no update session (error %lu): nothing was changed\n", error);
        return 1;
    }
    /* the agents end within a tick, but each takes a moment to be gone, and until then
       windows keeps its executable in use */
    const DWORD replaced = zentha_update_session_replace(session, L"zenthaHost.exe", new_host,
                                                         30000);
    /* the session ends either way, and only then may an agent start again */
    error = zentha_update_session_end(session, 5000);
    if (replaced != ERROR_SUCCESS) {
        fprintf_s(stderr, "not updated (error %lu): the old host is in place\n", replaced);
        return 1;
    }
    int code = 0;
    if (error != ERROR_SUCCESS) {
        fprintf_s(stderr, "updated, but the lock file stays (error %lu), closed until the next "
                          "session\n", error);
        code = 3;
    }
    if (elevated()) {
        /* the user's part of the installer, or the user's next logon, starts it */
        fputs("updated; the agent starts again at the user's next logon\n", stderr);
        return code;
    }
    error = start_agent(folder);
    if (error != ERROR_SUCCESS) {
        fprintf_s(stderr, "updated, but the agent did not start (error %lu)\n", error);
        return 3;
    }
    return code;
}
