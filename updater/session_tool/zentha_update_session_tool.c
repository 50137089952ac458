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

   a gui program, so that no console window opens when an installer runs it; what it says
   goes to the standard error handle it was given, when there is one. */
#include <windows.h>

#include <restartmanager.h>
#include <sddl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <tlhelp32.h>
#include <wchar.h>

#include "zentha_update_session.h"

enum {
    DONE = 0,
    TOOL_FAILED = 1,
    USAGE = 2,
    NO_INSTALLATION = 3,
    ALREADY_HELD = 4,
    LOCK_REFUSED = 5,
    HOST_IN_USE = 6,
    NO_SESSION = 7,
    END_FAILED = 8
};

#define HOST_NAME L"zenthaHost.exe"
#define TOOL_NAME L"zentha-update-session.exe"
/* the command line of the holder, which begin starts; nobody else has a use for it */
#define HOLD_COMMAND L"--hold"
#define END_REQUEST L"end "
#define OBJECT_PREFIX L"zentha-update-session-"
#define PIPE_PREFIX L"\\\\.\\pipe\\" OBJECT_PREFIX
/* administrators and SYSTEM alone, nothing inherited: only they may end a session */
#define ADMINISTRATORS_ONLY L"D:P(A;;GA;;;BA)(A;;GA;;;SY)"
/* the same for the holder's folder, handed on to the copy in it */
#define ADMINISTRATORS_ONLY_FOLDER L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"

#define DEFAULT_BOUND_S 600
#define MAX_BOUND_S 3600
#define DEFAULT_WAIT_S 30
#define MAX_WAIT_S 600
/* the kit's own bounds: how long begin asks for the lock (refused past it: another
   updater's session, or someone else's lock), and how long end asks again while the file
   is held open, after a grace of a second */
#define LOCK_WAIT_MS 5000
#define END_WAIT_MS 5000
/* what begin grants the holder on top of those, and end the holder's answer */
#define HOLDER_MARGIN_MS 15000
#define ANSWER_WAIT_MS (END_WAIT_MS + 10000)
#define REQUEST_WAIT_MS 2000
#define PIPE_BUSY_WAIT_MS 5000
#define COPY_GONE_WAIT_MS 10000
#define RETRY_MS 20
#define LONGEST_PATH 32768

/* the answer the holder gives to an end: end's exit code, and the kit's error */
typedef struct {
    DWORD code;
    DWORD error;
} answer;

/* ------------------------------------------------------------------ saying things */

/* a line on the standard error, in utf-8; writes to a handle that is not there fail
   quietly, as they should: a gui program is often given none */
static void say(const wchar_t *format, ...)
{
    wchar_t line[4096];
    va_list arguments; /* NOLINT(cppcoreguidelines-init-variables): va_start is its start */
    va_start(arguments, format);
    /* cut short rather than overrun: room is kept for the line's end */
    int length = _vsnwprintf_s(line, sizeof line / sizeof line[0] - 2, _TRUNCATE, format, arguments);
    va_end(arguments);
    if (length < 0) {
        length = (int)wcslen(line);
    }
    line[length] = L'\r';
    line[length + 1] = L'\n';
    char bytes[3 * 4096];
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, length + 2, bytes, sizeof bytes, NULL, NULL);
    DWORD written = 0;
    const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    if (size > 0 && error_output != NULL && error_output != INVALID_HANDLE_VALUE) {
        WriteFile(error_output, bytes, (DWORD)size, &written, NULL);
    }
}

/* a path as a user writes it: a drive's path without the \\?\ form that the file
   functions are given */
static const wchar_t *plain(const wchar_t *path)
{
    return wcsncmp(path, L"\\\\?\\", 4) == 0 && path[4] != L'\0' && path[5] == L':' ? path + 4 : path;
}

/* ------------------------------------------------------------------ names */

