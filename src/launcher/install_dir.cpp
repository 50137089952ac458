#include "launcher/host.h"

std::wstring install_dir;

bool install_dir_from_module_path(const wchar_t* path, DWORD length, std::wstring& dir)
{
    // 0 is a failed query; the full capacity means the path was cut short (and wine
    // leaves such a buffer without its terminating nul)
    if (length == 0 || length >= MODULE_PATH_CAPACITY) {
        return false;
    }
    const std::wstring module_path(path, length);
    const std::wstring::size_type separator = module_path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return false;
    }
    dir = module_path.substr(0, separator + 1);
    return true;
}

bool resolve_install_dir()
{
    static wchar_t module_path[MODULE_PATH_CAPACITY];
    const DWORD length = GetModuleFileNameW(nullptr, module_path, MODULE_PATH_CAPACITY);
    return install_dir_from_module_path(module_path, length, install_dir);
}
