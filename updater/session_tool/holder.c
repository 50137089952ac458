/* zentha-update-session: the holder: the process that holds the session between begin and
   end, and its start */
#include "session_tool.h"

#include <stdio.h>
#include <tlhelp32.h>

/* the holder: begins the session, says how it went (the ready event, or its exit code and
   a line), and holds until end asks, the installer ends or the bound passes */
int hold(const wchar_t *folder, const wchar_t *pipe_name, DWORD bound_s, DWORD wait_s, HANDLE installer,
         HANDLE ready, HANDLE own_folder)
{
    DWORD error = ERROR_SUCCESS;
    wchar_t *host = joined(folder, L"\\" HOST_NAME, L"");
    if (host == NULL || wcsncmp(pipe_name, PIPE_PREFIX, wcslen(PIPE_PREFIX)) != 0) {
        say(L"zentha-update-session: begin: the holder cannot start (error %lu)", (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        return TOOL_FAILED;
    }
    /* the name is new and random: a pipe of it that is there already is someone else's,
       made in between (windows refuses a first instance of a pipe that is there with
       access denied, wine with pipe busy) */
    HANDLE pipe = make_pipe(pipe_name, TRUE, &error);
    if (pipe == INVALID_HANDLE_VALUE) {
        say(L"zentha-update-session: begin: the session's pipe %ls cannot be made (error %lu): nothing was changed",
            pipe_name, error);
        return TOOL_FAILED;
    }
    zentha_update_session *session = NULL;
    error = zentha_update_session_begin(folder, LOCK_WAIT_MS, &session);
    if (error != ERROR_SUCCESS) {
        say(L"zentha-update-session: begin: no update session for %ls (error %lu): %ls; nothing was changed",
            plain(folder), error,
            error == ERROR_LOCK_VIOLATION ? L"the lock stays refused, another updater's session or someone "
                                            L"else's lock"
                                          : L"the lock file is not to be had");
        CloseHandle(pipe);
        return LOCK_REFUSED;
    }
    /* the record is this session's now: a begin for the folder at the same time, which
       lost the lock to this one, wrote its own, and removes it only while it is its own */
    error = record_claim(folder, pipe_name, own_folder);
    if (error != ERROR_SUCCESS) {
        zentha_update_session_end(session, END_WAIT_MS);
        CloseHandle(pipe);
        say(L"zentha-update-session: begin: the session's record cannot be written (error %lu): nothing was changed",
            error);
        return TOOL_FAILED;
    }
    error = zentha_update_session_wait_unused(session, HOST_NAME, wait_s * 1000);
    if (error != ERROR_SUCCESS) {
        /* asked while the session still holds, so that an agent that ends is not among them */
        wchar_t holders[2048];
        holders_of(plain(host), holders, sizeof holders / sizeof holders[0]);
        zentha_update_session_end(session, END_WAIT_MS);
        CloseHandle(pipe);
        say(L"zentha-update-session: begin: %ls stays in use past %lu s (error %lu), %ls; the session has "
            L"ended again, nothing was changed",
            plain(host), wait_s, error, holders);
        return HOST_IN_USE;
    }
    /* the installer's standard error is its own again before it hears that begin is done:
       one that reads it to its end would otherwise wait for the holder */
    const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    if (error_output != NULL && error_output != INVALID_HANDLE_VALUE) {
        SetStdHandle(STD_ERROR_HANDLE, NULL);
        CloseHandle(error_output);
    }
    SetEvent(ready);
    CloseHandle(ready);
    serve(pipe_name, pipe, session, folder, installer, GetTickCount64() + (ULONGLONG)bound_s * 1000);
    release(host);
    return DONE;
}

/* the process that ran this one, opened for waiting on, with its handle inheritable: the
   installer, whose end ends the session.  NULL when it is gone, or its id is another
   process's by now (one started after this one) */
HANDLE open_installer(DWORD *error)
{
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return NULL;
    }
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    *error = ERROR_NOT_FOUND;
    if (parent == 0) {
        return NULL;
    }
    HANDLE installer = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, parent);
    if (installer == NULL) {
        *error = GetLastError();
        return NULL;
    }
    FILETIME its_start, our_start, unused_exit, unused_kernel, unused_user;
    if (!GetProcessTimes(installer, &its_start, &unused_exit, &unused_kernel, &unused_user) ||
        !GetProcessTimes(GetCurrentProcess(), &our_start, &unused_exit, &unused_kernel, &unused_user) ||
        CompareFileTime(&its_start, &our_start) > 0 || WaitForSingleObject(installer, 0) != WAIT_TIMEOUT) {
        CloseHandle(installer);
        return NULL;
    }
    *error = ERROR_SUCCESS;
    return installer;
}

