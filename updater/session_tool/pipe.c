/* zentha-update-session: the holder's pipe: its instances, the holder's answers, and end's
   side of it */
#include "session_tool.h"

#include <sddl.h>

/* a wait for an overlapped call, for at most ms; the call is cancelled when it takes
   longer.  ERROR_SUCCESS, the call's error, or ERROR_TIMEOUT */
DWORD finish_io(HANDLE file, OVERLAPPED *io, BOOL started, DWORD ms, DWORD *bytes)
{
    *bytes = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return GetLastError();
    }
    if (WaitForSingleObject(io->hEvent, ms) != WAIT_OBJECT_0) {
        CancelIoEx(file, io);
        /* the call is over only once its cancellation is: until then it may still write
           into what it was given */
        GetOverlappedResult(file, io, bytes, TRUE);
        return ERROR_TIMEOUT;
    }
    return GetOverlappedResult(file, io, bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
}

/* an instance of the pipe that end asks through.  the first is made before the session
   begins, and is the test of whether a session of ours holds for the folder: it fails
   while the pipe is there.  two instances at most, so that one listens while the other
   answers: between one client and the next, a pipe without a listening instance would be
   taken for no pipe at all (wine says it is not found).  nobody else may add an
   instance, and no client from another machine may connect */
HANDLE make_pipe(const wchar_t *name, BOOL first, DWORD *error)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ADMINISTRATORS_ONLY, SDDL_REVISION_1, &descriptor,
                                                              NULL)) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                             (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   2, sizeof(answer), 4096, 0, &attributes);
    *error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    LocalFree(descriptor);
    return pipe;
}

/* the holder's answer to one client: an end request for its folder ends the session.
   TRUE once the session has ended */
static BOOL answer_client(HANDLE pipe, HANDLE event, zentha_update_session **session, const wchar_t *folder)
{
    const DWORD request_size = (DWORD)((wcslen(END_REQUEST) + LONGEST_PATH + 1) * sizeof(wchar_t));
    wchar_t *request = allocate(request_size);
    if (request == NULL) {
        return FALSE;
    }
    OVERLAPPED io = {0};
    io.hEvent = event;
    DWORD got = 0;
    BOOL ended = FALSE;
    const BOOL read = ReadFile(pipe, request, request_size - sizeof(wchar_t), NULL, &io);
    if (finish_io(pipe, &io, read, REQUEST_WAIT_MS, &got) == ERROR_SUCCESS) {
        request[got / sizeof(wchar_t)] = L'\0';
        const size_t verb = wcslen(END_REQUEST);
        answer reply = {NO_SESSION, ERROR_SUCCESS};
        /* another folder's name that hashes as ours: not our session */
        if (wcsncmp(request, END_REQUEST, verb) == 0 &&
            CompareStringOrdinal(request + verb, -1, folder, -1, TRUE) == CSTR_EQUAL) {
            reply.error = zentha_update_session_end(*session, END_WAIT_MS);
            *session = NULL;
            reply.code = reply.error == ERROR_SUCCESS ? DONE : END_FAILED;
            ended = TRUE;
        }
        DWORD wrote = 0;
        OVERLAPPED write_io = {0};
        write_io.hEvent = event;
        const BOOL written = WriteFile(pipe, &reply, sizeof reply, NULL, &write_io);
        if (finish_io(pipe, &write_io, written, REQUEST_WAIT_MS, &wrote) == ERROR_SUCCESS) {
            /* the answer is read only while the pipe stands: it stands until the client
               has closed its end, which a read then reports */
            OVERLAPPED closed_io = {0};
            closed_io.hEvent = event;
            const BOOL more = ReadFile(pipe, request, request_size - sizeof(wchar_t), NULL, &closed_io);
            finish_io(pipe, &closed_io, more, REQUEST_WAIT_MS, &got);
        }
    }
    release(request);
    return ended;
}

/* serves end requests until one comes, the installer ends or the bound passes; the
   session has ended when it returns, and the instances are closed */
void serve(const wchar_t *pipe_name, HANDLE pipe, zentha_update_session *session, const wchar_t *folder,
           HANDLE installer, ULONGLONG bound_ends)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    while (session != NULL) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < bound_ends ? (DWORD)(bound_ends - now) : 0;
        OVERLAPPED io = {0};
        io.hEvent = event;
        BOOL connected = event != NULL && ResetEvent(event) && ConnectNamedPipe(pipe, &io);
        DWORD error = connected ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            /* a client came before the call */
            connected = TRUE;
        } else if (error == ERROR_NO_DATA) {
            /* one came and went before the call: nobody to answer */
            DisconnectNamedPipe(pipe);
            continue;
        } else if (error == ERROR_IO_PENDING) {
            const HANDLE waited[2] = {event, installer};
            const DWORD woke = WaitForMultipleObjects(2, waited, FALSE, left);
            DWORD bytes = 0;
            if (woke != WAIT_OBJECT_0) {
                /* the installer has ended, or the bound has passed */
                CancelIoEx(pipe, &io);
                GetOverlappedResult(pipe, &io, &bytes, TRUE);
                break;
            }
            connected = GetOverlappedResult(pipe, &io, &bytes, FALSE);
        } else {
            /* no end can reach the session now: it holds on, for the installer, until
               the installer ends or the bound passes */
            WaitForSingleObject(installer, left);
            break;
        }
        /* the next client finds an instance that listens, while this one is answered */
        HANDLE next = make_pipe(pipe_name, FALSE, &error);
        if (connected && answer_client(pipe, event, &session, folder)) {
            if (next != INVALID_HANDLE_VALUE) {
                CloseHandle(next);
            }
            break;
        }
        if (next != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
            pipe = next;
        } else {
            DisconnectNamedPipe(pipe);
        }
    }
    if (session != NULL) {
        zentha_update_session_end(session, END_WAIT_MS);
    }
    /* the pipe goes only now: until the session has ended, a begin for the folder is told
       that one holds */
    CloseHandle(pipe);
    if (event != NULL) {
        CloseHandle(event);
    }
}

/* the holder's pipe, opened as a client: the holder may identify us but not act as us;
   asked again for a moment while another client is being answered */
HANDLE open_holder(const wchar_t *pipe_name, DWORD *error)
{
    const ULONGLONG deadline = GetTickCount64() + PIPE_BUSY_WAIT_MS;
    for (;;) {
        HANDLE pipe = CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
        *error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (*error != ERROR_PIPE_BUSY || !before(deadline)) {
            return pipe;
        }
        WaitNamedPipeW(pipe_name, 100);
    }
}

/* does a holder of ours serve the pipe: it opens, and its server is a holder.  a user's
   pipe of the name is no session of ours */
BOOL holder_answers(const wchar_t *pipe_name)
{
    DWORD error = ERROR_SUCCESS;
    wchar_t whose[256];
    HANDLE pipe = open_holder(pipe_name, &error);
    if (pipe == INVALID_HANDLE_VALUE) {
        /* busy past the wait: a holder that answers another end */
        return error == ERROR_PIPE_BUSY;
    }
    error = pipe_is_holders(pipe, whose, sizeof whose / sizeof whose[0]);
    CloseHandle(pipe);
    return error == ERROR_SUCCESS;
}
