/* zentha-update-session: an update session of the update kit that spans an installer's
   steps.  one step begins it and goes on, a later step ends it; in between the session
   lives in a process of its own, the holder, and no tray agent of the installation runs.

     zentha-update-session begin <installation folder> [--bound <seconds>] [--wait <seconds>]
     zentha-update-session end <installation folder>

   begin returns once the session holds and the agents' executable, zenthaHost.exe, is no
   longer in use, so that the installer may replace or remove it.  --wait: how long
   zenthaHost.exe may stay in use before begin gives up (default 30 s, at most 600);
   --bound: how long the session may last (default 600 s, at most 3600).  the session
   ends by itself when the process that ran begin (the installer) ends, or at its bound,
   whichever comes first.  end ends it as the kit's end does.  both run with
   administrators' rights, as the kit must; only administrators and SYSTEM may end a
   session.

   exit codes, each but 0 with one line on the standard error:
     0  done
     1  the tool itself failed: no administrators' rights, or a call of its own failed,
        which the line names with its windows error
     2  wrong usage
     3  no such installation: the folder does not exist, or (begin) has no zenthaHost.exe
     4  begin: a session of this tool holds for the folder already; nothing was changed
     5  begin: no session could begin, the lock refused (another updater's session, or a
        lock of someone else's) or the lock file not to be had; nothing was changed
     6  begin: zenthaHost.exe stayed in use past the wait; the line names the processes
        that the restart manager says hold it.  the session has ended again
     7  end: no session of this tool holds for the folder (never begun, or ended by itself
        when its installer ended or its bound passed)
     8  end: the session has ended, but the lock file stays (the kit's end failed); it is
        closed to all but administrators, and the next session puts it right
     9  begin: the installation folder is not administrators' own: someone else owns it or
        may write it, which the line names; nothing was changed

   a gui program, so that no console window opens when an installer runs it; what it says
   goes to the standard error handle it was given, when there is one. */
#include <windows.h>

#include "session_tool.h"

#include <stdlib.h>

/* the token's administrators group is on: an elevated administrator, or SYSTEM.  a
   filtered token holds the group for denying alone */
static BOOL administrator(void)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    BOOL member = FALSE;
    return CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, sid, &size) &&
           CheckTokenMembership(NULL, sid, &member) && member;
}

static int usage(void)
{
    say(L"usage: zentha-update-session begin <installation folder> [--bound <seconds>] [--wait <seconds>] | "
        L"zentha-update-session end <installation folder>");
    return USAGE;
}

/* a whole number from 0 to at_most, and nothing after it */
static BOOL number(const wchar_t *text, DWORD at_most, DWORD *value)
{
    wchar_t *rest = NULL;
    if (text == NULL || text[0] < L'0' || text[0] > L'9') {
        return FALSE;
    }
    const unsigned long long parsed = wcstoull(text, &rest, 10);
    *value = (DWORD)parsed;
    return *rest == L'\0' && parsed <= at_most;
}

static BOOL handle_number(const wchar_t *text, HANDLE *handle)
{
    wchar_t *rest = NULL;
    if (text == NULL || text[0] < L'0' || text[0] > L'9') {
        return FALSE;
    }
    *handle = (HANDLE)(ULONG_PTR)wcstoull(text, &rest, 10);
    return *rest == L'\0' && *handle != NULL;
}

int wmain(int argc, wchar_t **argv)
{
    /* dlls from system32 alone, never from the folder the tool runs from */
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (argc == 9 && wcscmp(argv[1], HOLD_COMMAND) == 0) {
        DWORD bound_s = 0, wait_s = 0;
        HANDLE installer = NULL, ready = NULL, own_folder = NULL;
        if (!number(argv[4], MAX_BOUND_S, &bound_s) || !number(argv[5], MAX_WAIT_S, &wait_s) ||
            !handle_number(argv[6], &installer) || !handle_number(argv[7], &ready) ||
            !handle_number(argv[8], &own_folder)) {
            return USAGE;
        }
        return hold(argv[2], argv[3], bound_s, wait_s, installer, ready, own_folder);
    }
    if (argc < 3 || argv[2][0] == L'\0') {
        return usage();
    }
    const BOOL begins = wcscmp(argv[1], L"begin") == 0;
    if (!begins && wcscmp(argv[1], L"end") != 0) {
        return usage();
    }
    DWORD bound_s = DEFAULT_BOUND_S;
    DWORD wait_s = DEFAULT_WAIT_S;
    /* options come in pairs: a name and its number */
    for (int i = 3; i < argc; i += 2) {
        const BOOL bound = wcscmp(argv[i], L"--bound") == 0;
        const BOOL wait = wcscmp(argv[i], L"--wait") == 0;
        if (!begins || (!bound && !wait) || i + 1 == argc ||
            !number(argv[i + 1], bound ? MAX_BOUND_S : MAX_WAIT_S, bound ? &bound_s : &wait_s) ||
            (bound && bound_s == 0)) {
            return usage();
        }
    }
    if (!administrator()) {
        say(L"zentha-update-session: %ls: needs administrators' rights: run it elevated, or as SYSTEM", argv[1]);
        return TOOL_FAILED;
    }
    wchar_t *folder = NULL;
    const DWORD error = installation_folder(argv[2], &folder);
    if (error != ERROR_SUCCESS || folder == NULL) {
        say(L"zentha-update-session: %ls: no installation folder %ls (error %lu)", argv[1], argv[2], error);
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME
                   ? NO_INSTALLATION
                   : TOOL_FAILED;
    }
    wchar_t hex[17];
    if (folder_hash_name(folder, hex) != ERROR_SUCCESS) {
        say(L"zentha-update-session: %ls: the folder's name cannot be read", argv[1]);
        release(folder);
        return TOOL_FAILED;
    }
    const int code = begins ? begin(folder, hex, bound_s, wait_s) : end(folder, hex);
    release(folder);
    return code;
}
