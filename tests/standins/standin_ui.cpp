// stand-in for zenthaHost-ui.exe: appends the command line it was started with and its
// working directory to standin-ui.log beside itself, one line per start; the demo build
// also shows them in a small window of its own
#include "append_line.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::wstring command_line = GetCommandLineW();
    wchar_t cwd[MAX_PATH * 4];
    const DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    const std::wstring working_dir(cwd, cwd_length);
    append_line(directory_of_module(nullptr) + L"standin-ui.log", command_line + L"\t" + working_dir);
#ifdef STANDIN_UI_WINDOW
    const std::wstring text = L"The graphical client would open here.\n\nCommand line:\n" +
                              command_line + L"\n\nWorking directory:\n" + working_dir;
    MessageBoxW(nullptr, text.c_str(), L"zenthaHost-ui (stand-in)", MB_OK | MB_ICONINFORMATION);
#endif
    return 0;
}
