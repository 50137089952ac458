/* the session tool's parts: its exit codes, fixed names and bounds, and what each part
   gives the others */
#ifndef ZENTHA_SESSION_TOOL_H
#define ZENTHA_SESSION_TOOL_H

#include <windows.h>

#include <accctrl.h>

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
    END_FAILED = 8,
    NOT_ADMINISTRATORS_FOLDER = 9
};

#define HOST_NAME L"zenthaHost.exe"
#define TOOL_NAME L"zentha-update-session.exe"
/* the command line of the holder, which begin starts; nobody else has a use for it */
#define HOLD_COMMAND L"--hold"
#define END_REQUEST L"end "
#define OBJECT_PREFIX L"zentha-update-session-"
#define PIPE_PREFIX L"\\\\.\\pipe\\" OBJECT_PREFIX
/* administrators and SYSTEM alone, nothing inherited: only they may end a session or add
   an instance of its pipe.  the owner is set, so that a client can tell the holder's pipe
   from one that a user made: a user cannot make an object that administrators own */
#define ADMINISTRATORS_ONLY L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)"
/* the same for the holder's folder, handed on to the copy in it */
#define ADMINISTRATORS_ONLY_FOLDER L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
/* the record of a session: a volatile key of the machine's, which only administrators and
   SYSTEM may write (and read), one per installation */
#define RECORD_KEY_PREFIX L"SOFTWARE\\" OBJECT_PREFIX
#define RECORD_ACCESS L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)"
#define RECORD_VALUE L"session"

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

/* where a session's holder is to be found: its folder (its name, and the volume and file
   index it had when made, so that another folder put in its place is not taken for it)
   and its pipe's name.  both names have random digits: nobody can make them first */
typedef struct {
    wchar_t folder[MAX_PATH + 1];
    wchar_t pipe[96];
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
} session_record;

/* support.c */
void say(const wchar_t *format, ...);
const wchar_t *plain(const wchar_t *path);
void *allocate(size_t bytes);
void release(void *block);
wchar_t *joined(const wchar_t *a, const wchar_t *b, const wchar_t *c);
BOOL before(ULONGLONG deadline);
BOOL random_hex(wchar_t *text, size_t digits);

/* trust.c */
BOOL administrators_sid(PSID sid, BOOL or_self);
void account_name(PSID sid, wchar_t *text, size_t size);
DWORD owned_by_administrators(HANDLE object, SE_OBJECT_TYPE type, BOOL or_self, wchar_t *whose, size_t size);
DWORD pipe_is_holders(HANDLE pipe, wchar_t *whose, size_t size);

/* installation_rights.c */
DWORD installation_rights(const wchar_t *folder, wchar_t *why, size_t size);

/* record.c */
DWORD record_open(const wchar_t hex[17], BOOL create, HKEY *key);
BOOL record_read(HKEY key, session_record *record);
DWORD record_write(HKEY key, const session_record *record);
void record_remove(const wchar_t hex[17], const session_record *ours);
DWORD record_claim(const wchar_t *folder, const wchar_t *pipe_name, HANDLE own_folder);

/* installation.c */
DWORD installation_folder(const wchar_t *given, wchar_t **folder);
DWORD folder_hash_name(const wchar_t *folder, wchar_t hex[17]);

/* holder_folder.c */
DWORD make_holder_folder(session_record *record, HANDLE *folder);
DWORD remove_holder_folder(const session_record *record, ULONGLONG deadline);

/* image_copy.c */
DWORD copy_image(HANDLE folder);

/* restart_manager.c */
void holders_of(const wchar_t *file, wchar_t *text, size_t size);

/* pipe.c */
DWORD finish_io(HANDLE file, OVERLAPPED *io, BOOL started, DWORD ms, DWORD *bytes);
HANDLE make_pipe(const wchar_t *name, BOOL first, DWORD *error);
void serve(const wchar_t *pipe_name, HANDLE pipe, zentha_update_session *session, const wchar_t *folder,
           HANDLE installer, ULONGLONG bound_ends);
HANDLE open_holder(const wchar_t *pipe_name, DWORD *error);
BOOL holder_answers(const wchar_t *pipe_name);

/* holder.c */
int hold(const wchar_t *folder, const wchar_t *pipe_name, DWORD bound_s, DWORD wait_s, HANDLE installer,
         HANDLE ready, HANDLE own_folder);
HANDLE open_installer(DWORD *error);
DWORD start_holder(const session_record *record, HANDLE copy_folder, const wchar_t *folder, DWORD bound_s,
                   DWORD wait_s, HANDLE installer, HANDLE ready, HANDLE *holder);

/* begin.c */
int begin(const wchar_t *folder, const wchar_t *hex, DWORD bound_s, DWORD wait_s);

/* end.c */
int end(const wchar_t *folder, const wchar_t *hex);

#endif