static void *allocate(size_t bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

static void release(void *block)
{
    if (block != NULL) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

/* a new string of a, b and c, which may be empty; NULL when out of memory */
static wchar_t *joined(const wchar_t *a, const wchar_t *b, const wchar_t *c)
{
    wchar_t *text = allocate((wcslen(a) + wcslen(b) + wcslen(c) + 1) * sizeof *text);
    if (text != NULL) {
        wcscat(wcscat(wcscat(text, a), b), c);
    }
    return text;
}

/* the folder as the file system names it, in the \\?\ form and without a trailing
   separator (but for a drive's root): one folder has one name however it is written
   (relative, in another case, with short names, through a link), and so one session.
   ERROR_PATH_NOT_FOUND for what is not there, ERROR_DIRECTORY for a file */
static DWORD installation_folder(const wchar_t *given, wchar_t **folder)
{
    *folder = NULL;
    wchar_t *full = allocate(LONGEST_PATH * sizeof *full);
    if (full == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD error = ERROR_SUCCESS;
    const DWORD length = GetFullPathNameW(given, LONGEST_PATH, full, NULL);
    wchar_t *long_form = NULL;
    if (length == 0 || length >= LONGEST_PATH) {
        error = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    } else if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
        long_form = joined(full, L"", L"");
    } else if (wcsncmp(full, L"\\\\", 2) == 0) {
        long_form = joined(L"\\\\?\\UNC\\", full + 2, L"");
    } else {
        long_form = joined(L"\\\\?\\", full, L"");
    }
    release(full);
    if (error == ERROR_SUCCESS && long_form == NULL) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    /* a folder opens only with backup semantics; no access is asked of it but its
       attributes, and it is shared with everyone */
    HANDLE handle = CreateFileW(long_form, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    release(long_form);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_SUCCESS ? ERROR_PATH_NOT_FOUND : error;
    }
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t *name = NULL;
    if (!GetFileInformationByHandle(handle, &info)) {
        error = GetLastError();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ERROR_DIRECTORY;
    } else {
        const DWORD needed = GetFinalPathNameByHandleW(handle, NULL, 0,
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        name = needed == 0 ? NULL : allocate(((size_t)needed + 1) * sizeof *name);
        const DWORD got = name == NULL ? 0 : GetFinalPathNameByHandleW(handle, name, needed + 1,
                                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (got == 0 || got > needed) {
            error = needed == 0 || got == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
            error = error == ERROR_SUCCESS ? ERROR_NOT_ENOUGH_MEMORY : error;
            release(name);
            name = NULL;
        } else if (got > 7 && name[got - 1] == L'\\') {
            name[got - 1] = L'\0';
        }
    }
    CloseHandle(handle);
    if (error == ERROR_SUCCESS && name == NULL) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    *folder = error == ERROR_SUCCESS ? name : NULL;
    return error;
}

/* the folder's objects are named by a hash of its name, folded to one case as the file
   system folds it; the holder compares the whole name again when asked to end */
static DWORD folder_hash_name(const wchar_t *folder, wchar_t hex[17])
{
    const int length = (int)wcslen(folder);
    wchar_t *folded = allocate(((size_t)length + 1) * sizeof *folded);
    if (folded == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, folder, length, folded, length,
                      NULL, NULL, 0) != length) {
        const DWORD error = GetLastError();
        release(folded);
        return error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error;
    }
    /* fnv-1a over the utf-16 units */
    ULONGLONG hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < length; ++i) {
        hash = (hash ^ folded[i]) * 0x100000001b3ULL;
    }
    release(folded);
    for (int digit = 15; digit >= 0; --digit, hash >>= 4) {
        hex[digit] = L"0123456789abcdef"[hash & 0xF];
    }
    hex[16] = L'\0';
    return ERROR_SUCCESS;
}

/* the holder runs from a copy of the tool, in a folder of its own that only
   administrators and SYSTEM may write.  an installer runs the tool from a file of its own
   that it deletes afterwards: msiexec from the Binary table, through a temporary file
   that it removes once the step has returned; an nsis installer from its plug-ins folder,
   which goes at its end.  a holder that ran from that file would keep it, so the file
   would stay behind (a running program's file cannot be deleted); and such files are in
   folders that the installer's user may write, where nothing should run with
   administrators' rights.  the copy's folder is named by the installation's hash, in the
   windows folder's Temp, where users may add files and folders but not rename or delete
   those of others: once made by us it stays ours.  end deletes it once the holder is
   gone; the copy of a holder that ended by itself stays until the next begin or end for
   the folder, which deletes it first */
static wchar_t *holder_folder(const wchar_t hex[17])
{
    wchar_t windows[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return NULL;
    }
    if (windows[length - 1] != L'\\') {
        wcscat(windows, L"\\");
    }
    return joined(windows, L"Temp\\" OBJECT_PREFIX, hex);
}

static BOOL before(ULONGLONG deadline)
{
    return GetTickCount64() < deadline;
}

/* deletes the copy and its folder, asking again until the deadline while the holder that
   runs from it is ending.  a folder that is a link is someone else's, and is left alone:
   a delete through it would reach whatever it points at */
static DWORD remove_holder_folder(const wchar_t *folder, ULONGLONG deadline)
{
    const DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ERROR_DIRECTORY;
    }
    wchar_t *copy = joined(folder, L"\\" TOOL_NAME, L"");
    if (copy == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        error = DeleteFileW(copy) ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            error = ERROR_SUCCESS;
        }
        if (error == ERROR_SUCCESS) {
            error = RemoveDirectoryW(folder) ? ERROR_SUCCESS : GetLastError();
        }
        if (error == ERROR_SUCCESS || !before(deadline)) {
            break;
        }
        Sleep(RETRY_MS);
    }
    release(copy);
    return error;
}

