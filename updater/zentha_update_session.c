/* the updater's side of the update-session lock.  the agents' look, which this side
   answers (zentha_update_lock.h): open the lock file for reading, sharing reading and
   writing but not delete; ask for a shared lock on byte 0 without waiting; close.  a look
   refused by an exclusive lock there ends its agent.

   the order of every step below is what keeps a lock of anyone but the updater from ever
   reaching a look; updater/update_session.pml checks it against every interleaving, and
   the steps of a session's end carry the names the model gives them. */
#include "zentha_update_session.h"
#include "zentha_update_lock.h"

#include <aclapi.h>
#include <sddl.h>

/* the updater's handle must let every look open beside it, and a look must refuse the
   delete handle of a session's end */
#define LOCK_HANDLE_ACCESS (GENERIC_READ | GENERIC_WRITE)
#define LOCK_HANDLE_SHARING (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
_Static_assert((ZENTHA_UPDATE_LOOK_SHARING & (FILE_SHARE_READ | FILE_SHARE_WRITE)) ==
                   (FILE_SHARE_READ | FILE_SHARE_WRITE),
               "a look must share what the updater's handle reads and writes");
_Static_assert((ZENTHA_UPDATE_LOOK_SHARING & FILE_SHARE_DELETE) == 0,
               "a look that shares delete would not hold back a session's delete handle");

/* longer than any look takes: past it, a look that was open when the access closed has
   closed again.  only relied on when no delete handle can be had (see end_session) */
#define LOOK_GRACE_MS 1000
#define RETRY_MS 10
#define REPLACE_RETRY_MS 100
#define STAGE_SUFFIX ZENTHA_UPDATE_COPY_SUFFIX
#define STAGE_DIGITS ZENTHA_UPDATE_COPY_DIGITS

struct zentha_update_session {
    wchar_t *folder;    /* full path in the \\?\ form, ending in a separator */
    wchar_t *lock_path;
    HANDLE lock;        /* holds the exclusive lock on byte 0 */
    PSECURITY_DESCRIPTOR closed;
    DWORD volume;       /* the session's file, which a file of the next session's */
    DWORD index_high;   /* making may follow under the same name */
    DWORD index_low;
};

static void *allocate(size_t bytes)
{
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

static void release(void *block)
{
    if (block != NULL) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

/* kernel32's, not a loop of our own: a compiler may turn such a loop into a call of the c
   runtime's wcslen (clang 21 does), which the kit must not import */
static size_t length(const wchar_t *text)
{
    return (size_t)lstrlenW(text);
}

/* a new string of a, b and c, which may be empty; NULL when out of memory */
static wchar_t *joined(const wchar_t *a, const wchar_t *b, const wchar_t *c)
{
    const wchar_t *parts[3] = {a, b, c};
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        total += length(parts[i]);
    }
    wchar_t *text = allocate((total + 1) * sizeof *text);
    if (text == NULL) {
        return NULL;
    }
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        for (const wchar_t *p = parts[i]; *p != L'\0'; ++p) {
            text[at++] = *p;
        }
    }
    text[at] = L'\0';
    return text;
}

static BOOL starts_with(const wchar_t *text, const wchar_t *prefix)
{
    while (*prefix != L'\0') {
        if (*text++ != *prefix++) {
            return FALSE;
        }
    }
    return TRUE;
}

/* the folder, which must be one, as a full path that ends in a separator, in the \\?\
   form, which the file functions take at any length */
static DWORD full_folder(const wchar_t *install_dir, wchar_t **folder)
{
    *folder = NULL;
    const DWORD needed = GetFullPathNameW(install_dir, 0, NULL, NULL);
    if (needed == 0) {
        return GetLastError();
    }
    wchar_t *full = allocate(((size_t)needed + 1) * sizeof *full);
    if (full == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD got = GetFullPathNameW(install_dir, needed + 1, full, NULL);
    if (got == 0 || got > needed) {
        const DWORD error = got == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
        release(full);
        return error;
    }
    const wchar_t *separator = full[got - 1] == L'\\' ? L"" : L"\\";
    const wchar_t *prefix = L"";
    const wchar_t *rest = full;
    if (!starts_with(full, L"\\\\?\\") && !starts_with(full, L"\\\\.\\")) {
        if (starts_with(full, L"\\\\")) {
            prefix = L"\\\\?\\UNC\\";
            rest = full + 2;
        } else {
            prefix = L"\\\\?\\";
        }
    }
    wchar_t *bare = joined(prefix, rest, L"");
    release(full);
    if (bare == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    /* asked as given: with the separator, or without, which a file's name would not take */
    DWORD error = ERROR_SUCCESS;
    const DWORD attributes = GetFileAttributesW(bare);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_SUCCESS) {
            error = ERROR_PATH_NOT_FOUND;
        }
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ERROR_DIRECTORY;
    } else {
        *folder = joined(bare, separator, L"");
        error = *folder == NULL ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
    }
    release(bare);
    return error;
}

