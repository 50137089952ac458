#include "launcher/host.h"

#include <cstdint>
#include <cstdio>

constexpr const wchar_t* CORE_DLL_NAME = L"libtandrel.dll";
constexpr const char* CORE_MAIN_EXPORT = "tandrel_core_main_args";
constexpr const char* CORE_FREE_EXPORT = "free_c_args";

// the core's own imports are looked for beside it and in system32 only: never in the
// current directory or along the search path, where anyone could plant a dll
constexpr DWORD CORE_SEARCH_FLAGS = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

using core_main_args_fn = void*(WINAPI*)(std::int32_t* count);
using free_c_args_fn = void(WINAPI*)(void* args, std::int32_t count);

ExitCode run_native_core()
{
    const std::wstring library_path = install_dir + CORE_DLL_NAME;
    // the loader may answer a core it cannot load with a modal box that nobody clicks on an
    // unattended machine: this thread fails such loads quietly instead, for this one call.
    // not process-wide, as children inherit that mode: the core's work and what it starts
    // keep the modes the host was started with
    DWORD thread_error_mode = 0;
    const BOOL quieted = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &thread_error_mode);
    HMODULE core = LoadLibraryExW(library_path.c_str(), nullptr, CORE_SEARCH_FLAGS);
    const DWORD load_error = GetLastError();
    if (quieted) {
        SetThreadErrorMode(thread_error_mode, nullptr);
    }
    if (core == nullptr) {
        std::fprintf(stderr, "Native core load failed: %lu\n", load_error);
        return EXIT_LAUNCH_FAILED;
    }

    // through void* because a FARPROC cast straight to another signature is flagged
    const auto core_main = reinterpret_cast<core_main_args_fn>(
        reinterpret_cast<void*>(GetProcAddress(core, CORE_MAIN_EXPORT)));
    const auto free_args = reinterpret_cast<free_c_args_fn>(
        reinterpret_cast<void*>(GetProcAddress(core, CORE_FREE_EXPORT)));
    if (core_main == nullptr || free_args == nullptr) {
        FreeLibrary(core);
        return EXIT_CORE_ENTRY_MISSING;
    }

    // from here on the core stays loaded: whatever it started may still run from it
    std::int32_t count = 0;
    void* handed_back = core_main(&count);
    if (handed_back == nullptr) {
        // cppcheck-suppress resourceLeak ; the core stays loaded for the life of the process
        return EXIT_OK;
    }
    free_args(handed_back, count);
    std::fputs("This operation requires a graphical client.\n", stderr);
    // cppcheck-suppress resourceLeak ; the core stays loaded for the life of the process
    return EXIT_NEEDS_CLIENT;
}
