/* the entry of the kit's dll build.  the dll links no c runtime, the kit needs none, and
   so there is no runtime's entry that would set one up: this one takes the name that the
   linkers call by default */
#include <windows.h>

#include "image/stack_guard.h"

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);

__attribute__((no_stack_protector)) BOOL WINAPI DllMainCRTStartup(HINSTANCE instance,
                                                                   DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* before any function of the kit that checks its stack cookie: no runtime runs
           the cookie's constructor here */
        zentha_start_stack_guard();
        /* nothing of the kit is per thread: an installer's threads need not call in */
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
