// starting the graphical client, and the session gate in front of it
#pragma once

#include "launcher/host.h"

constexpr const wchar_t* UI_EXE_NAME = L"zenthaHost-ui.exe";

bool in_interactive_session();

// the quoted application path, then " --cm" when asked; nothing of the host's own
// command line is passed on
std::wstring ui_command_line(const std::wstring& application, bool with_cm);

ExitCode launch_ui(bool with_cm);
