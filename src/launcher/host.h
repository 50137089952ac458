// the launcher's shared names: exit codes, the installation directory, the jobs
#pragma once

#include <windows.h>

#include <string>

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_STARTUP_FAILED = 2,
    EXIT_LAUNCH_FAILED = 3,
    EXIT_CORE_ENTRY_MISSING = 4,
    EXIT_NEEDS_CLIENT = 5,
};

// absolute directory of zenthaHost.exe, ending in the separator that followed it
extern std::wstring install_dir;

constexpr DWORD MODULE_PATH_CAPACITY = 0x8000;

// cuts a module path of `length` characters after its last separator; false when the
// length says the query failed or was truncated, or when there is no separator
bool install_dir_from_module_path(const wchar_t* path, DWORD length, std::wstring& dir);
bool resolve_install_dir();

ExitCode host_main(int argc, wchar_t** argv);
ExitCode run_native_core();
