// test helpers: a throw-away installation folder holding the real zenthaHost.exe and the
// stand-ins, running the host in it, and watching what it does from outside
#pragma once

#include <windows.h>

#include "zentha_update_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace harness {

inline std::wstring directory_of(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// the build puts the tests, the host and the stand-ins in one folder
inline std::wstring build_dir()
{
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return directory_of(std::wstring(path.data(), length));
}

inline bool exists(const std::wstring& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

inline std::string read_bytes(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    CloseHandle(file);
    return bytes;
}

inline void write_bytes(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// the stand-ins log in utf-16, a line per event
inline std::vector<std::wstring> read_lines(const std::wstring& path)
{
    const std::string bytes = read_bytes(path);
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                            bytes.size() / sizeof(wchar_t));
    std::vector<std::wstring> lines;
    std::wstring::size_type start = 0;
    for (std::wstring::size_type end = 0; (end = text.find(L'\n', start)) != std::wstring::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// removes what it can; the first error met, or 0 when all went.  not std::filesystem's
// remove_all: its listing goes through the runtime's opendir, which takes no folder whose
// path is longer than MAX_PATH
inline DWORD remove_tree(const std::wstring& dir)
{
    DWORD first_error = 0;
    const auto note = [&](BOOL done) {
        if (!done && first_error == 0) {
            first_error = GetLastError();
        }
    };
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = dir + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                const DWORD error = remove_tree(path + L"\\");
                if (first_error == 0) {
                    first_error = error;
                }
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                note(DeleteFileW(path.c_str()));
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    note(RemoveDirectoryW(dir.c_str()));
    return first_error;
}

// the folder's names, sorted, each folder's with a backslash after it: a folder left or
// made there shows as well as a file, and reads apart from one
inline std::vector<std::wstring> names_in(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            names.push_back((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? name + L"\\" : name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// wine's ntdll has an export of its own that windows' lacks: where a behaviour differs,
// a test or the bench asks which system it is on
inline bool under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline std::string narrow(const std::wstring& text)
{
    std::string bytes(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        static_cast<int>(bytes.size()), nullptr, nullptr);
    return bytes;
}

// a fault of the harness, or of the system under it, and not of the host: it ends the
// test at once, saying what failed
[[noreturn]] inline void harness_fault(const std::string& what, DWORD error)
{
    throw std::runtime_error(what + " (error " + std::to_string(error) + ")");
}
// std::filesystem's errors come from windows (system) or from the c runtime (generic)
[[noreturn]] inline void harness_fault(const std::string& what, const std::error_code& error)
{
    throw std::runtime_error(what + " (" + error.category().name() + " error " +
                             std::to_string(error.value()) + ": " + error.message() + ")");
}

// every program a test starts runs in this job, and so does whatever those start in turn
// (the clients an agent opens): closing the job ends them all, and the system closes it
// when the test process ends, however it ends.  a test that its runner kills for taking
// too long leaves no agent behind to meet the tests after it
inline HANDLE test_job()
{
    static const HANDLE job = [] {
        // under wine the first program that needs the desktop starts the desktop's own
        // process (the taskbar with its notification area) as its child, which would then
        // run in the job and end with it: the test asks for the desktop first, outside
        GetDesktopWindow();
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made == nullptr ||
            !SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            harness_fault("the job for the test's programs cannot be made", GetLastError());
        }
        return made;
    }();
    return job;
}

// how many processes the job has held in all: the test's own and all they started
inline DWORD started_in_job()
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    QueryInformationJobObject(test_job(), JobObjectBasicAccountingInformation, &accounting,
                              sizeof accounting, nullptr);
    return accounting.TotalProcesses;
}

// the processes of the job that are still running
inline std::vector<DWORD> job_processes()
{
    std::vector<ULONG_PTR> buffer(1024);
    for (;;) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR));
        if (QueryInformationJobObject(test_job(), JobObjectBasicProcessIdList, list, size,
                                      nullptr)) {
            return std::vector<DWORD>(list->ProcessIdList,
                                      list->ProcessIdList + list->NumberOfProcessIdsInList);
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

// ends the processes of the job whose program lies in that folder, and waits for their end;
// true when none is left.  a folder name may reach the test in its short form, the
// program's in its long one, so both are compared long
inline bool end_programs_in(const std::wstring& folder, DWORD timeout_ms = 10000)
{
    std::vector<wchar_t> long_folder(32768);
    const DWORD folder_length = GetLongPathNameW(folder.c_str(), long_folder.data(),
                                                 static_cast<DWORD>(long_folder.size()));
    if (folder_length == 0 || folder_length >= long_folder.size()) {
        return true;  // no folder, so nothing runs from it
    }
    const auto in_folder = [&](const std::wstring& program) {
        std::vector<wchar_t> long_program(32768);
        const DWORD length = GetLongPathNameW(program.c_str(), long_program.data(),
                                              static_cast<DWORD>(long_program.size()));
        const wchar_t* path = length != 0 && length < long_program.size() ? long_program.data()
                                                                          : program.c_str();
        return std::wcslen(path) > folder_length &&
               CompareStringOrdinal(path, static_cast<int>(folder_length), long_folder.data(),
                                    static_cast<int>(folder_length), TRUE) == CSTR_EQUAL;
    };
    return wait_until([&] {
        bool any = false;
        for (DWORD id : job_processes()) {
            HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE |
                                             SYNCHRONIZE, FALSE, id);
            if (process == nullptr) {
                continue;
            }
            std::vector<wchar_t> image(32768);
            DWORD length = static_cast<DWORD>(image.size());
            if (QueryFullProcessImageNameW(process, 0, image.data(), &length) &&
                in_folder(std::wstring(image.data(), length)) &&
                WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
                any = true;
                TerminateProcess(process, 99);
                WaitForSingleObject(process, 1000);
            }
            CloseHandle(process);
        }
        return !any;
    }, static_cast<int>(timeout_ms));
}

inline std::wstring temp_root()
{
    return (std::filesystem::temp_directory_path() / L"zentha host tests\\").wstring();
}

// the stand-in files a test can put into an installation
constexpr const wchar_t* UI_STANDIN = L"standin-ui.exe";
constexpr const wchar_t* CORE_STANDIN = L"standin-core.dll";

// a new installation folder with spaces in its path, removed again at the end.  its name is
// never one that exists: an old folder of the same name (a process id is soon used again)
// would bring its old records into the test
struct Install {
    std::wstring root;  // holds the installation and files of the test's own
    std::wstring dir;   // the installation folder, ending in a backslash

    explicit Install(const std::wstring& folder_name = L"Palvero Host")
    {
        namespace fs = std::filesystem;
        static int counter = 0;
        ++counter;
        std::error_code error;
        fs::create_directories(temp_root(), error);
        if (error) {
            harness_fault("the folder for the tests' installations cannot be made: " +
                          narrow(temp_root()), error);
        }
        for (int tries = 0; root.empty(); ++tries) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            const std::wstring name = temp_root() + L"run " +
                                      std::to_wstring(GetCurrentProcessId()) + L" " +
                                      std::to_wstring(counter) + L" " +
                                      std::to_wstring(now.QuadPart) + L"\\";
            // false without an error: a folder of that name is there already
            if (fs::create_directory(name, error)) {
                root = name;
            } else if (error || tries == 100) {
                harness_fault("no new installation folder can be made: " + narrow(name),
                              error ? error : std::make_error_code(std::errc::file_exists));
            }
        }
        // a name with backslashes makes a folder in a folder in ...
        dir = root + folder_name + L"\\";
        if (!fs::create_directories(dir, error)) {
            harness_fault("the installation folder cannot be made: " + narrow(dir), error);
        }
        copy(L"zenthaHost.exe");
    }
    // what still runs from the folder goes first (the clients an agent started end by
    // themselves, but maybe not yet); then the folder, which a program that has just
    // ended may hold for a moment.  a folder that stays is a failure of the test that
    // made it, not a surprise for one that comes later
    ~Install()
    {
        // cppcheck-suppress throwInNoexceptFunction ; a fault of the harness ends the program
        if (!end_programs_in(root)) {
            ADD_FAILURE() << "programs in " << narrow(root) << " would not end";
        }
        DWORD error = 0;
        const bool removed = wait_until([&] {
            error = remove_tree(root);
            return !exists(root);
        }, 10000);
        if (!removed) {
            ADD_FAILURE() << "the installation folder " << narrow(root)
                          << " was not removed within 10 s: error " << error;
        }
    }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    // copies a build product into the installation, under a name of the test's choice
    void copy(const std::wstring& built, const std::wstring& as = L"") const
    {
        const std::wstring target = dir + (as.empty() ? built : as);
        std::error_code error;
        std::filesystem::copy_file(build_dir() + built, target,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            harness_fault("cannot copy " + narrow(built) + " to " + narrow(target), error);
        }
    }
    void with_client() const { copy(UI_STANDIN, L"zenthaHost-ui.exe"); }
    void with_core(const std::wstring& variant = CORE_STANDIN) const
    {
        copy(variant, L"libtandrel.dll");
    }

    std::wstring host() const { return dir + L"zenthaHost.exe"; }
    std::wstring lock_file() const { return dir + ZENTHA_UPDATE_LOCK_NAME; }
    std::vector<std::wstring> client_starts() const { return read_lines(dir + L"standin-ui.log"); }
    std::vector<std::wstring> core_calls() const { return read_lines(dir + L"standin-core.log"); }
};

inline std::wstring quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// a started program, waited for or ended when the test is done with it
struct Process {
    HANDLE handle = nullptr;
    DWORD id = 0;

    Process() = default;
    // one owner of the handle: moved, never copied
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept : handle(other.handle), id(other.id)
    {
        other.handle = nullptr;
    }
    Process& operator=(Process&& other) noexcept
    {
        std::swap(handle, other.handle);
        std::swap(id, other.id);
        return *this;
    }
    ~Process()
    {
        if (handle != nullptr) {
            if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) {
                TerminateProcess(handle, 99);
                WaitForSingleObject(handle, 5000);
            }
            CloseHandle(handle);
        }
    }

    bool running() const { return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT; }

    // the exit code, or STILL_ACTIVE when it did not end in time
    DWORD wait(DWORD timeout_ms = 20000) const
    {
        if (WaitForSingleObject(handle, timeout_ms) != WAIT_OBJECT_0) {
            return STILL_ACTIVE;
        }
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(handle, &code);
        return code;
    }
};

inline HANDLE inheritable_file(const std::wstring& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// how a started program's error mode is set: the system's default (the test's own, which
// a test may have changed for itself, is not handed on), or the test's
enum class ErrorMode { system_default, inherited };

// creates the process in the test's job before it runs a single instruction, so that
// nothing it starts can escape the job either.  the command line is a copy of its own:
// CreateProcessW may write into the buffer it is given
// cppcheck-suppress passedByValue ; the copy is the writable buffer CreateProcessW needs
inline Process start_in_job(const std::wstring& program, std::wstring command_line,
                            const std::wstring& working_dir, STARTUPINFOW& startup,
                            bool inherit_handles, DWORD flags, ErrorMode error_mode)
{
    if (error_mode == ErrorMode::system_default) {
        flags |= CREATE_DEFAULT_ERROR_MODE;
    }
    PROCESS_INFORMATION info{};
    Process started;
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit_handles,
                        flags | CREATE_SUSPENDED, nullptr,
                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &info)) {
        const DWORD error = GetLastError();
        harness_fault("cannot start " + narrow(program), error);
    }
    started.handle = info.hProcess;
    started.id = info.dwProcessId;
    if (!AssignProcessToJobObject(test_job(), info.hProcess)) {
        const DWORD error = GetLastError();
        CloseHandle(info.hThread);
        harness_fault("cannot put " + narrow(program) + " into the test's job", error);
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    return started;
}

// starts a program with the given command-line tail; its standard error goes to a file
inline Process start(const std::wstring& program, const std::wstring& arguments,
                     const std::wstring& working_dir, const std::wstring& stderr_file,
                     ErrorMode error_mode = ErrorMode::system_default)
{
    const std::wstring command_line = quoted(program) + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // the child has its own copy of the file's handle; ours goes whatever happens
    const std::unique_ptr<void, decltype(&CloseHandle)> error(
        stderr_file.empty() ? nullptr : inheritable_file(stderr_file), &CloseHandle);
    if (error != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = error.get();
    }
    return start_in_job(program, command_line, working_dir, startup, error != nullptr, 0,
                        error_mode);
}

struct Outcome {
    DWORD exit_code;
    std::string error_output;  // the bytes the host wrote to standard error
};

// runs the host to its end, by default from a folder other than the installation
inline Outcome run_host(const Install& install, const std::wstring& arguments,
                        std::wstring working_dir = L"",
                        ErrorMode error_mode = ErrorMode::system_default)
{
    if (working_dir.empty()) {
        working_dir = install.root;
    }
    const std::wstring error_file = install.root + L"stderr.txt";
    Process host = start(install.host(), arguments, working_dir, error_file, error_mode);
    const DWORD code = host.wait();
    return {code, read_bytes(error_file)};
}

}  // namespace harness
