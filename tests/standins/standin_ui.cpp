// stand-in for zenthaHost-ui.exe: appends the command line it was started with and its
// working directory to standin-ui.log beside itself, one line per start; the demo build
// also shows them in a small window of its own
#include <windows.h>

#include <string>

static std::wstring own_directory()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring own(path, length);
    return own.substr(0, own.find_last_of(L"\\/") + 1);
}

static void record_start(const std::wstring& command_line, const std::wstring& working_dir)
{
    // one append per start, so starts that race each other never mix their lines
    const std::wstring line = command_line + L"\t" + working_dir + L"\n";
    HANDLE log = CreateFileW((own_directory() + L"standin-ui.log").c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written,
              nullptr);
    CloseHandle(log);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::wstring command_line = GetCommandLineW();
    wchar_t cwd[MAX_PATH * 4];
    const DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    const std::wstring working_dir(cwd, cwd_length);
    record_start(command_line, working_dir);
#ifdef STANDIN_UI_WINDOW
    const std::wstring text = L"The graphical client would open here.\n\nCommand line:\n" +
                              command_line + L"\n\nWorking directory:\n" + working_dir;
    MessageBoxW(nullptr, text.c_str(), L"zenthaHost-ui (stand-in)", MB_OK | MB_ICONINFORMATION);
#endif
    return 0;
}
