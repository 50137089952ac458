/* zentha-update-session: the holder's folder, made, checked and removed through its handle */
#include "session_tool.h"

#include <sddl.h>
#include <winternl.h>

/* the holder runs from a copy of the tool, in a folder of its own that only
   administrators and SYSTEM may write.  an installer runs the tool from a file of its own
   that it deletes afterwards: msiexec from the Binary table, through a temporary file
   that it removes once the step has returned; an nsis installer from its plug-ins folder,
   which goes at its end.  a holder that ran from that file would keep it, so the file
   would stay behind (a running program's file cannot be deleted); and such files are in
   folders that the installer's user may write, where nothing should run with
   administrators' rights.  the folder is in the windows folder's Temp, where users may add
   files and folders of their own: its name has random digits, so that nobody can make it
   first, and a name that is taken is passed over.  it is opened at once, without sharing
   its deletion, so that nobody renames or replaces it while the handle is open; the holder
   keeps that handle while it runs.  what goes in and out of it goes through that handle */

/* the folder's handle, not shared for deletion: nobody renames or deletes the folder while
   it is open; the folder itself, never what a link in its place points at.  the holder's
   own handle asks no deletion of its own (deletion would not be shared with the holder's
   working folder, which windows and wine open for the holder without sharing it); the
   handle that removes it asks for it */
static HANDLE open_folder(const wchar_t *path, BOOL inheritable, BOOL to_delete)
{
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, NULL, inheritable};
    return CreateFileW(path, FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | READ_CONTROL |
                                 FILE_READ_ATTRIBUTES | SYNCHRONIZE | (to_delete ? DELETE : 0),
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

/* is the handle's folder the one that was made: a folder, no link, administrators' own,
   and (once recorded) the same volume and file.  windows makes an elevated administrator's
   folders administrators' and SYSTEM's SYSTEM's; wine keeps no owner and says the unix
   user's, which is the token's user there */
static DWORD check_folder(HANDLE folder, session_record *record, BOOL recorded)
{
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t whose[256];
    if (!GetFileInformationByHandle(folder, &info)) {
        return GetLastError();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return ERROR_DIRECTORY;
    }
    if (recorded && (info.dwVolumeSerialNumber != record->volume || info.nFileIndexHigh != record->index_high ||
                     info.nFileIndexLow != record->index_low)) {
        return ERROR_FILE_INVALID;
    }
    const DWORD error = owned_by_administrators(folder, SE_FILE_OBJECT, TRUE, whose, sizeof whose / sizeof whose[0]);
    if (error != ERROR_SUCCESS) {
        return error == ERROR_ACCESS_DENIED ? (DWORD)ERROR_INVALID_OWNER : error;
    }
    record->volume = info.dwVolumeSerialNumber;
    record->index_high = info.nFileIndexHigh;
    record->index_low = info.nFileIndexLow;
    return ERROR_SUCCESS;
}

/* a new folder of administrators' own, named into the record, and its handle, which the
   holder inherits */
DWORD make_holder_folder(session_record *record, HANDLE *folder)
{
    *folder = INVALID_HANDLE_VALUE;
    wchar_t windows[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH - 64) {
        return length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    }
    if (windows[length - 1] == L'\\') {
        windows[length - 1] = L'\0';
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ADMINISTRATORS_ONLY_FOLDER, SDDL_REVISION_1,
                                                              &descriptor, NULL)) {
        return GetLastError();
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    DWORD error = ERROR_ALREADY_EXISTS;
    /* made now or not at all: a folder or file that someone made of the name is theirs, and
       another name is drawn */
    for (int tries = 0; tries < 16 && error == ERROR_ALREADY_EXISTS; ++tries) {
        wchar_t random[33];
        if (!random_hex(random, 32)) {
            error = GetLastError();
            break;
        }
        _snwprintf_s(record->folder, MAX_PATH + 1, _TRUNCATE, L"%ls\\Temp\\" OBJECT_PREFIX L"%ls", windows, random);
        error = CreateDirectoryW(record->folder, &attributes) ? ERROR_SUCCESS : GetLastError();
    }
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *folder = open_folder(record->folder, TRUE, FALSE);
    error = *folder == INVALID_HANDLE_VALUE ? GetLastError() : check_folder(*folder, record, FALSE);
    if (error != ERROR_SUCCESS && *folder != INVALID_HANDLE_VALUE) {
        CloseHandle(*folder);
        *folder = INVALID_HANDLE_VALUE;
    }
    return error;
}

/* deletes a file of the folder's by its name in it, through the folder's handle: a link of
   that name goes itself, never what it points at */
static DWORD delete_in(HANDLE folder, const wchar_t *name)
{
    UNICODE_STRING unicode = {(USHORT)(wcslen(name) * sizeof(wchar_t)), (USHORT)(wcslen(name) * sizeof(wchar_t)),
                              (PWSTR)name};
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &unicode, OBJ_CASE_INSENSITIVE, folder, NULL);
    IO_STATUS_BLOCK status;
    HANDLE file = NULL;
    const NTSTATUS opened = NtCreateFile(&file, DELETE | SYNCHRONIZE, &object, &status, NULL, 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                         FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE |
                                             FILE_SYNCHRONOUS_IO_NONALERT,
                                         NULL, 0);
    if (opened < 0) {
        const DWORD error = RtlNtStatusToDosError(opened);
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const DWORD error = SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)
                            ? ERROR_SUCCESS
                            : GetLastError();
    CloseHandle(file);
    return error;
}

/* deletes the recorded folder and the copy in it, asking again until the deadline while
   the holder that runs from it is ending (it holds the folder open until then).  another
   folder or a link put where the record says is someone else's, and is left as it is */
DWORD remove_holder_folder(const session_record *record, ULONGLONG deadline)
{
    session_record checked = *record;
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        HANDLE folder = open_folder(record->folder, FALSE, TRUE);
        error = folder == INVALID_HANDLE_VALUE ? GetLastError() : check_folder(folder, &checked, TRUE);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            error = ERROR_SUCCESS;
        } else if (error == ERROR_SUCCESS) {
            error = delete_in(folder, TOOL_NAME);
            FILE_DISPOSITION_INFO disposition = {TRUE};
            if (error == ERROR_SUCCESS &&
                !SetFileInformationByHandle(folder, FileDispositionInfo, &disposition, sizeof disposition)) {
                error = GetLastError();
            }
        }
        if (folder != INVALID_HANDLE_VALUE) {
            CloseHandle(folder);
        }
        /* a folder that is not ours does not become ours by waiting */
        if (error == ERROR_SUCCESS || error == ERROR_DIRECTORY || error == ERROR_FILE_INVALID ||
            error == ERROR_INVALID_OWNER || !before(deadline)) {
            break;
        }
        Sleep(RETRY_MS);
    }
    return error;
}
