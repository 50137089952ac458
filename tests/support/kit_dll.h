// the update kit's dll as an installer loads it: by its path, its functions found by their
// own names
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

namespace harness {

using LoadedDll = std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)>;

inline LoadedDll load_dll(const std::wstring& path)
{
    return {LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), &FreeLibrary};
}

// the export of that name, as the type of the declaration it stands for
// (function_of<decltype(zentha_update_session_end)>)
template <typename Function>
Function* function_of(HMODULE dll, const char* name)
{
    // the function's address, through void *, which gcc takes as the cast it means
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace harness