/* ------------------------------------------------------------------ the holder */

/* a wait for an overlapped call, for at most ms; the call is cancelled when it takes
   longer.  ERROR_SUCCESS, the call's error, or ERROR_TIMEOUT */
static DWORD finish_io(HANDLE file, OVERLAPPED *io, BOOL started, DWORD ms, DWORD *bytes)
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

/* the names and ids of the processes that the restart manager says hold the file, into
   text.  rstrtmgr.dll is loaded from system32 only: the tool may run from a folder that
   others can write to, and a dll of that name planted beside it would be loaded in the
   system's place by a static import */
static void holders_of(const wchar_t *file, wchar_t *text, size_t size)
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

/* an instance of the pipe that end asks through.  the first is made before the session
   begins, and is the test of whether a session of ours holds for the folder: it fails
   while the pipe is there.  two instances at most, so that one listens while the other
   answers: between one client and the next, a pipe without a listening instance would be
   taken for no pipe at all (wine says it is not found).  nobody else may add an
   instance, and no client from another machine may connect */
static HANDLE make_pipe(const wchar_t *name, BOOL first, DWORD *error)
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

/* serves end requests until one comes, the installer ends or the bound passes; the
   session has ended when it returns, and the instances are closed */
static void serve(const wchar_t *pipe_name, HANDLE pipe, zentha_update_session *session, const wchar_t *folder,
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

/* the holder: begins the session, says how it went (the ready event, or its exit code and
   a line), and holds until end asks, the installer ends or the bound passes */
static int hold(const wchar_t *folder, DWORD bound_s, DWORD wait_s, HANDLE installer, HANDLE ready)
{
    wchar_t hex[17];
    DWORD error = folder_hash_name(folder, hex);
    wchar_t *pipe_name = error == ERROR_SUCCESS ? joined(PIPE_PREFIX, hex, L"") : NULL;
    wchar_t *host = joined(folder, L"\\" HOST_NAME, L"");
    if (pipe_name == NULL || host == NULL) {
        say(L"zentha-update-session: begin: the holder cannot start (error %lu)",
            error == ERROR_SUCCESS ? (DWORD)ERROR_NOT_ENOUGH_MEMORY : error);
        return TOOL_FAILED;
    }
    HANDLE pipe = make_pipe(pipe_name, TRUE, &error);
    if (pipe == INVALID_HANDLE_VALUE) {
        /* windows refuses a first instance of a pipe that is there with access denied,
           wine with pipe busy */
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
            say(L"zentha-update-session: begin: a session holds for %ls already: nothing was changed", plain(folder));
            return ALREADY_HELD;
        }
        say(L"zentha-update-session: begin: the session's pipe cannot be made (error %lu): nothing was changed",
            error);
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
    release(pipe_name);
    return DONE;
}

/* ------------------------------------------------------------------ begin */

/* the process that ran this one, opened for waiting on, with its handle inheritable: the
   installer, whose end ends the session.  NULL when it is gone, or its id is another
   process's by now (one started after this one) */
static HANDLE open_installer(DWORD *error)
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
static DWORD start_holder(const wchar_t *copy, const wchar_t *copy_folder, const wchar_t *folder, DWORD bound_s,
                          DWORD wait_s, HANDLE installer, HANDLE ready, HANDLE *holder)
{
    *holder = NULL;
    HANDLE error_output = NULL;
    const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
    if (own_error != NULL && own_error != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), own_error, GetCurrentProcess(), &error_output, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        error_output = NULL;
    }
    HANDLE inherited[3] = {installer, ready, error_output};
    const DWORD inherited_count = error_output != NULL ? 3 : 2;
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
        wchar_t bound[24], wait[24], installer_text[24], ready_text[24];
        _snwprintf_s(bound, 24, _TRUNCATE, L"%lu", bound_s);
        _snwprintf_s(wait, 24, _TRUNCATE, L"%lu", wait_s);
        handle_text(installer, installer_text);
        handle_text(ready, ready_text);
        const size_t size = (size_t)3 * LONGEST_PATH;
        append_argument(line, size, copy);
        wcscat(line, L" " HOLD_COMMAND);
        append_argument(line, size, folder);
        wcscat(line, L" ");
        wcscat(line, bound);
        wcscat(line, L" ");
        wcscat(line, wait);
        wcscat(line, L" ");
        wcscat(line, installer_text);
        wcscat(line, L" ");
        wcscat(line, ready_text);
        STARTUPINFOEXW startup = {0};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdError = error_output;
        startup.lpAttributeList = list;
        PROCESS_INFORMATION process;
        /* it works in its own folder: a folder it worked in could not be removed while it
           runs, the installation's or the installer's own among them */
        if (CreateProcessW(copy, line, NULL, NULL, TRUE, EXTENDED_STARTUPINFO_PRESENT, NULL, copy_folder,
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
    if (error_output != NULL) {
        CloseHandle(error_output);
    }
    return error;
}

/* is a pipe of that name there: one instance free, or busy with a client */
static BOOL pipe_is_there(const wchar_t *pipe_name)
{
    return WaitNamedPipeW(pipe_name, 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

/* the copy of this program in a new folder of administrators' own: the folder left by a
   holder that ended by itself goes first */
static DWORD make_copy(const wchar_t *copy_folder, const wchar_t *copy)
{
    DWORD error = remove_holder_folder(copy_folder, GetTickCount64() + 2000);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ADMINISTRATORS_ONLY_FOLDER, SDDL_REVISION_1,
                                                              &descriptor, NULL)) {
        return GetLastError();
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    /* made now or not at all: a folder of that name that someone made in between is not
       ours to run from */
    const BOOL made = CreateDirectoryW(copy_folder, &attributes);
    error = made ? ERROR_SUCCESS : GetLastError();
    LocalFree(descriptor);
    if (!made) {
        return error;
    }
    wchar_t *self = allocate(LONGEST_PATH * sizeof *self);
    if (self == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD length = GetModuleFileNameW(NULL, self, LONGEST_PATH);
    if (length == 0 || length >= LONGEST_PATH) {
        error = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    } else if (!CopyFileW(self, copy, TRUE)) {
        error = GetLastError();
    }
    release(self);
    if (error != ERROR_SUCCESS) {
        remove_holder_folder(copy_folder, GetTickCount64());
    }
    return error;
}

static int begin(const wchar_t *folder, const wchar_t *hex, DWORD bound_s, DWORD wait_s)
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

/* ------------------------------------------------------------------ end */

/* the holder's pipe, opened as a client: the holder may identify us but not act as us;
   asked again for a moment while another client is being answered */
static HANDLE open_holder(const wchar_t *pipe_name, DWORD *error)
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

static int end(const wchar_t *folder, const wchar_t *hex)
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

/* ------------------------------------------------------------------ the command line */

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
    if (argc == 7 && wcscmp(argv[1], HOLD_COMMAND) == 0) {
        DWORD bound_s = 0, wait_s = 0;
        HANDLE installer = NULL, ready = NULL;
        if (!number(argv[3], MAX_BOUND_S, &bound_s) || !number(argv[4], MAX_WAIT_S, &wait_s) ||
            !handle_number(argv[5], &installer) || !handle_number(argv[6], &ready)) {
            return USAGE;
        }
        return hold(argv[2], bound_s, wait_s, installer, ready);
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
