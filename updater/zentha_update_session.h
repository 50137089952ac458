/* an update session for an installation of zenthaHost: the side of the update-session
   lock that an updater compiles in.

   while a session holds, every tray agent of the installation folder ends within a tick
   and none starts; the session makes the lock file, locks it, and only then lets the
   agents' looks read it, and at its end closes it again, lets go and deletes it.  the
   updater runs with administrators' rights (the file is closed to everyone else outside
   its session).  docs/updater.md says why each step comes where it does.

   every function returns ERROR_SUCCESS or a win32 error code, as the registry functions
   do.  plain c, kernel32 and advapi32 only.  the functions are cdecl, the c default, in
   the static library and in zentha_update_session.dll alike: a 32-bit caller declares
   them cdecl (on x64 there is one convention). */
#ifndef ZENTHA_UPDATE_SESSION_H
#define ZENTHA_UPDATE_SESSION_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zentha_update_session zentha_update_session;

/* the lock file's access outside a session: full access for administrators and SYSTEM
   and none for anyone else, protected, so that nothing of the folder's is inherited */
#define ZENTHA_UPDATE_CLOSED_ACCESS L"D:P(A;;FA;;;BA)(A;;FA;;;SY)"
/* the name of replace's copy beside the old file: the file's name, this suffix and the
   updater's process id in eight hex digits */
#define ZENTHA_UPDATE_COPY_SUFFIX L".update-"
#define ZENTHA_UPDATE_COPY_DIGITS 8

/* begins a session for the installation folder install_dir (with or without its trailing
   separator), asking for the lock for at most wait_ms.  on success *session holds it and
   every agent of the folder ends at its next look.  ERROR_LOCK_VIOLATION when the lock
   stays refused (another updater's session, or a lock of someone else); a lock file's
   name that no waiting frees (a folder's, a read-only file's) is refused at once.  on any
   failure *session is NULL and nothing is left changed. */
DWORD zentha_update_session_begin(const wchar_t *install_dir, DWORD wait_ms,
                                  zentha_update_session **session);

/* puts a copy of new_file in the place of the folder's file name (a plain file name),
   asking again for at most wait_ms while the old file is in use: an agent that is ending
   still runs from it for a moment.  on failure the old file is in place as it was and
   new_file is untouched.  copies of name that earlier updaters left, ended before they
   could finish, are removed first. */
DWORD zentha_update_session_replace(zentha_update_session *session, const wchar_t *name,
                                    const wchar_t *new_file, DWORD wait_ms);

/* for an installer that replaces the folder's files itself: waits for at most wait_ms
   until the folder's file name (a plain file name) is no longer in use, no process running
   from it and no handle keeping it from being written and replaced.  ERROR_SUCCESS then,
   or at once when there is no such file; else the in-use error (ERROR_ACCESS_DENIED or
   ERROR_SHARING_VIOLATION).  copies of name that earlier updaters left are removed first. */
DWORD zentha_update_session_wait_unused(zentha_update_session *session, const wchar_t *name,
                                        DWORD wait_ms);

/* ends the session and frees it, whatever it returns: the file is closed to all but
   administrators and SYSTEM, the lock let go and the file deleted, asking again for at
   most wait_ms while someone holds it open.  ERROR_SUCCESS only when the file is gone;
   otherwise what stood in the way of the last delete (ERROR_DELETE_PENDING: marked, and
   going once the last handle that keeps it closes), and the file stays, closed, until the
   next session. */
DWORD zentha_update_session_end(zentha_update_session *session, DWORD wait_ms);

#ifdef __cplusplus
}
#endif

#endif
