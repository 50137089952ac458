#include "launcher/host.h"

// -municode -mwindows: a gui-subsystem program entered through the runtime's wide main,
// so the command line arrives already split by the runtime's standard rules
int wmain(int argc, wchar_t** argv)
{
    return host_main(argc, argv);
}
