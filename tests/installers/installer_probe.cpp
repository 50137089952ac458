// the windows side of the installer tests: what a driver on linux cannot see or do from
// outside wine.  it runs a program and reads its whole exit code (wine's own exit status
// keeps 8 bits of it), starts the agent as a logon starts it, reads what an installation
// left in the registry, and leaves what a killed updater leaves.  each command prints its
// findings on standard output, a line each, fields separated by tabs
//
//   installer-probe run SECONDS OUTPUT COMMAND_LINE   exit N, or timeout (the program killed);
//                                                  what it prints goes into OUTPUT
//   installer-probe logon REPORT_FILE SECONDS      the run value's agent; REPORT_FILE gets
//                                                  agent PID, then ended N or running
//   installer-probe registry                       run DATA or no-run; uninstall KEY NAME VERSION
//   installer-probe suspend PID | resume PID       the thread of the agent's window, once idle
//   installer-probe close PID                      the agent's window asked to close
//   installer-probe killed-updater FOLDER          a stray copy and a closed lock file
//   installer-probe msi-repair LOG REPORT RELEASE SECONDS PRODUCT_CODE
//   installer-probe msi-install LOG REPORT RELEASE SECONDS PACKAGE PROPERTIES
//                                                  the installation in this process: REPORT
//                                                  gets exit N, then the probe holds on
//                                                  until the file RELEASE is there
#include <windows.h>

#include <msi.h>
#include <sddl.h>

#include "tray/tray.h"
#include "zentha_update_lock.h"
#include "zentha_update_session.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = PRODUCT_NAME;
constexpr const wchar_t* UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// what the kit names the copy it renames over the old file
constexpr const wchar_t* STRAY_COPY = L"zenthaHost.exe" ZENTHA_UPDATE_COPY_SUFFIX L"1234abcd";
static_assert(std::char_traits<wchar_t>::length(L"1234abcd") == ZENTHA_UPDATE_COPY_DIGITS,
              "a copy's process id in as many digits as the kit writes");

struct Started {
    HANDLE process = nullptr;
    DWORD id = 0;
};

// the command line as the caller gave it, so that a program that parses its own (msiexec,
// an nsis uninstaller's _?=) gets exactly that; its standard output and error go to the
// file given, if any
Started start(const std::wstring& command_line, DWORD flags, const wchar_t* working_dir,
              HANDLE output = nullptr)
{
    std::wstring buffer = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, output != nullptr, flags,
                        nullptr, working_dir, &startup, &info)) {
        std::fwprintf(stderr, L"cannot start %ls (error %lu)\n", command_line.c_str(),
                      GetLastError());
        return {};
    }
    CloseHandle(info.hThread);
    return {info.hProcess, info.dwProcessId};
}

// the exit code once the process has ended within the bound; false when it still runs
bool exit_code_within(HANDLE process, DWORD seconds, DWORD& code)
{
    if (WaitForSingleObject(process, seconds * 1000) != WAIT_OBJECT_0) {
        return false;
    }
    return GetExitCodeProcess(process, &code) != FALSE;
}

// what the installer and its actions print goes into a file of its own, not into the
// lines that this probe prints
int run(DWORD seconds, const std::wstring& output_path, const std::wstring& command_line)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"cannot write %ls (error %lu)\n", output_path.c_str(),
                      GetLastError());
        return 1;
    }
    const Started started = start(command_line, CREATE_NO_WINDOW, nullptr, output);
    CloseHandle(output);
    if (started.process == nullptr) {
        return 1;
    }
    DWORD code = 0;
    const bool ended = exit_code_within(started.process, seconds, code);
    if (!ended) {
        TerminateProcess(started.process, 1);
        std::wprintf(L"timeout\n");
    } else {
        std::wprintf(L"exit\t%lu\n", code);
    }
    CloseHandle(started.process);
    return ended ? 0 : 1;
}

std::wstring read_string(HKEY root, const wchar_t* key, const wchar_t* value)
{
    wchar_t data[2048] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
        return {};
    }
    return data;
}

