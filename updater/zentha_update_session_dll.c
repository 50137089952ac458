/* the entry of the kit's dll build.  the dll links no c runtime, the kit needs none, and
   so there is no runtime's entry that would set one up: this one takes the name that the
   linkers call by default */
#include <windows.h>

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* nothing of the kit is per thread: an installer's threads need not call in */
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
