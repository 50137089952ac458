/* zentha-update-session: end: the holder asked to end the session, and its folder removed */
#include "session_tool.h"

int end(const wchar_t *folder, const wchar_t *hex)
{
    wchar_t *pipe_name = joined(PIPE_PREFIX, hex, L"");
    wchar_t *copy_folder = holder_folder(hex);
    wchar_t *request = joined(END_REQUEST, folder, L"");
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (pipe_name == NULL || copy_folder == NULL || request == NULL || event == NULL) {
        say(L"zentha-update-session: end: out of memory, or no windows folder");
        return TOOL_FAILED;
    }
    DWORD error = ERROR_SUCCESS;
    answer reply = {NO_SESSION, ERROR_SUCCESS};
    HANDLE pipe = open_holder(pipe_name, &error);
    if (pipe != INVALID_HANDLE_VALUE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        DWORD bytes = 0;
        OVERLAPPED io = {0};
        io.hEvent = event;
        if (!SetNamedPipeHandleState(pipe, &mode, NULL, NULL)) {
            error = GetLastError();
        } else {
            const BOOL written = WriteFile(pipe, request, (DWORD)(wcslen(request) * sizeof(wchar_t)), NULL, &io);
            error = finish_io(pipe, &io, written, REQUEST_WAIT_MS, &bytes);
        }
        if (error == ERROR_SUCCESS) {
            ResetEvent(event);
            ZeroMemory(&io, sizeof io);
            io.hEvent = event;
            const BOOL read = ReadFile(pipe, &reply, sizeof reply, NULL, &io);
            error = finish_io(pipe, &io, read, ANSWER_WAIT_MS, &bytes);
            if (error == ERROR_SUCCESS && bytes != sizeof reply) {
                error = ERROR_INVALID_DATA;
            }
        }
        CloseHandle(pipe);
    }
    int code = DONE;
    /* no pipe, or a holder that is not the folder's (another folder's name that hashes as
       ours) */
    if ((pipe == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND) ||
        (error == ERROR_SUCCESS && reply.code == NO_SESSION)) {
        say(L"zentha-update-session: end: no session holds for %ls", plain(folder));
        code = NO_SESSION;
    } else if (pipe == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        say(L"zentha-update-session: end: only administrators may end the session for %ls (error %lu)",
            plain(folder), error);
        code = TOOL_FAILED;
    } else if (error != ERROR_SUCCESS) {
        say(L"zentha-update-session: end: the session's holder for %ls does not answer (error %lu)",
            plain(folder), error);
        code = TOOL_FAILED;
    } else if (reply.code != DONE) {
        say(L"zentha-update-session: end: the session for %ls has ended, but the lock file stays (error %lu); "
            L"it is closed to all but administrators until the next session",
            plain(folder), reply.error);
        code = END_FAILED;
    }
    /* the holder is gone, or going, once it has answered; a copy that a holder which
       ended by itself left goes as well */
    if (code != TOOL_FAILED) {
        remove_holder_folder(copy_folder, GetTickCount64() + (code == NO_SESSION ? 0 : COPY_GONE_WAIT_MS));
    }
    CloseHandle(event);
    release(request);
    release(copy_folder);
    release(pipe_name);
    return code;
}
