/* zentha-update-session: the record of a session, where begin says and end finds where its
   holder is.  a key of the machine's that only administrators and SYSTEM may write: a name
   that anyone can compute (a folder in Temp, a pipe) anyone can take first.  volatile, so
   that a record left by a holder that was killed goes at the latest with the next start
   of the system; the next begin or end for the folder removes it first */
#include "session_tool.h"

#include <sddl.h>

static wchar_t *key_name(const wchar_t hex[17])
{
    return joined(RECORD_KEY_PREFIX, hex, L"");
}

/* the installation's key, made (create) or opened; ERROR_FILE_NOT_FOUND when there is none */
DWORD record_open(const wchar_t hex[17], BOOL create, HKEY *key)
{
    *key = NULL;
    wchar_t *name = key_name(hex);
    if (name == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    LONG error = ERROR_SUCCESS;
    if (create) {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(RECORD_ACCESS, SDDL_REVISION_1, &descriptor, NULL)) {
            release(name);
            return GetLastError();
        }
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
        DWORD disposition = 0;
        error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, name, 0, NULL, REG_OPTION_VOLATILE,
                                KEY_QUERY_VALUE | KEY_SET_VALUE | DELETE, &attributes, key, &disposition);
        LocalFree(descriptor);
    } else {
        error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | DELETE, key);
    }
    release(name);
    return (DWORD)error;
}

/* the record in the key; FALSE when there is none (a begin that ended before it wrote it) */
BOOL record_read(HKEY key, session_record *record)
{
    DWORD type = 0;
    DWORD size = sizeof *record;
    ZeroMemory(record, sizeof *record);
    if (RegQueryValueExW(key, RECORD_VALUE, NULL, &type, (BYTE *)record, &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != sizeof *record) {
        ZeroMemory(record, sizeof *record);
        return FALSE;
    }
    record->folder[MAX_PATH] = L'\0';
    record->pipe[sizeof record->pipe / sizeof record->pipe[0] - 1] = L'\0';
    return record->folder[0] != L'\0';
}

DWORD record_write(HKEY key, const session_record *record)
{
    return (DWORD)RegSetValueExW(key, RECORD_VALUE, 0, REG_BINARY, (const BYTE *)record, sizeof *record);
}

/* the installation's key goes, but only while it records our session (ours NULL: any):
   a begin that failed leaves another begin's record as it is */
void record_remove(const wchar_t hex[17], const session_record *ours)
{
    HKEY key = NULL;
    if (record_open(hex, FALSE, &key) != ERROR_SUCCESS) {
        return;
    }
    session_record recorded;
    const BOOL read = record_read(key, &recorded);
    RegCloseKey(key);
    if (ours == NULL || !read || wcscmp(recorded.folder, ours->folder) == 0) {
        wchar_t *name = key_name(hex);
        if (name != NULL) {
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, name, KEY_WOW64_64KEY, 0);
            release(name);
        }
    }
}

/* the holder's record of its own session, once it holds the lock: its folder (the one it
   runs from, whose handle it was handed) and its pipe */
DWORD record_claim(const wchar_t *folder, const wchar_t *pipe_name, HANDLE own_folder)
{
    wchar_t hex[17];
    session_record record;
    ZeroMemory(&record, sizeof record);
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = folder_hash_name(folder, hex);
    const DWORD length = GetModuleFileNameW(NULL, record.folder, MAX_PATH + 1);
    wchar_t *last = wcsrchr(record.folder, L'\\');
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (length == 0 || length > MAX_PATH || last == NULL || !GetFileInformationByHandle(own_folder, &info)) {
        return length == 0 || last != NULL ? GetLastError() : (DWORD)ERROR_FILENAME_EXCED_RANGE;
    }
    *last = L'\0';
    _snwprintf_s(record.pipe, sizeof record.pipe / sizeof record.pipe[0], _TRUNCATE, L"%ls", pipe_name);
    record.volume = info.dwVolumeSerialNumber;
    record.index_high = info.nFileIndexHigh;
    record.index_low = info.nFileIndexLow;
    HKEY key = NULL;
    error = record_open(hex, TRUE, &key);
    if (error == ERROR_SUCCESS) {
        error = record_write(key, &record);
        RegCloseKey(key);
    }
    return error;
}
