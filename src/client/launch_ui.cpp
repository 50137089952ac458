#include "client/launch_ui.h"

std::wstring ui_command_line(const std::wstring& application, bool with_cm)
{
    std::wstring command_line = L"\"" + application + L"\"";
    if (with_cm) {
        command_line += L" --cm";
    }
    return command_line;
}

ExitCode launch_ui(bool with_cm)
{
    if (!in_interactive_session()) {
        return EXIT_OK;
    }
    const std::wstring application = install_dir + UI_EXE_NAME;
    // createprocessw may write into the command line, so it gets a buffer of its own;
    // the application name is given too, so no part of the line is ever searched for
    std::wstring command_line = ui_command_line(application, with_cm);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, install_dir.c_str(), &startup, &process)) {
        return EXIT_LAUNCH_FAILED;
    }
    // the client runs on by itself; nothing here waits for it or keeps it
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return EXIT_OK;
}
