/* zentha-update-session: the installation folder as the file system names it, and the hash
   that names its objects */
#include "session_tool.h"

/* the folder as the file system names it, in the \\?\ form and without a trailing
   separator (but for a drive's root): one folder has one name however it is written
   (relative, in another case, with short names, through a link), and so one session.
   ERROR_PATH_NOT_FOUND for what is not there, ERROR_DIRECTORY for a file */
DWORD installation_folder(const wchar_t *given, wchar_t **folder)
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
DWORD folder_hash_name(const wchar_t *folder, wchar_t hex[17])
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