// the agent windows of a process, the top-level windows of the agent's class
std::vector<HWND> agent_windows(DWORD pid)
{
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows([](HWND window, LPARAM context) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        if (owner == search.pid && GetClassNameW(window, name, 64) != 0 &&
            std::wcscmp(name, TRAY_WINDOW_CLASS) == 0) {
            search.found.push_back(window);
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void report(FILE* file, const wchar_t* format, DWORD value)
{
    std::fwprintf(file, format, value);
    std::fflush(file);
}

// as a logon starts what the run value names: its data as the command line, from the
// system folder, at the user's rights
int logon(const std::wstring& report_path, DWORD seconds)
{
    FILE* file = _wfopen(report_path.c_str(), L"w");
    if (file == nullptr) {
        std::fwprintf(stderr, L"cannot write %ls\n", report_path.c_str());
        return 1;
    }
    const std::wstring command = read_string(HKEY_LOCAL_MACHINE, RUN_KEY, RUN_VALUE);
    if (command.empty()) {
        report(file, L"no-run-value\t%lu\n", 0);
        std::fclose(file);
        return 1;
    }
    wchar_t system_dir[MAX_PATH] = {};
    GetSystemDirectoryW(system_dir, MAX_PATH);
    const Started started = start(command, 0, system_dir);
    if (started.process == nullptr) {
        report(file, L"not-started\t%lu\n", GetLastError());
        std::fclose(file);
        return 1;
    }
    // an agent is running once its window is there; one that ended before is none
    const ULONGLONG deadline = GetTickCount64() + 20000;
    bool shown = false;
    while (!(shown = !agent_windows(started.id).empty()) && GetTickCount64() < deadline &&
           WaitForSingleObject(started.process, 20) == WAIT_TIMEOUT) {
    }
    DWORD code = 0;
    if (!shown) {
        const bool ended = exit_code_within(started.process, 0, code);
        report(file, ended ? L"no-agent\t%lu\n" : L"no-window\t%lu\n", ended ? code : started.id);
    } else {
        report(file, L"agent\t%lu\n", started.id);
        if (exit_code_within(started.process, seconds, code)) {
            report(file, L"ended\t%lu\n", code);
        } else {
            report(file, L"running\t%lu\n", started.id);
        }
    }
    CloseHandle(started.process);
    std::fclose(file);
    return shown ? 0 : 1;
}

void list_uninstall_entries(REGSAM view, const wchar_t* view_name)
{
    HKEY uninstall = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, 0, KEY_READ | view, &uninstall) !=
        ERROR_SUCCESS) {
        return;
    }
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD length = 256;
        if (RegEnumKeyExW(uninstall, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        wchar_t display[512] = {};
        wchar_t version[128] = {};
        DWORD size = sizeof display - sizeof(wchar_t);
        RegGetValueW(uninstall, name, L"DisplayName", RRF_RT_REG_SZ | RRF_ZEROONFAILURE,
                     nullptr, display, &size);
        size = sizeof version - sizeof(wchar_t);
        RegGetValueW(uninstall, name, L"DisplayVersion", RRF_RT_REG_SZ | RRF_ZEROONFAILURE,
                     nullptr, version, &size);
        if (std::wcsncmp(display, PRODUCT_NAME, std::wcslen(PRODUCT_NAME)) == 0) {
            std::wprintf(L"uninstall\t%ls\t%ls\t%ls\t%ls\n", view_name, name, display, version);
        }
    }
    RegCloseKey(uninstall);
}

int registry()
{
    const std::wstring command = read_string(HKEY_LOCAL_MACHINE, RUN_KEY, RUN_VALUE);
    if (command.empty()) {
        std::wprintf(L"no-run\n");
    } else {
        std::wprintf(L"run\t%ls\n", command.c_str());
    }
    // a 64-bit installer writes the 64-bit view; a 32-bit one would land in the other
    list_uninstall_entries(KEY_WOW64_64KEY, L"64");
    list_uninstall_entries(KEY_WOW64_32KEY, L"32");
    return 0;
}

int each_thread(std::vector<DWORD> ids, bool suspend)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    int threads = 0;
    for (DWORD id : ids) {
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
        if (thread != nullptr) {
            if ((suspend ? SuspendThread(thread) : ResumeThread(thread)) != static_cast<DWORD>(-1)) {
                ++threads;
            }
            CloseHandle(thread);
        }
    }
    std::wprintf(L"threads\t%d\n", threads);
    return threads > 0 ? 0 : 1;
}

// a hung agent as windows shows one: the thread of its window stops taking messages, once
// its start (window, tray icon) is done and it waits in its message loop.  stopped before,
// inside user32 or gdi32, under wine it may hold one of wine's machine-wide mutexes (the
// display devices', the fonts'), for which every program that starts then waits for ever;
// windows keeps these in its kernel, where no suspended thread holds them
int suspend_agent(DWORD pid)
{
    std::vector<DWORD> threads;
    for (HWND window : agent_windows(pid)) {
        // its answer comes from its message loop, its start behind it
        DWORD_PTR ignored = 0;
        if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 20000, &ignored) == 0) {
            std::wprintf(L"no-answer\t%lu\n", GetLastError());
            return 1;
        }
        threads.push_back(GetWindowThreadProcessId(window, nullptr));
    }
    if (threads.empty()) {
        std::wprintf(L"no-window\t%lu\n", pid);
        return 1;
    }
    return each_thread(threads, true);
}

