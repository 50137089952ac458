/* zentha-update-session: the holder's copy of the tool, taken from the running image.  the
   file that the tool was started from may have been renamed and another put in its place
   since (the folder it runs from is often a user's); its name is no proof of what runs */
#include "session_tool.h"

#include <winternl.h>

typedef NTSTATUS(NTAPI *same_files_fn)(PVOID, PVOID);

/* writes the copy into the folder, by its name there: CREATE_NEW, through the folder's
   handle.  its bytes are those of a view of the tool's file, opened sharing neither
   writing nor deletion, once ntdll has said that the view and this process's image are of
   one file */
DWORD copy_image(HANDLE folder)
{
    wchar_t *self = allocate(LONGEST_PATH * sizeof *self);
    if (self == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD length = GetModuleFileNameW(NULL, self, LONGEST_PATH);
    DWORD error = length == 0 ? GetLastError() : length >= LONGEST_PATH ? (DWORD)ERROR_FILENAME_EXCED_RANGE : 0;
    HANDLE source = error != ERROR_SUCCESS ? INVALID_HANDLE_VALUE
                                           : CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    release(self);
    if (source == INVALID_HANDLE_VALUE) {
        return error != ERROR_SUCCESS ? error : GetLastError();
    }
    LARGE_INTEGER size = {0};
    HANDLE mapping = NULL;
    const BYTE *view = NULL;
    const same_files_fn same_files =
        (same_files_fn)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame");
    if (GetFileSizeEx(source, &size) && size.QuadPart > 0 && size.QuadPart <= 64LL * 1024 * 1024) {
        mapping = CreateFileMappingW(source, NULL, PAGE_READONLY, 0, 0, NULL);
    }
    if (mapping != NULL) {
        view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    }
    if (view == NULL) {
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : (DWORD)ERROR_FILE_INVALID;
    } else if (same_files == NULL) {
        error = ERROR_PROC_NOT_FOUND;
    } else if (same_files(GetModuleHandleW(NULL), (PVOID)view) != 0) {
        /* the file of that name is another one now */
        error = ERROR_FILE_INVALID;
    }
    HANDLE copy = NULL;
    if (error == ERROR_SUCCESS) {
        UNICODE_STRING name = {(USHORT)(wcslen(TOOL_NAME) * sizeof(wchar_t)),
                               (USHORT)(wcslen(TOOL_NAME) * sizeof(wchar_t)), (PWSTR)TOOL_NAME};
        OBJECT_ATTRIBUTES object;
        InitializeObjectAttributes(&object, &name, OBJ_CASE_INSENSITIVE, folder, NULL);
        IO_STATUS_BLOCK status;
        const NTSTATUS made = NtCreateFile(&copy, GENERIC_WRITE | SYNCHRONIZE, &object, &status, NULL,
                                           FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                                           FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        error = made < 0 ? RtlNtStatusToDosError(made) : ERROR_SUCCESS;
    }
    if (error == ERROR_SUCCESS) {
        DWORD written = 0;
        if (!WriteFile(copy, view, (DWORD)size.QuadPart, &written, NULL) || written != (DWORD)size.QuadPart) {
            error = GetLastError() != ERROR_SUCCESS ? GetLastError() : (DWORD)ERROR_WRITE_FAULT;
        }
        CloseHandle(copy);
    }
    if (view != NULL) {
        UnmapViewOfFile(view);
    }
    if (mapping != NULL) {
        CloseHandle(mapping);
    }
    CloseHandle(source);
    return error;
}
