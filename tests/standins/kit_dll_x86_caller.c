/* a 32-bit installer's calls into the kit's 32-bit dll, as the nsis system plug-in makes
   them: the dll loaded by its path, its functions found by their own names and called
   cdecl, the session's handle kept between the calls, and the dll unloaded after the last
   one.  built with debian's i686 mingw-w64 compiler, as the dll is.

     kit-dll-x86-caller <dll> <installation folder>

   exit codes: 0 the session began, the host's file was free and the session ended; 2 wrong
   usage; 3 not a 32-bit process on a 64-bit windows; 4 the dll did not load or lacks a
   function; 5 begin, 6 wait_unused, 7 end failed (the error on standard error) */
#include "zentha_update_session.h"

#include <stdio.h>

typedef DWORD (*begin_function)(const wchar_t *, DWORD, zentha_update_session **);
typedef DWORD (*wait_unused_function)(zentha_update_session *, const wchar_t *, DWORD);
typedef DWORD (*end_function)(zentha_update_session *, DWORD);

/* a function's address, through void *, which gcc takes as the cast it means */
static void *function_of(HMODULE dll, const char *name)
{
    return (void *)GetProcAddress(dll, name);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        return 2;
    }
    /* the point of the program: a process under wow64, the installers' own kind */
    BOOL wow64 = FALSE;
    if (sizeof(void *) != 4 || !IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) {
        fprintf(stderr, "not a 32-bit process under wow64\n");
        return 3;
    }
    HMODULE dll = LoadLibraryExW(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == NULL) {
        fprintf(stderr, "the dll did not load: error %lu\n", GetLastError());
        return 4;
    }
    begin_function begin = (begin_function)function_of(dll, "zentha_update_session_begin");
    wait_unused_function wait_unused =
        (wait_unused_function)function_of(dll, "zentha_update_session_wait_unused");
    end_function end = (end_function)function_of(dll, "zentha_update_session_end");
    if (begin == NULL || wait_unused == NULL || end == NULL) {
        fprintf(stderr, "the dll lacks a function of the kit\n");
        FreeLibrary(dll);
        return 4;
    }
    zentha_update_session *session = NULL;
    DWORD error = begin(argv[2], 5000, &session);
    if (error != ERROR_SUCCESS) {
        fprintf(stderr, "begin: error %lu\n", error);
        FreeLibrary(dll);
        return 5;
    }
    error = wait_unused(session, L"zenthaHost.exe", 30000);
    if (error != ERROR_SUCCESS) {
        fprintf(stderr, "wait_unused: error %lu\n", error);
        end(session, 5000);
        FreeLibrary(dll);
        return 6;
    }
    error = end(session, 5000);
    FreeLibrary(dll);
    if (error != ERROR_SUCCESS) {
        fprintf(stderr, "end: error %lu\n", error);
        return 7;
    }
    return 0;
}
