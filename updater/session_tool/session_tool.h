/* the session tool's parts: its exit codes, fixed names and bounds, and what each part
   gives the others */
#ifndef ZENTHA_SESSION_TOOL_H
#define ZENTHA_SESSION_TOOL_H

#include <windows.h>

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

/* support.c */
void say(const wchar_t *format, ...);
const wchar_t *plain(const wchar_t *path);
void *allocate(size_t bytes);
void release(void *block);
wchar_t *joined(const wchar_t *a, const wchar_t *b, const wchar_t *c);
BOOL before(ULONGLONG deadline);

/* installation.c */
DWORD installation_folder(const wchar_t *given, wchar_t **folder);
DWORD folder_hash_name(const wchar_t *folder, wchar_t hex[17]);

/* holder_folder.c */
wchar_t *holder_folder(const wchar_t hex[17]);
DWORD remove_holder_folder(const wchar_t *folder, ULONGLONG deadline);
DWORD make_copy(const wchar_t *copy_folder, const wchar_t *copy);

/* restart_manager.c */
void holders_of(const wchar_t *file, wchar_t *text, size_t size);

/* pipe.c */
DWORD finish_io(HANDLE file, OVERLAPPED *io, BOOL started, DWORD ms, DWORD *bytes);
HANDLE make_pipe(const wchar_t *name, BOOL first, DWORD *error);
void serve(const wchar_t *pipe_name, HANDLE pipe, zentha_update_session *session, const wchar_t *folder,
           HANDLE installer, ULONGLONG bound_ends);
BOOL pipe_is_there(const wchar_t *pipe_name);
HANDLE open_holder(const wchar_t *pipe_name, DWORD *error);

/* holder.c */
int hold(const wchar_t *folder, DWORD bound_s, DWORD wait_s, HANDLE installer, HANDLE ready);
HANDLE open_installer(DWORD *error);
DWORD start_holder(const wchar_t *copy, const wchar_t *copy_folder, const wchar_t *folder, DWORD bound_s,
                   DWORD wait_s, HANDLE installer, HANDLE ready, HANDLE *holder);

/* begin.c */
int begin(const wchar_t *folder, const wchar_t *hex, DWORD bound_s, DWORD wait_s);

/* end.c */
int end(const wchar_t *folder, const wchar_t *hex);

#endif
