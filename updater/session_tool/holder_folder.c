/* zentha-update-session: the holder's folder and the copy of the tool it runs from */
#include "session_tool.h"

#include <sddl.h>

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
wchar_t *holder_folder(const wchar_t hex[17])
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

/* deletes the copy and its folder, asking again until the deadline while the holder that
   runs from it is ending.  a folder that is a link is someone else's, and is left alone:
   a delete through it would reach whatever it points at */
DWORD remove_holder_folder(const wchar_t *folder, ULONGLONG deadline)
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

/* the copy of this program in a new folder of administrators' own: the folder left by a
   holder that ended by itself goes first */
DWORD make_copy(const wchar_t *copy_folder, const wchar_t *copy)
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