/* appends an argument to a command line as the runtime splits it again: quoted, each
   quote escaped, and backslashes doubled where a quote follows them */
static void append_argument(wchar_t *line, size_t size, const wchar_t *argument)
{
    if (argument == NULL) {
        return;
    }
    size_t at = wcslen(line);
    const size_t length = wcslen(argument);
    if (at + 2 * length + 4 >= size) {
        return;
    }
    if (at > 0) {
        line[at++] = L' ';
    }
    line[at++] = L'"';
    size_t backslashes = 0;
    for (size_t i = 0; i < length; ++i) {
        if (argument[i] == L'\\') {
            ++backslashes;
        } else {
            const size_t doubled = argument[i] == L'"' ? backslashes + 1 : 0;
            for (size_t k = 0; k < doubled; ++k) {
                line[at++] = L'\\';
            }
            backslashes = 0;
        }
        line[at++] = argument[i];
    }
    for (size_t k = 0; k < backslashes; ++k) {
        line[at++] = L'\\';
    }
    line[at++] = L'"';
    line[at] = L'\0';
}

/* a handle's value for the holder's command line; inherited, it has the same value there */
static void handle_text(HANDLE handle, wchar_t text[24])
{
    _snwprintf_s(text, 24, _TRUNCATE, L"%llu", (unsigned long long)(ULONG_PTR)handle);
}

/* starts the holder from the copy, handing it the installer's handle, the ready event and
   the standard error, and nothing else of ours */
DWORD start_holder(const session_record *record, HANDLE copy_folder, const wchar_t *folder, DWORD bound_s,
                   DWORD wait_s, HANDLE installer, HANDLE ready, HANDLE *holder)
{
    *holder = NULL;
    wchar_t *copy = joined(record->folder, L"\\" TOOL_NAME, L"");
    if (copy == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    HANDLE error_output = NULL;
    const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
    if (own_error != NULL && own_error != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), own_error, GetCurrentProcess(), &error_output, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        error_output = NULL;
    }
    /* the holder keeps its folder's handle while it runs: nobody may rename or replace
       the folder meanwhile */
    HANDLE inherited[4] = {installer, ready, copy_folder, error_output};
    const DWORD inherited_count = error_output != NULL ? 4 : 3;
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &list_size);
    LPPROC_THREAD_ATTRIBUTE_LIST list = allocate(list_size);
    wchar_t *line = allocate((size_t)3 * LONGEST_PATH * sizeof *line);
    DWORD error = ERROR_SUCCESS;
    if (list == NULL || line == NULL) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    } else if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size) ||
               !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, (void *)inherited,
                                          inherited_count * sizeof(HANDLE), NULL, NULL)) {
        error = GetLastError();
    } else {
        wchar_t bound[24], wait[24], installer_text[24], ready_text[24], folder_text[24];
        _snwprintf_s(bound, 24, _TRUNCATE, L"%lu", bound_s);
        _snwprintf_s(wait, 24, _TRUNCATE, L"%lu", wait_s);
        handle_text(installer, installer_text);
        handle_text(ready, ready_text);
        handle_text(copy_folder, folder_text);
        const size_t size = (size_t)3 * LONGEST_PATH;
        append_argument(line, size, copy);
        wcscat(line, L" " HOLD_COMMAND);
        append_argument(line, size, folder);
        append_argument(line, size, record->pipe);
        wcscat(line, L" ");
        wcscat(line, bound);
        wcscat(line, L" ");
        wcscat(line, wait);
        wcscat(line, L" ");
        wcscat(line, installer_text);
        wcscat(line, L" ");
        wcscat(line, ready_text);
        wcscat(line, L" ");
        wcscat(line, folder_text);
        STARTUPINFOEXW startup = {0};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdError = error_output;
        startup.lpAttributeList = list;
        PROCESS_INFORMATION process;
        /* it works in its own folder: a folder it worked in could not be removed while it
           runs, the installation's or the installer's own among them */
        if (wcslen(line) + 1 >= 32767) {
            /* more than windows takes for a command line: an installation's name that long */
            error = ERROR_FILENAME_EXCED_RANGE;
        } else if (CreateProcessW(copy, line, NULL, NULL, TRUE, EXTENDED_STARTUPINFO_PRESENT, NULL, record->folder,
                           &startup.StartupInfo, &process)) {
            CloseHandle(process.hThread);
            *holder = process.hProcess;
        } else {
            error = GetLastError();
        }
        DeleteProcThreadAttributeList(list);
    }
    release(line);
    release(list);
    release(copy);
    if (error_output != NULL) {
        CloseHandle(error_output);
    }
    return error;
}
