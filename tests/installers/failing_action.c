/* a deferred custom action of a product's own that fails after InstallFiles: the
   installer tests' sample package carries it to show what a failed upgrade leaves */
#include <windows.h>

#include <msi.h>

__declspec(dllexport) UINT __stdcall fail_after_files(MSIHANDLE install)
{
    (void)install;
    return ERROR_INSTALL_FAILURE;
}
