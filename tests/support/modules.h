// the modules a process has loaded, as the system lists them, seen from another process:
// a running agent's executable and the dlls it has loaded
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

namespace harness {

struct Module {
    std::wstring name;  // in lower case
    std::uintptr_t base = 0;
    std::uintptr_t size = 0;

    bool holds(std::uintptr_t address) const { return address >= base && address < base + size; }
};

// the executable first, as a process's first module is its executable; none when the
// process cannot be looked into
inline std::vector<Module> modules_of(DWORD process_id)
{
    std::vector<Module> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process_id);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return found;
    }
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
        std::wstring name = entry.szModule;
        for (wchar_t& c : name) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        found.push_back({name, reinterpret_cast<std::uintptr_t>(entry.modBaseAddr), entry.modBaseSize});
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace harness
