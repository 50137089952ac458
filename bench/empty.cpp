// the floor of a start: a program that does nothing, with and without the c runtime
#include <windows.h>

#ifdef EMPTY_BARE
extern "C" void bench_entry()
{
    ExitProcess(0);
}
#else
int wmain()
{
    return 0;
}
#endif
