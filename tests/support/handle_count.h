// counts a process's kernel handles through the system's handle table; wine reports 0
// from GetProcessHandleCount but keeps this table faithfully
#pragma once

#include <windows.h>

#include <vector>

namespace harness {

struct HandleEntry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
};

struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

// the values of the process's handles, as the system's table lists them; false when the
// table cannot be read
inline bool handles_of(DWORD process_id, std::vector<HANDLE>& handles)
{
    using query_fn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<query_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
    constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
    std::vector<char> buffer(1 << 20);
    LONG status = 0;
    ULONG needed = 0;
    while ((status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed)) ==
           STATUS_INFO_LENGTH_MISMATCH) {
        buffer.resize(buffer.size() * 2);
    }
    if (status < 0) {
        return false;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    handles.clear();
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        if (table->entries[i].process_id == process_id) {
            handles.push_back(reinterpret_cast<HANDLE>(table->entries[i].handle));
        }
    }
    return true;
}

// -1 when the table cannot be read
inline long handle_count(DWORD process_id)
{
    std::vector<HANDLE> handles;
    return handles_of(process_id, handles) ? static_cast<long>(handles.size()) : -1;
}

}  // namespace harness
