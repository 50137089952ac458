// baseline for the core pass-through: imports only kernel32, loads the same library the
// same way, resolves both names and calls the entry point
#include "bare_dir.h"

static wchar_t path[32800];

using core_main_args_fn = void*(WINAPI*)(int* count);

extern "C" void bench_entry()
{
    bare_own_dir(path, 32768);
    lstrcatW(path, L"libtandrel.dll");
    HMODULE core = LoadLibraryExW(path, nullptr, 0x900);
    if (core == nullptr) {
        ExitProcess(3);
    }
    const auto core_main = reinterpret_cast<core_main_args_fn>(
        reinterpret_cast<void*>(GetProcAddress(core, "tandrel_core_main_args")));
    if (core_main == nullptr || GetProcAddress(core, "free_c_args") == nullptr) {
        ExitProcess(4);
    }
    int count = 0;
    ExitProcess(core_main(&count) == nullptr ? 0 : 5);
}
