/* zentha-update-session: whose an object is: administrators' and SYSTEM's own, or a
   stranger's, and a stranger's name for the line that says so */
#include "session_tool.h"

#include <aclapi.h>
#include <sddl.h>

/* the token's user: SYSTEM for SYSTEM; an administrator's account, whose objects wine
   gives every file (it keeps no owners: a file is the unix user's) */
static BOOL is_token_user(PSID sid)
{
    HANDLE token = NULL;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    BOOL same = FALSE;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
               EqualSid(((TOKEN_USER *)(void *)buffer)->User.Sid, sid);
        CloseHandle(token);
    }
    return same;
}

/* administrators, SYSTEM, the system's installer service; with or_self the account this
   runs as too (an elevated administrator's own files, which it alone may write) */
BOOL administrators_sid(PSID sid, BOOL or_self)
{
    if (sid == NULL || !IsValidSid(sid)) {
        return FALSE;
    }
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) {
        return TRUE;
    }
    PSID installer = NULL;
    BOOL trusted = FALSE;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
        trusted = EqualSid(sid, installer);
        LocalFree(installer);
    }
    return trusted || (or_self && is_token_user(sid));
}

/* domain\name of an account, or its sid where it has no name */
void account_name(PSID sid, wchar_t *text, size_t size)
{
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use = SidTypeUnknown;
    wchar_t *string = NULL;
    if (LookupAccountSidW(NULL, sid, name, &name_size, domain, &domain_size, &use)) {
        _snwprintf_s(text, size, _TRUNCATE, domain[0] != L'\0' ? L"%ls\\%ls" : L"%ls%ls", domain, name);
    } else if (ConvertSidToStringSidW(sid, &string)) {
        _snwprintf_s(text, size, _TRUNCATE, L"%ls", string);
        LocalFree(string);
    } else {
        _snwprintf_s(text, size, _TRUNCATE, L"an unknown account");
    }
}

/* ERROR_SUCCESS when administrators or SYSTEM own the object; ERROR_ACCESS_DENIED, with
   its owner's name in whose, when someone else does */
DWORD owned_by_administrators(HANDLE object, SE_OBJECT_TYPE type, BOOL or_self, wchar_t *whose, size_t size)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD error = GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor);
    if (error == ERROR_SUCCESS && !administrators_sid(owner, or_self)) {
        account_name(owner, whose, size);
        error = ERROR_ACCESS_DENIED;
    }
    LocalFree(descriptor);
    return error;
}

/* SYSTEM's token, or one whose administrators group is on (not held for denying alone).
   read with query access alone, which administrators have of SYSTEM's tokens */
static BOOL token_of_administrators(HANDLE token)
{
    BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
        IsWellKnownSid(((TOKEN_USER *)(void *)user)->User.Sid, WinLocalSystemSid)) {
        return TRUE;
    }
    GetTokenInformation(token, TokenGroups, NULL, 0, &size);
    TOKEN_GROUPS *groups = size == 0 ? NULL : allocate(size);
    BOOL found = FALSE;
    if (groups != NULL && GetTokenInformation(token, TokenGroups, groups, size, &size)) {
        for (DWORD i = 0; i < groups->GroupCount && !found; ++i) {
            const DWORD attributes = groups->Groups[i].Attributes;
            found = IsWellKnownSid(groups->Groups[i].Sid, WinBuiltinAdministratorsSid) &&
                    (attributes & SE_GROUP_ENABLED) != 0 && (attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
        }
    }
    release(groups);
    return found;
}

/* is the server of a pipe that we opened as a client a holder of ours: the pipe owned by
   administrators or SYSTEM, which a user cannot make it, and where the system names the
   server's process, its token SYSTEM's or an administrator's.  nothing is sent before */
DWORD pipe_is_holders(HANDLE pipe, wchar_t *whose, size_t size)
{
    wchar_t owner[256];
    DWORD error = owned_by_administrators(pipe, SE_KERNEL_OBJECT, FALSE, owner, sizeof owner / sizeof owner[0]);
    ULONG server = 0;
    if (error == ERROR_ACCESS_DENIED) {
        _snwprintf_s(whose, size, _TRUNCATE, L"owned by %ls", owner);
    }
    if (error != ERROR_SUCCESS || !GetNamedPipeServerProcessId(pipe, &server) || server == 0) {
        /* wine names no server (it says 0): the owner is all there is to go by */
        return error;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server);
    HANDLE token = NULL;
    if (process == NULL || !OpenProcessToken(process, TOKEN_QUERY, &token) || !token_of_administrators(token)) {
        _snwprintf_s(whose, size, _TRUNCATE, L"served by process %lu, not an administrator's", server);
        error = ERROR_ACCESS_DENIED;
    }
    if (token != NULL) {
        CloseHandle(token);
    }
    if (process != NULL) {
        CloseHandle(process);
    }
    return error;
}
