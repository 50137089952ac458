// stand-in installer: runs one step, as an installer runs zentha-update-session begin, and
// stays, as an installer does between its steps, until it is ended or a minute has passed
//
//   standin-installer <result file> <program> [arguments...]
//
// the step's standard error is the stand-in's own; its exit code is written to the result
// file, as text, once the step has returned.  exit codes: 0 after the minute, 2 wrong
// usage, 3 the step could not start or did not return within a minute
#include <windows.h>

#include <string>

namespace {

constexpr DWORD STEP_WAIT_MS = 60000;
constexpr DWORD STAY_MS = 60000;

std::wstring quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

void write_result(const std::wstring& path, DWORD code)
{
    const std::string text = std::to_string(code);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        return 2;
    }
    // the tests' arguments hold spaces but no quotes and no trailing backslash
    std::wstring command_line = quoted(argv[2]);
    for (int i = 3; i < argc; ++i) {
        command_line += L" " + quoted(argv[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION step{};
    if (!CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &step)) {
        return 3;
    }
    CloseHandle(step.hThread);
    DWORD code = STILL_ACTIVE;
    const bool returned = WaitForSingleObject(step.hProcess, STEP_WAIT_MS) == WAIT_OBJECT_0 &&
                          GetExitCodeProcess(step.hProcess, &code);
    CloseHandle(step.hProcess);
    if (!returned) {
        return 3;
    }
    write_result(argv[1], code);
    Sleep(STAY_MS);
    return 0;
}
