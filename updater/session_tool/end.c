/* zentha-update-session: end: the holder that the session's record names asked to end the
   session, and its folder and record removed */
#include "session_tool.h"

/* asks the holder to end the session: its answer, or the error that stood in the way */
static DWORD ask_holder(HANDLE pipe, const wchar_t *request, answer *reply)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (event == NULL) {
        return GetLastError();
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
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
        const BOOL read = ReadFile(pipe, reply, sizeof *reply, NULL, &io);
        error = finish_io(pipe, &io, read, ANSWER_WAIT_MS, &bytes);
        if (error == ERROR_SUCCESS && bytes != sizeof *reply) {
            error = ERROR_INVALID_DATA;
        }
    }
    CloseHandle(event);
    return error;
}

int end(const wchar_t *folder, const wchar_t *hex)
{
    HKEY key = NULL;
    session_record record;
    DWORD error = record_open(hex, FALSE, &key);
    if (error == ERROR_FILE_NOT_FOUND) {
        say(L"zentha-update-session: end: no session holds for %ls", plain(folder));
        return NO_SESSION;
    }
    if (error != ERROR_SUCCESS) {
        say(L"zentha-update-session: end: the session's record for %ls cannot be read (error %lu)", plain(folder),
            error);
        return TOOL_FAILED;
    }
    const BOOL recorded = record_read(key, &record);
    RegCloseKey(key);
    wchar_t *request = joined(END_REQUEST, folder, L"");
    if (request == NULL) {
        say(L"zentha-update-session: end: out of memory");
        return TOOL_FAILED;
    }
    wchar_t whose[256] = L"";
    answer reply = {NO_SESSION, ERROR_SUCCESS};
    HANDLE pipe = INVALID_HANDLE_VALUE;
    error = ERROR_FILE_NOT_FOUND;
    if (recorded && record.pipe[0] != L'\0') {
        pipe = open_holder(record.pipe, &error);
    }
    BOOL stranger = FALSE;
    if (pipe != INVALID_HANDLE_VALUE) {
        /* a pipe of the name that a user made once the holder had gone: it is told nothing,
           and nothing it says counts */
        stranger = pipe_is_holders(pipe, whose, sizeof whose / sizeof whose[0]) != ERROR_SUCCESS;
        error = stranger ? ERROR_SUCCESS : ask_holder(pipe, request, &reply);
        CloseHandle(pipe);
    }
    int code = DONE;
    /* no pipe, a stranger's, or a holder that is not the folder's (another folder's name
       that hashes as ours) */
    if ((pipe == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND) || stranger ||
        (error == ERROR_SUCCESS && reply.code == NO_SESSION)) {
        if (stranger) {
            say(L"zentha-update-session: end: no session holds for %ls; the session's pipe %ls is not a holder's "
                L"(%ls) and was told nothing",
                plain(folder), record.pipe, whose);
        } else {
            say(L"zentha-update-session: end: no session holds for %ls", plain(folder));
        }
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
       ended by itself left goes as well, and the record with it */
    const BOOL answered_by_holder = code == DONE || code == END_FAILED;
    if ((code != TOOL_FAILED && !(code == NO_SESSION && error == ERROR_SUCCESS && !stranger)) || !recorded) {
        /* a folder that stays open is a begin's that runs: its record stays with it */
        if (!recorded || remove_holder_folder(&record, GetTickCount64() + (answered_by_holder ? COPY_GONE_WAIT_MS
                                                                                                : 2000)) !=
                             ERROR_SHARING_VIOLATION) {
            record_remove(hex, recorded ? &record : NULL);
        }
    }
    release(request);
    return code;
}
