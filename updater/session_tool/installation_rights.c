/* zentha-update-session: is the installation folder administrators' own.  as SYSTEM the
   kit and its installer replace and delete files in it, and the agents run from it: in a
   folder that a user may write, that user may plant links and files there that SYSTEM
   then follows or runs */
#include "session_tool.h"

#include <aclapi.h>

/* what a user must not be given of the folder itself: adding files or folders to it,
   deleting in it or it, or changing who may */
#define WRITES                                                                                                 \
    (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | \
     GENERIC_ALL)

/* ERROR_SUCCESS when administrators, SYSTEM or the system's installer own the folder and no
   one else may write it; ERROR_ACCESS_DENIED with the reason in why.  an entry that only
   passes on to what is made in the folder does not count for the folder */
DWORD installation_rights(const wchar_t *folder, wchar_t *why, size_t size)
{
    HANDLE handle = CreateFileW(folder, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    PSID owner = NULL;
    PACL list = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, NULL, &list, NULL, &descriptor);
    CloseHandle(handle);
    wchar_t name[512];
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!administrators_sid(owner, TRUE)) {
        account_name(owner, name, sizeof name / sizeof name[0]);
        _snwprintf_s(why, size, _TRUNCATE, L"it is owned by %ls", name);
        error = ERROR_ACCESS_DENIED;
    } else if (list == NULL) {
        _snwprintf_s(why, size, _TRUNCATE, L"it has no access list: everyone may write it");
        error = ERROR_ACCESS_DENIED;
    }
    for (DWORD i = 0; error == ERROR_SUCCESS && i < list->AceCount; ++i) {
        ACE_HEADER *entry = NULL;
        if (!GetAce(list, i, (void **)&entry) || entry->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (entry->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        ACCESS_ALLOWED_ACE *allowed = (ACCESS_ALLOWED_ACE *)entry;
        PSID who = (PSID)&allowed->SidStart;
        if ((allowed->Mask & WRITES) != 0 && !administrators_sid(who, TRUE)) {
            account_name(who, name, sizeof name / sizeof name[0]);
            _snwprintf_s(why, size, _TRUNCATE, L"%ls may write it", name);
            error = ERROR_ACCESS_DENIED;
        }
    }
    LocalFree(descriptor);
    return error;
}
