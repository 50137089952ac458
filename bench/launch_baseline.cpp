// baseline for "--cm": imports only kernel32 and starts the same client the same way
#include "bare_dir.h"

extern "C" void bench_entry()
{
    bare_start_client(L" --cm");
}