static BOOL is_plain_file_name(const wchar_t *name)
{
    if (name[0] == L'\0' || (name[0] == L'.' && (name[1] == L'\0' ||
                                                (name[1] == L'.' && name[2] == L'\0')))) {
        return FALSE;
    }
    for (const wchar_t *p = name; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':') {
            return FALSE;
        }
    }
    return TRUE;
}

static BOOL before(ULONGLONG deadline)
{
    return GetTickCount64() < deadline;
}

static void sleep_until(ULONGLONG deadline)
{
    const ULONGLONG now = GetTickCount64();
    if (now < deadline) {
        Sleep((DWORD)(deadline - now));
    }
}

static BOOL lock_byte_zero(HANDLE file)
{
    OVERLAPPED byte_zero = {0};
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &byte_zero);
}

static void unlock_byte_zero(HANDLE file)
{
    OVERLAPPED byte_zero = {0};
    UnlockFileEx(file, 0, 1, 0, &byte_zero);
}

/* the updater's handle shares delete, so that at the end a delete handle can be had beside
   it; it asks for no delete access, or no look could open the file */
static HANDLE open_lock_file(const zentha_update_session *s, BOOL *made)
{
    /* a file made now is closed from its first moment; one that is there keeps its access */
    SECURITY_ATTRIBUTES closed = {sizeof closed, s->closed, FALSE};
    HANDLE file = CreateFileW(s->lock_path, LOCK_HANDLE_ACCESS, LOCK_HANDLE_SHARING, &closed,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    *made = file != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
    return file;
}

static void close_lock_file(zentha_update_session *s)
{
    if (s->lock != INVALID_HANDLE_VALUE) {
        CloseHandle(s->lock);
        s->lock = INVALID_HANDLE_VALUE;
    }
}

/* a handle with delete access, sharing everything: windows grants it only while every
   open handle of the file shares delete, which no look does.  so while one is had, no look
   is open and none can open */
static HANDLE open_for_delete(const zentha_update_session *s)
{
    return CreateFileW(s->lock_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, OPEN_EXISTING, 0, NULL);
}

static BOOL marked_for_deletion(HANDLE file)
{
    FILE_STANDARD_INFO info;
    return GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
           info.DeletePending;
}

/* the file goes when its last handle closes; until then no open of it succeeds */
static BOOL mark_for_deletion(HANDLE delete_handle)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(delete_handle, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

/* an empty list, no longer protected: the file has what its folder hands on to its files
   again, which is how the agents' users may read it */
static DWORD give_access_back(const zentha_update_session *s)
{
    ACL empty;
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
        return GetLastError();
    }
    return SetNamedSecurityInfoW(s->lock_path, SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                 NULL, NULL, &empty, NULL);
}

/* stores the descriptor as it is, protected by its own flag.  only new opens are checked
   against it: handles opened before keep what they had */
static DWORD take_access_away(const zentha_update_session *s)
{
    return SetFileSecurityW(s->lock_path, DACL_SECURITY_INFORMATION, s->closed) ? ERROR_SUCCESS
                                                                                : GetLastError();
}

/* the session's own file is gone: the name with it, or the name is another file's by now,
   which the next session has made.  the open asks for no access, so no sharing stands in
   its way; a file marked for deletion refuses even this open, and is not gone yet */
static BOOL own_file_gone(const zentha_update_session *s)
{
    HANDLE file = CreateFileW(s->lock_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL other = GetFileInformationByHandle(file, &info) &&
                       (info.dwVolumeSerialNumber != s->volume ||
                        info.nFileIndexHigh != s->index_high || info.nFileIndexLow != s->index_low);
    CloseHandle(file);
    return other;
}

/* --- the end of a session, in the steps of the model -------------------------------- */

/* open_for_delete, for as long as the grace lasts.  afterwards: the delete handle had, and
   with it no look open and none able to open; or no handle, and the grace is over.  only a
   sharing violation is a look that may close: any other refusal waits the grace out */
static HANDLE wait_for_delete_handle(const zentha_update_session *s, ULONGLONG grace_ends,
                                     DWORD *error)
{
    for (;;) {
        HANDLE delete_handle = open_for_delete(s);
        if (delete_handle != INVALID_HANDLE_VALUE) {
            return delete_handle;
        }
        *error = GetLastError();
        if (*error != ERROR_SHARING_VIOLATION || !before(grace_ends)) {
            break;
        }
        Sleep(1);
    }
    sleep_until(grace_ends);
    return INVALID_HANDLE_VALUE;
}

/* the mark, under the lock, so that an updater that gets the lock next sees it and starts
   anew.  afterwards: the lock let go and the delete handle closed; true when marked */
static BOOL mark_under_lock(zentha_update_session *s, HANDLE delete_handle, DWORD *error)
{
    const BOOL marked = mark_for_deletion(delete_handle);
    *error = marked ? ERROR_DELETE_PENDING : GetLastError();
    unlock_byte_zero(s->lock);
    CloseHandle(delete_handle);
    return marked;
}

/* one round of delete_lock_file: the lock again; a file that another updater marked under
   its own lock is as good as ours; else a delete handle and the mark.  afterwards: the
   lock let go; true when the file is marked, by us or by another */
static BOOL delete_round(zentha_update_session *s, DWORD *error)
{
    if (!lock_byte_zero(s->lock)) {
        /* another updater's session, or a lock of someone who keeps the file */
        *error = GetLastError();
        return FALSE;
    }
    if (marked_for_deletion(s->lock)) {
        unlock_byte_zero(s->lock);
        *error = ERROR_DELETE_PENDING;
        return TRUE;
    }
    HANDLE delete_handle = open_for_delete(s);
    if (delete_handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        unlock_byte_zero(s->lock);
        return FALSE;
    }
    return mark_under_lock(s, delete_handle, error);
}

/* afterwards: ERROR_SUCCESS when the session's own file is gone by the deadline; a handle
   that shares delete keeps a marked file's name until it is closed */
static DWORD wait_for_own_file_gone(const zentha_update_session *s, ULONGLONG deadline)
{
    while (!own_file_gone(s)) {
        if (!before(deadline)) {
            return ERROR_DELETE_PENDING;
        }
        Sleep(RETRY_MS);
    }
    return ERROR_SUCCESS;
}

static void free_session(zentha_update_session *s)
{
    close_lock_file(s);
    if (s->closed != NULL) {
        LocalFree(s->closed);
    }
    release(s->lock_path);
    release(s->folder);
    release(s);
}

/* closed while the lock still holds: from then on no look can open the file.  the lock
   goes only once no look that opened before is open: proven by a delete handle, or, where
   someone keeps a handle that shares no delete, after a grace longer than any look.  the
   file is marked for deletion only under the lock, so never under the next updater's
   session.  ERROR_SUCCESS only once the session's own file is gone */
static DWORD end_session(zentha_update_session *s, DWORD wait_ms)
{
    const DWORD access_error = take_access_away(s);
    const ULONGLONG started = GetTickCount64();
    const ULONGLONG deadline = started + wait_ms;
    DWORD error = ERROR_SUCCESS;
    BOOL marked = FALSE;
    HANDLE delete_handle = wait_for_delete_handle(s, started + LOOK_GRACE_MS, &error);
    if (delete_handle != INVALID_HANDLE_VALUE) {
        marked = mark_under_lock(s, delete_handle, &error);
    } else {
        /* wait_out_grace: no look that opened before the access closed is open by now */
        unlock_byte_zero(s->lock);
    }
    /* delete_lock_file */
    while (!marked && before(deadline)) {
        Sleep(RETRY_MS);
        marked = delete_round(s, &error);
    }
    close_lock_file(s);
    if (marked) {
        error = wait_for_own_file_gone(s, deadline);
    }
    if (error != ERROR_SUCCESS && access_error != ERROR_SUCCESS) {
        /* the file stays, and the looks can still open it: that matters more */
        error = access_error;
    }
    free_session(s);
    return error;
}

/* --- the beginning of a session ------------------------------------------------------ */

/* a refusal to open the lock file that no waiting mends: its name is a folder's, or a
   read-only file's.  a file marked for deletion, which goes with an ending session's last
   handle, refuses with access denied too, and is asked again */
static BOOL refused_for_good(const zentha_update_session *s)
{
    const DWORD attributes = GetFileAttributesW(s->lock_path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
}

/* the session's file, locked: ERROR_SUCCESS with the lock had on a file that no ending
   session has marked for deletion */
static DWORD lock_own_file(zentha_update_session *s, ULONGLONG deadline)
{
    for (;;) {
        BOOL made = FALSE;
        s->lock = open_lock_file(s, &made);
        if (s->lock == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            /* an ending session's delete handle, or its file marked for deletion */
            if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) &&
                before(deadline) && !refused_for_good(s)) {
                Sleep(RETRY_MS);
                continue;
            }
            return error;
        }
        /* each look holds a shared lock on byte 0 for a moment: a refusal may be one of
           those moments, or another updater's session; ask again until the deadline */
        while (!lock_byte_zero(s->lock)) {
            const DWORD error = GetLastError();
            if (error != ERROR_LOCK_VIOLATION || !before(deadline)) {
                /* a file of our own making goes again, the one safe way; one that another
                   updater has locked by now is that updater's to delete */
                DWORD ignored = ERROR_SUCCESS;
                if (made) {
                    delete_round(s, &ignored);
                }
                close_lock_file(s);
                return error;
            }
            Sleep(RETRY_MS);
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!marked_for_deletion(s->lock) && GetFileInformationByHandle(s->lock, &info)) {
            s->volume = info.dwVolumeSerialNumber;
            s->index_high = info.nFileIndexHigh;
            s->index_low = info.nFileIndexLow;
            return ERROR_SUCCESS;
        }
        /* the session before ours marked the file before it let go: a new file is made
           once its last handle, ours among them, has closed */
        unlock_byte_zero(s->lock);
        close_lock_file(s);
        if (!before(deadline)) {
            return ERROR_LOCK_VIOLATION;
        }
        Sleep(RETRY_MS);
    }
}

DWORD zentha_update_session_begin(const wchar_t *install_dir, DWORD wait_ms,
                                  zentha_update_session **session)
{
    if (session == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    *session = NULL;
    if (install_dir == NULL || install_dir[0] == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    zentha_update_session *s = allocate(sizeof *s);
    if (s == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    s->folder = NULL;
    s->lock_path = NULL;
    s->lock = INVALID_HANDLE_VALUE;
    s->closed = NULL;
    s->volume = s->index_high = s->index_low = 0;
    DWORD error = full_folder(install_dir, &s->folder);
    if (s->folder != NULL) {
        s->lock_path = joined(s->folder, ZENTHA_UPDATE_LOCK_NAME, L"");
        if (s->lock_path == NULL) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (error == ERROR_SUCCESS &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(ZENTHA_UPDATE_CLOSED_ACCESS, SDDL_REVISION_1,
                                                              &s->closed, NULL)) {
        error = GetLastError();
    }
    if (error == ERROR_SUCCESS) {
        error = lock_own_file(s, GetTickCount64() + wait_ms);
    }
    /* only with byte 0 ours may the looks open the file: whatever lock they then meet
       there is ours.  given back before the lock, a lock held through a handle kept from
       an earlier session would reach them */
    if (error == ERROR_SUCCESS) {
        error = give_access_back(s);
        if (error != ERROR_SUCCESS) {
            /* locked, but the looks cannot see it: no session; ended as any session ends */
            end_session(s, wait_ms);
            return error;
        }
    }
    if (error != ERROR_SUCCESS) {
        free_session(s);
        return error;
    }
    *session = s;
    return ERROR_SUCCESS;
}

/* --- the folder's files, under the session ---------------------------------------------- */

/* whether found is name followed by the suffix of a replacement's copy */
static BOOL is_copy_of(const wchar_t *found, const wchar_t *name)
{
    const size_t name_length = length(name);
    const size_t suffix_length = length(STAGE_SUFFIX);
    if (length(found) != name_length + suffix_length + STAGE_DIGITS ||
        CompareStringOrdinal(found, (int)name_length, name, (int)name_length, TRUE) != CSTR_EQUAL ||
        CompareStringOrdinal(found + name_length, (int)suffix_length, STAGE_SUFFIX,
                             (int)suffix_length, TRUE) != CSTR_EQUAL) {
        return FALSE;
    }
    for (const wchar_t *digit = found + name_length + suffix_length; *digit != L'\0'; ++digit) {
        if (!((*digit >= L'0' && *digit <= L'9') || (*digit >= L'a' && *digit <= L'f') ||
              (*digit >= L'A' && *digit <= L'F'))) {
            return FALSE;
        }
    }
    return TRUE;
}

/* copies of name that a replacement left, whatever updater's: one that was ended before
   it could rename its copy or remove it.  only a session removes them, so that none is
   taken away under a replacement that runs */
static void remove_left_copies(const zentha_update_session *s, const wchar_t *name)
{
    wchar_t *pattern = joined(s->folder, name, STAGE_SUFFIX L"*");
    if (pattern == NULL) {
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL, 0);
    release(pattern);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            is_copy_of(found.cFileName, name)) {
            wchar_t *copy = joined(s->folder, found.cFileName, L"");
            if (copy != NULL) {
                DeleteFileW(copy);
                release(copy);
            }
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

/* the refusals of a file in use: windows refuses to replace an executable that runs
   (access denied) or a file that is open without sharing what the replacement needs
   (sharing violation); an ending agent runs from its executable until its process is gone */
static BOOL in_use(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

/* a handle that could write the file and delete it, sharing everything: windows refuses it
   while a process runs from the file or while a handle that does not share writing or
   delete has it open, which is what keeps an installer from replacing it */
static DWORD try_unused(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, FILE_WRITE_DATA | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    CloseHandle(file);
    return ERROR_SUCCESS;
}

DWORD zentha_update_session_wait_unused(zentha_update_session *session, const wchar_t *name,
                                        DWORD wait_ms)
{
    if (session == NULL || name == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!is_plain_file_name(name)) {
        return ERROR_INVALID_NAME;
    }
    wchar_t *target = joined(session->folder, name, L"");
    if (target == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    remove_left_copies(session, name);
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    DWORD error = try_unused(target);
    while (in_use(error) && before(deadline)) {
        Sleep(REPLACE_RETRY_MS);
        error = try_unused(target);
    }
    release(target);
    return error;
}

DWORD zentha_update_session_replace(zentha_update_session *session, const wchar_t *name,
                                    const wchar_t *new_file, DWORD wait_ms)
{
    if (session == NULL || name == NULL || new_file == NULL || new_file[0] == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    if (!is_plain_file_name(name)) {
        return ERROR_INVALID_NAME;
    }
    const DWORD attributes = GetFileAttributesW(new_file);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ERROR_DIRECTORY;
    }
    /* the new file is copied beside the old one first, so that the replacement itself is
       a rename in one folder: the old file is there whole or the new one is */
    wchar_t stage_name[] = STAGE_SUFFIX L"00000000";
    _Static_assert(sizeof stage_name / sizeof stage_name[0] ==
                       sizeof STAGE_SUFFIX / sizeof(wchar_t) + STAGE_DIGITS,
                   "a copy's name has as many digits as the sweep takes");
    DWORD pid = GetCurrentProcessId();
    for (size_t digit = length(stage_name); digit-- > length(STAGE_SUFFIX); pid >>= 4) {
        stage_name[digit] = L"0123456789abcdef"[pid & 0xF];
    }
    wchar_t *target = joined(session->folder, name, L"");
    wchar_t *staged = target == NULL ? NULL : joined(session->folder, name, stage_name);
    if (staged == NULL) {
        release(target);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD error = ERROR_SUCCESS;
    remove_left_copies(session, name);
    if (!CopyFileW(new_file, staged, TRUE)) {
        error = GetLastError();
    } else {
        const ULONGLONG deadline = GetTickCount64() + wait_ms;
        while (!MoveFileExW(staged, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = GetLastError();
            if (!in_use(error) || !before(deadline)) {
                break;
            }
            Sleep(REPLACE_RETRY_MS);
            error = ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS) {
            DeleteFileW(staged);
        }
    }
    release(staged);
    release(target);
    return error;
}

DWORD zentha_update_session_end(zentha_update_session *session, DWORD wait_ms)
{
    if (session == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    return end_session(session, wait_ms);
}