int resume_agent(DWORD pid)
{
    std::vector<DWORD> threads;
    for (HWND window : agent_windows(pid)) {
        threads.push_back(GetWindowThreadProcessId(window, nullptr));
    }
    return each_thread(threads, false);
}

// as the user does from its menu: the agent's window is asked to close
int close_agent(DWORD pid)
{
    int asked = 0;
    for (HWND window : agent_windows(pid)) {
        if (PostMessageW(window, WM_CLOSE, 0, 0)) {
            ++asked;
        }
    }
    std::wprintf(L"closed\t%d\n", asked);
    return asked > 0 ? 0 : 1;
}

// an updater ended inside a replacement leaves its copy beside the file; one ended inside
// the end of its session leaves the lock file closed to all but administrators and SYSTEM
int killed_updater(std::wstring folder)
{
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    if (!CopyFileW((folder + L"zenthaHost.exe").c_str(), (folder + STRAY_COPY).c_str(), FALSE)) {
        std::fwprintf(stderr, L"no copy (error %lu)\n", GetLastError());
        return 1;
    }
    PSECURITY_DESCRIPTOR closed = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ZENTHA_UPDATE_CLOSED_ACCESS, SDDL_REVISION_1,
                                                              &closed, nullptr)) {
        return 1;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, closed, FALSE};
    HANDLE lock = CreateFileW((folder + ZENTHA_UPDATE_LOCK_NAME).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    LocalFree(closed);
    if (lock == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"no lock file (error %lu)\n", error);
        return 1;
    }
    CloseHandle(lock);
    std::wprintf(L"left\t%ls\t%ls\n", STRAY_COPY, ZENTHA_UPDATE_LOCK_NAME);
    return 0;
}

// an installation in this process, as windows' installer service runs one: the actions'
// programs have this process for their parent, and it outlives the installation as the
// service does, so that a session that only its installer's end would end stays.  writes
// exit N to REPORT once the installation returns, then holds on until the file RELEASE is
// there or SECONDS have passed
int install_here(const std::wstring& log, const std::wstring& report_path, const std::wstring& release,
                 DWORD seconds, const std::function<UINT()>& installation)
{
    FILE* report_file = _wfopen(report_path.c_str(), L"w");
    if (report_file == nullptr) {
        std::fwprintf(stderr, L"cannot write %ls\n", report_path.c_str());
        return 1;
    }
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    MsiEnableLogW(INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_INFO | INSTALLLOGMODE_WARNING |
                      INSTALLLOGMODE_ERROR | INSTALLLOGMODE_ACTIONSTART | INSTALLLOGMODE_ACTIONDATA,
                  log.c_str(), 0);
    report(report_file, L"exit\t%lu\n", installation());
    std::fclose(report_file);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > deadline) {
            std::wprintf(L"not-released\n");
            return 1;
        }
        Sleep(50);
    }
    return 0;
}

DWORD number(const wchar_t* text)
{
    return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"run" && argc == 5) {
        return run(number(argv[2]), argv[3], argv[4]);
    }
    if (command == L"logon" && argc == 4) {
        return logon(argv[2], number(argv[3]));
    }
    if (command == L"registry" && argc == 2) {
        return registry();
    }
    if ((command == L"suspend" || command == L"resume") && argc == 3) {
        return command == L"suspend" ? suspend_agent(number(argv[2])) : resume_agent(number(argv[2]));
    }
    if (command == L"close" && argc == 3) {
        return close_agent(number(argv[2]));
    }
    if (command == L"killed-updater" && argc == 3) {
        return killed_updater(argv[2]);
    }
    // msiexec /famus PRODUCT_CODE, and msiexec /i PACKAGE PROPERTIES
    if (command == L"msi-repair" && argc == 7) {
        const std::wstring product = argv[6];
        return install_here(argv[2], argv[3], argv[4], number(argv[5]), [&] {
            return MsiReinstallProductW(product.c_str(), REINSTALLMODE_FILEREPLACE | REINSTALLMODE_MACHINEDATA |
                                                             REINSTALLMODE_USERDATA | REINSTALLMODE_SHORTCUT);
        });
    }
    if (command == L"msi-install" && argc == 8) {
        const std::wstring package = argv[6];
        const std::wstring properties = argv[7];
        return install_here(argv[2], argv[3], argv[4], number(argv[5]),
                            [&] { return MsiInstallProductW(package.c_str(), properties.c_str()); });
    }
    std::fwprintf(stderr, L"usage: installer-probe run|logon|registry|suspend|resume|close|killed-updater|msi-repair|msi-install ...\n");
    return 2;
}
