/* zentha-update-session: begin: the holder started from its copy, and waited for until the
   session holds */
#include "session_tool.h"

int begin(const wchar_t *folder, const wchar_t *hex, DWORD bound_s, DWORD wait_s)
{
    wchar_t *host = joined(folder, L"\\" HOST_NAME, L"");
    wchar_t *pipe_name = joined(PIPE_PREFIX, hex, L"");
    wchar_t *copy_folder = holder_folder(hex);
    wchar_t *copy = copy_folder == NULL ? NULL : joined(copy_folder, L"\\" TOOL_NAME, L"");
    int code = DONE;
    HANDLE installer = NULL;
    HANDLE ready = NULL;
    HANDLE holder = NULL;
    DWORD error = ERROR_SUCCESS;
    const DWORD host_attributes = host == NULL ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(host);
    if (host == NULL || pipe_name == NULL || copy == NULL) {
        say(L"zentha-update-session: begin: out of memory, or no windows folder");
        code = TOOL_FAILED;
    } else if (host_attributes == INVALID_FILE_ATTRIBUTES || (host_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        say(L"zentha-update-session: begin: no %ls in %ls: not an installation", HOST_NAME, plain(folder));
        code = NO_INSTALLATION;
    } else if (pipe_is_there(pipe_name)) {
        say(L"zentha-update-session: begin: a session holds for %ls already: nothing was changed", plain(folder));
        code = ALREADY_HELD;
    } else {
        installer = open_installer(&error);
        if (installer == NULL) {
            say(L"zentha-update-session: begin: the process that ran begin cannot be watched (error %lu): "
                L"nothing was changed",
                error);
            code = TOOL_FAILED;
        } else {
            error = make_copy(copy_folder, copy);
        }
        if (installer != NULL && error != ERROR_SUCCESS) {
            say(L"zentha-update-session: begin: the holder's copy cannot be made in %ls (error %lu): nothing "
                L"was changed",
                copy_folder, error);
            code = TOOL_FAILED;
        } else if (installer != NULL) {
            SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
            ready = CreateEventW(&inheritable, TRUE, FALSE, NULL);
            error = ready == NULL ? GetLastError()
                                  : start_holder(copy, copy_folder, folder, bound_s, wait_s, installer, ready, &holder);
            if (error != ERROR_SUCCESS) {
                say(L"zentha-update-session: begin: the holder cannot start (error %lu): nothing was changed",
                    error);
                code = TOOL_FAILED;
            }
        }
    }
    if (holder != NULL) {
        /* the holder's own waits are bounded; past them and a margin it is stuck, and
           its end lets go of the lock */
        const HANDLE waited[2] = {ready, holder};
        const DWORD woke = WaitForMultipleObjects(2, waited, FALSE,
                                                  LOCK_WAIT_MS + wait_s * 1000 + END_WAIT_MS + HOLDER_MARGIN_MS);
        if (woke == WAIT_OBJECT_0 + 1) {
            DWORD exit_code = TOOL_FAILED;
            GetExitCodeProcess(holder, &exit_code);
            code = (int)exit_code;
            if (exit_code == DONE || exit_code > END_FAILED) {
                /* it said nothing: it did not end by its own choice */
                say(L"zentha-update-session: begin: the holder ended before the session held (exit code %lu)",
                    exit_code);
                code = TOOL_FAILED;
            }
        } else if (woke != WAIT_OBJECT_0) {
            TerminateProcess(holder, TOOL_FAILED);
            WaitForSingleObject(holder, 5000);
            say(L"zentha-update-session: begin: the holder did not answer in time: the session is ended");
            code = TOOL_FAILED;
        }
        CloseHandle(holder);
        if (code != DONE) {
            remove_holder_folder(copy_folder, GetTickCount64() + 2000);
        }
    }
    if (ready != NULL) {
        CloseHandle(ready);
    }
    if (installer != NULL) {
        CloseHandle(installer);
    }
    release(copy);
    release(copy_folder);
    release(pipe_name);
    release(host);
    return code;
}
