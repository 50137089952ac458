/* zentha-update-session: begin: the holder started from its copy, and waited for until the
   session holds */
#include "session_tool.h"

/* a record that the installation's key holds already: its holder answers (a session
   holds), its folder stays open (a begin or holder that runs has it open: a session is
   beginning), or it is what a holder that ended by itself or was killed left, which goes
   now */
static BOOL held_already(HKEY key)
{
    session_record recorded;
    if (!record_read(key, &recorded)) {
        return FALSE;
    }
    if (recorded.pipe[0] != L'\0' && holder_answers(recorded.pipe)) {
        return TRUE;
    }
    return remove_holder_folder(&recorded, GetTickCount64() + 2000) == ERROR_SHARING_VIOLATION;
}

/* waits for the holder to say that the session holds; its exit code, when it ended first */
static int wait_for_holder(HANDLE holder, HANDLE ready, DWORD wait_s)
{
    /* the holder's own waits are bounded; past them and a margin it is stuck, and its end
       lets go of the lock */
    const HANDLE waited[2] = {ready, holder};
    const DWORD woke =
        WaitForMultipleObjects(2, waited, FALSE, LOCK_WAIT_MS + wait_s * 1000 + END_WAIT_MS + HOLDER_MARGIN_MS);
    if (woke == WAIT_OBJECT_0) {
        return DONE;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
        DWORD exit_code = TOOL_FAILED;
        GetExitCodeProcess(holder, &exit_code);
        if (exit_code == DONE || exit_code > NOT_ADMINISTRATORS_FOLDER) {
            /* it said nothing: it did not end by its own choice */
            say(L"zentha-update-session: begin: the holder ended before the session held (exit code %lu)", exit_code);
            return TOOL_FAILED;
        }
        return (int)exit_code;
    }
    TerminateProcess(holder, TOOL_FAILED);
    WaitForSingleObject(holder, 5000);
    say(L"zentha-update-session: begin: the holder did not answer in time: the session is ended");
    return TOOL_FAILED;
}

int begin(const wchar_t *folder, const wchar_t *hex, DWORD bound_s, DWORD wait_s)
{
    wchar_t *host = joined(folder, L"\\" HOST_NAME, L"");
    wchar_t why[1024];
    session_record record;
    ZeroMemory(&record, sizeof record);
    int code = DONE;
    HKEY key = NULL;
    HANDLE installer = NULL;
    HANDLE ready = NULL;
    HANDLE holder = NULL;
    HANDLE copy_folder = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    const DWORD host_attributes = host == NULL ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(host);
    if (host == NULL) {
        say(L"zentha-update-session: begin: out of memory");
        code = TOOL_FAILED;
    } else if (host_attributes == INVALID_FILE_ATTRIBUTES || (host_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        say(L"zentha-update-session: begin: no %ls in %ls: not an installation", HOST_NAME, plain(folder));
        code = NO_INSTALLATION;
    }
    if (code == DONE) {
        error = installation_rights(folder, why, sizeof why / sizeof why[0]);
        if (error == ERROR_ACCESS_DENIED) {
            say(L"zentha-update-session: begin: %ls is not administrators' own, %ls: install into a folder that "
                L"only administrators may write; nothing was changed",
                plain(folder), why);
            code = NOT_ADMINISTRATORS_FOLDER;
        } else if (error != ERROR_SUCCESS) {
            say(L"zentha-update-session: begin: who may write %ls cannot be read (error %lu): nothing was changed",
                plain(folder), error);
            code = TOOL_FAILED;
        }
    }
    if (code == DONE) {
        error = record_open(hex, TRUE, &key);
        if (error != ERROR_SUCCESS) {
            say(L"zentha-update-session: begin: the session's record cannot be made (error %lu): nothing was "
                L"changed",
                error);
            code = TOOL_FAILED;
        } else if (held_already(key)) {
            say(L"zentha-update-session: begin: a session holds for %ls already: nothing was changed", plain(folder));
            code = ALREADY_HELD;
        }
    }
    if (code == DONE) {
        installer = open_installer(&error);
        if (installer == NULL) {
            say(L"zentha-update-session: begin: the process that ran begin cannot be watched (error %lu): "
                L"nothing was changed",
                error);
            code = TOOL_FAILED;
        }
    }
    if (code == DONE) {
        wchar_t random[33];
        error = random_hex(random, 32) ? make_holder_folder(&record, &copy_folder) : GetLastError();
        if (error == ERROR_SUCCESS) {
            _snwprintf_s(record.pipe, sizeof record.pipe / sizeof record.pipe[0], _TRUNCATE, PIPE_PREFIX L"%ls",
                         random);
            /* recorded before anything runs from it: a begin or holder killed from here on
               leaves a record that the next begin or end finds.  another begin's, which
               came in between, stays */
            if (held_already(key)) {
                say(L"zentha-update-session: begin: a session holds for %ls already: nothing was changed",
                    plain(folder));
                code = ALREADY_HELD;
            } else {
                error = record_write(key, &record);
            }
        }
        if (error == ERROR_SUCCESS && code == DONE) {
            error = copy_image(copy_folder);
        }
        if (code == DONE && error != ERROR_SUCCESS) {
            say(L"zentha-update-session: begin: the holder's copy cannot be made in %ls (error %lu%ls): nothing "
                L"was changed",
                record.folder[0] != L'\0' ? record.folder : L"the windows folder's Temp", error,
                error == ERROR_FILE_INVALID ? L", the tool's file is not the one that runs: it changed since "
                                              L"the tool started"
                                            : L"");
            code = TOOL_FAILED;
        } else if (code == DONE) {
            SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
            ready = CreateEventW(&inheritable, TRUE, FALSE, NULL);
            error = ready == NULL ? GetLastError()
                                  : start_holder(&record, copy_folder, folder, bound_s, wait_s, installer, ready,
                                                 &holder);
            if (error != ERROR_SUCCESS) {
                say(L"zentha-update-session: begin: the holder cannot start (error %lu): nothing was changed", error);
                code = TOOL_FAILED;
            }
        }
    }
    if (copy_folder != INVALID_HANDLE_VALUE) {
        /* the holder has its own handle of it */
        CloseHandle(copy_folder);
    }
    if (holder != NULL) {
        code = wait_for_holder(holder, ready, wait_s);
        CloseHandle(holder);
    }
    if (code != DONE && record.folder[0] != L'\0') {
        remove_holder_folder(&record, GetTickCount64() + 2000);
        record_remove(hex, &record);
    } else if (code == NO_INSTALLATION || code == TOOL_FAILED) {
        /* a key made just now, with no record in it */
        session_record none;
        if (key != NULL && !record_read(key, &none)) {
            record_remove(hex, NULL);
        }
    }
    if (key != NULL) {
        RegCloseKey(key);
    }
    if (ready != NULL) {
        CloseHandle(ready);
    }
    if (installer != NULL) {
        CloseHandle(installer);
    }
    release(host);
    return code;
}
