// zentha-update-session.exe, the session that spans an installer's steps, run as an
// installer runs it against real agents of an installation; and the kit's dll, called as
// an installer calls it.  wine checks no access, neither of files nor of pipes (a pipe
// that only administrators may open opens for anyone there), and every process of a
// prefix runs with administrators' rights: that only administrators may end a session is
// left to the release guide's checklist
#include "support/kit_dll.h"
#include "support/tray_watch.h"
#include "tray/update_lock.h"
#include "zentha_update_session.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <type_traits>
#include <vector>

using namespace harness;

namespace {

constexpr const wchar_t* TOOL = L"zentha-update-session.exe";
constexpr const wchar_t* HOLDER_FOLDER_PREFIX = L"\\zentha-update-session-";

std::wstring tool()
{
    return build_dir() + TOOL;
}

// the installation folder as an installer names it: a quoted path that ended in a
// backslash would end in an escaped quote
std::wstring folder_argument(const Install& install)
{
    return quoted(install.dir.substr(0, install.dir.size() - 1));
}

// runs the tool to its end; the test's process is its installer
Outcome run_tool(const Install& install, const std::wstring& arguments, const std::wstring& program = tool())
{
    static int runs = 0;
    const std::wstring error_file = install.root + L"tool " + std::to_wstring(++runs) + L".txt";
    Process step = start(program, arguments, install.root, error_file);
    const DWORD code = step.wait(60000);
    return {code, read_bytes(error_file)};
}

// the agent's own look at the lock file: true when refused by an exclusive lock on byte 0
bool look_is_refused(const std::wstring& lock_file)
{
    update_lock_path = lock_file;
    return probe_update_lock();
}

std::wstring image_of(HANDLE process)
{
    std::vector<wchar_t> image(32768);
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
        return {};
    }
    return std::wstring(image.data(), length);
}

// the session's holder, among the test's processes: the tool, run from its copy in a
// folder of its own.  none, when no holder runs
Process find_holder()
{
    Process holder;
    for (DWORD id : job_processes()) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
        if (process == nullptr) {
            continue;
        }
        const std::wstring image = image_of(process);
        if (holder.handle == nullptr && image.find(HOLDER_FOLDER_PREFIX) != std::wstring::npos &&
            image.size() > wcslen(TOOL) && image.compare(image.size() - wcslen(TOOL), std::wstring::npos, TOOL) == 0 &&
            WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
            holder.handle = process;
            holder.id = id;
        } else {
            CloseHandle(process);
        }
    }
    return holder;
}

std::wstring folder_of(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

// one line, as the tool says each failure
bool one_line(const std::string& text)
{
    return text.size() > 2 && text.find('\n') == text.size() - 1 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// an agent that runs, seen after two of its looks at the lock file
bool runs_on(const Agent& agent)
{
    return agent.window != nullptr && agent.process.wait(1200) == STILL_ACTIVE;
}


// the hash (fnv-1a, 64 bits) of the folder's name as the file system gives it, in upper
// case, that names the installation's record; an earlier tool named its folder and pipe
// by it, names that anyone can compute and take first
std::wstring installation_hash(const Install& install)
{
    HANDLE folder = CreateFileW(install.dir.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::vector<wchar_t> name(32768);
    const DWORD length = GetFinalPathNameByHandleW(folder, name.data(), static_cast<DWORD>(name.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(folder);
    std::wstring final_name(name.data(), length);
    if (!final_name.empty() && final_name.back() == L'\\') {
        final_name.pop_back();
    }
    std::wstring upper(final_name.size(), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, final_name.data(), static_cast<int>(final_name.size()),
                  upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    unsigned long long hash = 0xcbf29ce484222325ULL;
    for (const wchar_t unit : upper) {
        hash = (hash ^ unit) * 0x100000001b3ULL;
    }
    wchar_t hex[17];
    swprintf(hex, 17, L"%016llx", hash);
    return hex;
}

// the names that anyone can compute from the installation's path
std::wstring computed_folder(const Install& install)
{
    wchar_t windows[MAX_PATH];
    GetSystemWindowsDirectoryW(windows, MAX_PATH);
    return std::wstring(windows) + L"\\Temp\\zentha-update-session-" + installation_hash(install);
}

std::wstring computed_pipe(const Install& install)
{
    return L"\\\\.\\pipe\\zentha-update-session-" + installation_hash(install);
}

std::wstring record_key(const Install& install)
{
    return L"SOFTWARE\\zentha-update-session-" + installation_hash(install);
}

// the session's record, as the tool writes it in a key of the machine's that only
// administrators and SYSTEM may write: where its holder's folder and pipe are
struct Record {
    bool there = false;
    std::wstring folder;
    std::wstring pipe;
};

Record recorded(const Install& install)
{
    struct {
        wchar_t folder[MAX_PATH + 1];
        wchar_t pipe[96];
        DWORD volume, index_high, index_low;
    } value{};
    DWORD size = sizeof value;
    Record record;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, record_key(install).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return record;
    }
    record.there = true;
    if (RegQueryValueExW(key, L"session", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        size == sizeof value) {
        value.folder[MAX_PATH] = L'\0';
        value.pipe[95] = L'\0';
        record.folder = value.folder;
        record.pipe = value.pipe;
    }
    RegCloseKey(key);
    return record;
}

// a pipe that a user made, owned by everyone as a user's object could be (a user cannot
// make one that administrators own), served by the test: it answers the first client as
// a holder would ("done") and keeps what it was told
struct StrangersPipe {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string told;
    bool connected = false;
    std::thread server;

    explicit StrangersPipe(const std::wstring& name)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                             nullptr);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 4, 4096, 65536, 0, &attributes);
        LocalFree(descriptor);
        if (pipe != INVALID_HANDLE_VALUE) {
            server = std::thread([this] { serve(); });
        }
    }
    ~StrangersPipe()
    {
        SetEvent(event);
        if (server.joinable()) {
            server.join();
        }
        if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
        }
        CloseHandle(event);
    }
    StrangersPipe(const StrangersPipe&) = delete;
    StrangersPipe& operator=(const StrangersPipe&) = delete;

    bool made() const { return pipe != INVALID_HANDLE_VALUE; }

    // one overlapped call, waited for until it is done or the test is done with the pipe;
    // a call that is cancelled is waited for, for a moment, before its buffers go
    bool finish(BOOL started, OVERLAPPED& io, DWORD& bytes, DWORD ms)
    {
        if (started || GetLastError() == ERROR_PIPE_CONNECTED) {
            return started ? GetOverlappedResult(pipe, &io, &bytes, FALSE) != FALSE : true;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        const HANDLE waited[2] = {io.hEvent, event};
        if (WaitForMultipleObjects(2, waited, FALSE, ms) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &io);
            WaitForSingleObject(io.hEvent, 2000);
            return false;
        }
        return GetOverlappedResult(pipe, &io, &bytes, FALSE) != FALSE;
    }

    void serve()
    {
        HANDLE io_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED io{};
        io.hEvent = io_event;
        DWORD bytes = 0;
        connected = finish(ConnectNamedPipe(pipe, &io), io, bytes, 60000);
        std::vector<char> request(65536);
        io = OVERLAPPED{};
        io.hEvent = io_event;
        ResetEvent(io_event);
        // a client that asks something says it at once
        if (connected &&
            finish(ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), nullptr, &io), io, bytes, 3000)) {
            told.assign(request.data(), bytes);
            // and is answered as a holder answers: done
            const DWORD done[2] = {0, 0};
            io = OVERLAPPED{};
            io.hEvent = io_event;
            ResetEvent(io_event);
            finish(WriteFile(pipe, done, sizeof done, nullptr, &io), io, bytes, 3000);
            WaitForSingleObject(event, 5000);
        }
        CloseHandle(io_event);
    }
};

// begin run as an installer's step runs it, by a stand-in installer that stays once begin
// has returned: the installer, whose end ends the session
Process installer_that_began(const Install& install)
{
    const std::wstring result = install.root + L"begin result.txt";
    const std::wstring installer_errors = install.root + L"installer errors.txt";
    Process installer = start(build_dir() + L"standin-installer.exe",
                              quoted(result) + L" " + quoted(tool()) + L" begin " + folder_argument(install),
                              install.root, installer_errors);
    EXPECT_TRUE(wait_until([&] { return !read_bytes(result).empty() || !installer.running(); }, 60000))
        << "begin did not return";
    EXPECT_EQ(read_bytes(result), "0") << read_bytes(installer_errors);
    return installer;
}

// the tool's sessions, as an installer, which runs elevated, has them: on windows these run
// only from an elevated prompt (wine runs every process so)
class SessionTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!runs_as_administrator()) {
            GTEST_SKIP() << "zentha-update-session needs administrators' rights: run the tests elevated";
        }
    }
};

TEST_F(SessionTool, BeginEndsTheAgentsAndHoldsUntilEndThenAnAgentRunsAgain)
{
    Install install(L"Palvero Host\\with spaces");
    // a build other than the installed one: the host with bytes of its own after its image
    const std::wstring built = install.root + L"new zenthaHost.exe";
    write_bytes(built, read_bytes(install.host()) + "the new build");
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    const Outcome began = run_tool(install, L"begin " + folder_argument(install));
    ASSERT_EQ(began.exit_code, 0u) << began.error_output;
    EXPECT_EQ(began.error_output, "") << "begin said something on success";
    // begin returns once the host is free: the installer replaces it at once
    EXPECT_TRUE(MoveFileExW(built.c_str(), install.host().c_str(), MOVEFILE_REPLACE_EXISTING))
        << "the host cannot be replaced when begin has returned: error " << GetLastError();
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the agent did not end";
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    const std::wstring holder_folder = folder_of(image_of(holder.handle));
    EXPECT_EQ(recorded(install).folder, holder_folder) << "the record does not name the holder's folder";
    // the holder keeps its folder open without sharing its deletion: nobody renames it
    EXPECT_FALSE(MoveFileW(holder_folder.c_str(), (holder_folder + L" moved").c_str()))
        << "the holder's folder can be renamed while the holder runs";
    EXPECT_TRUE(look_is_refused(install.lock_file())) << "no session holds";
    {
        Agent meanwhile(install, L"--tray");
        EXPECT_EQ(meanwhile.process.wait(5000), 0u) << "an agent started in the session ran on";
    }

    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 0u) << ended.error_output;
    EXPECT_EQ(ended.error_output, "");
    EXPECT_EQ(holder.wait(5000), 0u) << "the holder did not end with the session";
    EXPECT_FALSE(exists(install.lock_file())) << "the lock file stays";
    EXPECT_FALSE(exists(holder_folder)) << "the holder's copy stays: " << narrow(holder_folder);
    EXPECT_FALSE(recorded(install).there) << "the session's record stays: " << narrow(record_key(install));
    EXPECT_EQ(names_in(install.dir), std::vector<std::wstring>{L"zenthaHost.exe"});
    EXPECT_NE(read_bytes(install.host()).find("the new build"), std::string::npos) << "the new build is not in place";
    Agent after(install, L"--tray");
    EXPECT_TRUE(runs_on(after)) << "no agent runs after the session";
}

// msiexec runs the tool from a temporary file of its Binary table and deletes it once the
// step has returned; an nsis installer removes its plug-ins folder at its end.  the
// holder runs from a copy of its own and works in its own folder, so the file that begin
// ran from, and its folder, can go while the session holds; the session ends as it should
TEST_F(SessionTool, TheFileThatBeginRanFromCanGoWhileTheSessionHolds)
{
    Install install;
    const std::wstring temporary_folder = install.root + L"installer temp";
    const std::wstring temporary_file = temporary_folder + L"\\MSI5F2A.tmp";
    ASSERT_TRUE(CreateDirectoryW(temporary_folder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(tool().c_str(), temporary_file.c_str(), TRUE));
    const Outcome began = run_tool(install, L"begin " + folder_argument(install), temporary_file);
    ASSERT_EQ(began.exit_code, 0u) << began.error_output;
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    EXPECT_TRUE(DeleteFileW(temporary_file.c_str())) << "the file begin ran from stays in use: error " << GetLastError();
    EXPECT_TRUE(RemoveDirectoryW(temporary_folder.c_str())) << "its folder stays in use: error " << GetLastError();
    EXPECT_TRUE(look_is_refused(install.lock_file())) << "no session holds";
    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 0u) << ended.error_output;
    EXPECT_EQ(holder.wait(5000), 0u) << "the holder did not end with the session";
    EXPECT_FALSE(exists(install.lock_file()));
}

// the installer, a stand-in that ran begin and stays, is ended: its session ends with it
TEST_F(SessionTool, TheSessionEndsWhenTheProcessThatRanBeginEnds)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    Process installer = installer_that_began(install);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the agent did not end";
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    const std::wstring holder_folder = folder_of(image_of(holder.handle));
    EXPECT_TRUE(look_is_refused(install.lock_file())) << "no session holds";

    TerminateProcess(installer.handle, 1);
    ASSERT_EQ(installer.wait(5000), 1u);
    EXPECT_EQ(holder.wait(10000), 0u) << "the holder did not end with its installer";
    EXPECT_FALSE(exists(install.lock_file())) << "the lock file stays";
    Agent after(install, L"--tray");
    EXPECT_TRUE(runs_on(after)) << "no agent runs after the session ended by itself";
    // nothing is left to end; the copy that the holder left goes with this end
    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 7u) << ended.error_output;
    EXPECT_FALSE(exists(holder_folder)) << "the holder's copy stays: " << narrow(holder_folder);
}

TEST_F(SessionTool, TheSessionEndsByItselfAtItsBound)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    // the bound counts from the moment the session held, after begin was asked and just
    // before it returned
    const ULONGLONG asked = GetTickCount64();
    const Outcome began = run_tool(install, L"begin " + folder_argument(install) + L" --bound 4");
    ASSERT_EQ(began.exit_code, 0u) << began.error_output;
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    EXPECT_EQ(holder.wait(1000), STILL_ACTIVE) << "the session ended long before its bound";
    EXPECT_TRUE(look_is_refused(install.lock_file())) << "the session does not hold until its bound";
    EXPECT_EQ(holder.wait(15000), 0u) << "the session did not end at its bound";
    EXPECT_GE(GetTickCount64() - asked, 4000u) << "the session ended before its bound";
    EXPECT_FALSE(exists(install.lock_file())) << "the lock file stays";
    Agent after(install, L"--tray");
    EXPECT_TRUE(runs_on(after)) << "no agent runs after the bound";
    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 7u) << ended.error_output;
}

// the same folder, however written, has one session: a second begin is refused, and the
// first holds on until its end
TEST_F(SessionTool, ASecondBeginWhileOneHoldsIsRefusedAndTheFirstHoldsOn)
{
    Install install;
    const Outcome began = run_tool(install, L"begin " + folder_argument(install));
    ASSERT_EQ(began.exit_code, 0u) << began.error_output;
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running());
    std::wstring upper_case = install.dir;
    CharUpperBuffW(upper_case.data(), static_cast<DWORD>(upper_case.size()));
    const struct {
        const char* what;
        std::wstring folder;
    } agains[] = {
        {"the same folder again", folder_argument(install)},
        // a backslash before a closing quote is doubled, or it would escape the quote
        {"with its trailing separator", quoted(install.dir + L"\\")},
        {"in another case", quoted(upper_case.substr(0, upper_case.size() - 1))},
    };
    for (const auto& c : agains) {
        const Outcome again = run_tool(install, L"begin " + c.folder);
        EXPECT_EQ(again.exit_code, 4u) << c.what << ": " << again.error_output;
        EXPECT_NE(again.error_output.find("holds for"), std::string::npos) << c.what << ": " << again.error_output;
        EXPECT_TRUE(one_line(again.error_output)) << c.what << ": " << again.error_output;
        EXPECT_TRUE(holder.running()) << c.what << ": the first session's holder ended";
        EXPECT_TRUE(look_is_refused(install.lock_file())) << c.what << ": the first session no longer holds";
    }
    Agent agent(install, L"--tray");
    EXPECT_EQ(agent.process.wait(5000), 0u) << "an agent started in the first session ran on";
    const Outcome ended = run_tool(install, L"end " + quoted(upper_case.substr(0, upper_case.size() - 1)));
    EXPECT_EQ(ended.exit_code, 0u) << "ended in another case: " << ended.error_output;
    EXPECT_EQ(holder.wait(5000), 0u);
    EXPECT_FALSE(exists(install.lock_file()));
    const Outcome again = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(again.exit_code, 7u) << again.error_output;
}

// begin gives up once the host stays in use past its wait, says who holds it, and leaves
// no session.  wine's restart manager lists no process, so there it says that it names
// none; windows names the process that keeps the file
TEST_F(SessionTool, BeginNamesWhatKeepsTheHostInUseAndLeavesNoSession)
{
    for (const bool runs : {true, false}) {
        const char* what = runs ? "a program that runs from it" : "a handle that shares no writing";
        Install install;
        // a program that never looks at the lock file, in the host's place
        install.copy(L"standin-ui-window.exe", L"zenthaHost.exe");
        Process program;
        std::unique_ptr<HeldFile> held;
        DWORD holder_id = GetCurrentProcessId();
        if (runs) {
            program = start(install.host(), L"", install.dir, L"");
            ASSERT_TRUE(wait_until([&] { return find_window_of(program.id, L"#32770") != nullptr; }))
                << what << ": its window never came";
            holder_id = program.id;
        } else {
            held = std::make_unique<HeldFile>(install.host(), FILE_SHARE_READ);
            ASSERT_TRUE(held->open()) << what;
        }
        const std::vector<std::wstring> names = names_in(install.dir);
        const ULONGLONG asked = GetTickCount64();
        const Outcome began = run_tool(install, L"begin " + folder_argument(install) + L" --wait 1");
        EXPECT_EQ(began.exit_code, 6u) << what << ": " << began.error_output;
        EXPECT_GE(GetTickCount64() - asked, 1000u) << what << ": it did not wait";
        EXPECT_NE(began.error_output.find("stays in use past 1 s"), std::string::npos) << what << ": " << began.error_output;
        EXPECT_TRUE(one_line(began.error_output)) << what << ": " << began.error_output;
        if (under_wine()) {
            EXPECT_NE(began.error_output.find("the restart manager names no process"), std::string::npos)
                << what << ": " << began.error_output;
        } else {
            EXPECT_NE(began.error_output.find("(process " + std::to_string(holder_id) + ")"), std::string::npos)
                << what << ": " << began.error_output;
        }
        EXPECT_FALSE(find_holder().running()) << what << ": a holder stays";
        EXPECT_FALSE(exists(install.lock_file())) << what << ": the lock file stays";
        EXPECT_EQ(names_in(install.dir), names) << what << ": the folder's files changed";
        const Outcome ended = run_tool(install, L"end " + folder_argument(install));
        EXPECT_EQ(ended.exit_code, 7u) << what << ": " << ended.error_output;
        if (runs) {
            PostMessageW(find_window_of(program.id, L"#32770"), WM_CLOSE, 0, 0);
        }
    }
}

// each refusal is one line and an exit code of its own; no session begins, no holder is
// left, nothing in the folder changes, and an agent that runs keeps running
TEST_F(SessionTool, BadInputIsRefusedWithACodeOfItsOwnAndNothingChanged)
{
    Install install;
    const std::wstring folder = folder_argument(install);
    const std::wstring missing = quoted(install.root + L"not there");
    const std::wstring without_host = quoted(install.root.substr(0, install.root.size() - 1));
    const std::wstring a_file = quoted(install.host());
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    const std::vector<std::wstring> names = names_in(install.dir);
    const struct {
        const char* what;
        std::wstring arguments;
        DWORD code;
        const char* says;
    } cases[] = {
        {"no arguments", L"", 2, "usage: "},
        {"an unknown command", L"update " + folder, 2, "usage: "},
        {"begin without a folder", L"begin", 2, "usage: "},
        {"an empty folder name", L"begin \"\"", 2, "usage: "},
        {"an unknown option", L"begin " + folder + L" --force", 2, "usage: "},
        {"a bound of nothing", L"begin " + folder + L" --bound", 2, "usage: "},
        {"a bound of 0", L"begin " + folder + L" --bound 0", 2, "usage: "},
        {"a bound past an hour", L"begin " + folder + L" --bound 3601", 2, "usage: "},
        {"a bound that is no number", L"begin " + folder + L" --bound ten", 2, "usage: "},
        {"a wait past ten minutes", L"begin " + folder + L" --wait 601", 2, "usage: "},
        {"an option of begin given to end", L"end " + folder + L" --bound 10", 2, "usage: "},
        {"begin in a folder that does not exist", L"begin " + missing, 3, "no installation folder"},
        {"end in a folder that does not exist", L"end " + missing, 3, "no installation folder"},
        {"begin given a file", L"begin " + a_file, 3, "no installation folder"},
        {"begin in a folder without zenthaHost.exe", L"begin " + without_host, 3, "no zenthaHost.exe in"},
        {"end in a folder without zenthaHost.exe", L"end " + without_host, 7, "no session holds for"},
        {"end with no session", L"end " + folder, 7, "no session holds for"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run_tool(install, c.arguments);
        EXPECT_EQ(outcome.exit_code, c.code) << c.what << ": " << outcome.error_output;
        EXPECT_EQ(outcome.error_output.rfind("zentha-update-session: ", 0) == 0 ||
                      outcome.error_output.rfind("usage: ", 0) == 0,
                  true)
            << c.what << ": " << outcome.error_output;
        EXPECT_NE(outcome.error_output.find(c.says), std::string::npos) << c.what << ": " << outcome.error_output;
        EXPECT_TRUE(one_line(outcome.error_output)) << c.what << ": " << outcome.error_output;
        EXPECT_FALSE(find_holder().running()) << c.what << ": a holder runs";
        EXPECT_EQ(names_in(install.dir), names) << c.what << ": the folder's files changed";
    }
    EXPECT_FALSE(exists(install.root + L"not there"));
    EXPECT_TRUE(runs_on(agent)) << "the agent did not run on";
}

// only administrators and SYSTEM may end a session: the holder's pipe lets nobody else in.
// wine keeps a pipe's list as it was given, but checks no pipe's access: a pipe that lets
// SYSTEM alone in opens for any process of a prefix there.  so the list is read back here,
// and that a user's end is refused is on the release guide's checklist.  windows maps the
// list's generic rights to a pipe's own when it makes the pipe; wine keeps them
TEST_F(SessionTool, TheSessionsPipeLetsAdministratorsAndSystemAloneIn)
{
    Install install;
    const Outcome began = run_tool(install, L"begin " + folder_argument(install));
    ASSERT_EQ(began.exit_code, 0u) << began.error_output;
    const std::wstring pipe_name = recorded(install).pipe;
    ASSERT_FALSE(pipe_name.empty()) << "no session's record";
    HANDLE pipe = CreateFileW(pipe_name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << "no pipe " << narrow(pipe_name) << ": error " << GetLastError();
    if (pipe != INVALID_HANDLE_VALUE) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        wchar_t* text = nullptr;
        const SECURITY_INFORMATION asked = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
        ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, asked, nullptr, nullptr, nullptr, nullptr, &descriptor),
                  DWORD(ERROR_SUCCESS));
        ASSERT_TRUE(
            ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, asked, &text, nullptr));
        const std::wstring access = text;
        LocalFree(text);
        LocalFree(descriptor);
        CloseHandle(pipe);
        // owned by administrators, which a user's pipe cannot be: what begin and end go by
        EXPECT_TRUE(access == L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)" || access == L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)")
            << narrow(access);
    }
    // clients that come and go asking for nothing, before the holder listens or while it
    // does, leave the session holding, and the holder serves the next one
    for (int i = 0; i < 5; ++i) {
        HANDLE look = CreateFileW(pipe_name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (look != INVALID_HANDLE_VALUE) {
            CloseHandle(look);
        }
    }
    EXPECT_TRUE(look_is_refused(install.lock_file())) << "the session no longer holds";
    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 0u) << ended.error_output;
}

// what a user on the same machine may make first, of the names that the tool's folder and
// pipe once had, computed from the installation's path: a folder in the windows folder's
// Temp (users may add folders and files there) with a decoy of the tool's copy and a file
// of the user's, a plain file of that name, a pipe of that name (anyone may make a pipe of
// a name that is free).  none of it is the tool's: it stays as its maker left it, nothing
// in it is deleted, the pipe is told nothing, and begin and end go on.  wine checks no
// access, so the test's own objects play the user's; the pipe is owned by everyone, as a
// user's could be, which wine keeps as windows does
TEST_F(SessionTool, AUsersObjectOfANameTheToolCouldUseIsLeftAsItIsAndBlocksNothing)
{
    enum class Made { folder_with_a_decoy, file, pipe };
    for (const Made made : {Made::folder_with_a_decoy, Made::file, Made::pipe}) {
        const char* what = made == Made::folder_with_a_decoy ? "a user's folder with a decoy"
                           : made == Made::file            ? "a user's file"
                                                           : "a user's pipe";
        Install install;
        const std::wstring folder = computed_folder(install);
        std::unique_ptr<StrangersPipe> pipe;
        if (made == Made::folder_with_a_decoy) {
            ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << what << ": error " << GetLastError();
            write_bytes(folder + L"\\zentha-update-session.exe", "the user's decoy");
            write_bytes(folder + L"\\notes.txt", "the user's own");
        } else if (made == Made::file) {
            write_bytes(folder, "the user's file");
        } else {
            pipe = std::make_unique<StrangersPipe>(computed_pipe(install));
            ASSERT_TRUE(pipe->made()) << what << ": error " << GetLastError();
        }
        const Outcome began = run_tool(install, L"begin " + folder_argument(install));
        EXPECT_EQ(began.exit_code, 0u) << what << ": " << began.error_output;
        const Process holder = find_holder();
        EXPECT_TRUE(holder.running()) << what << ": no holder runs the session";
        EXPECT_TRUE(look_is_refused(install.lock_file())) << what << ": no session holds";
        const Outcome ended = run_tool(install, L"end " + folder_argument(install));
        EXPECT_EQ(ended.exit_code, 0u) << what << ": " << ended.error_output;
        EXPECT_EQ(holder.wait(5000), 0u) << what << ": the holder did not end with the session";
        if (made == Made::folder_with_a_decoy) {
            EXPECT_EQ(names_in(folder + L"\\"), (std::vector<std::wstring>{L"notes.txt", L"zentha-update-session.exe"}))
                << what;
            EXPECT_EQ(read_bytes(folder + L"\\zentha-update-session.exe"), "the user's decoy") << what;
            DeleteFileW((folder + L"\\zentha-update-session.exe").c_str());
            DeleteFileW((folder + L"\\notes.txt").c_str());
            RemoveDirectoryW(folder.c_str());
        } else if (made == Made::file) {
            EXPECT_EQ(read_bytes(folder), "the user's file") << what;
            DeleteFileW(folder.c_str());
        } else {
            EXPECT_EQ(pipe->told, "") << what << ": the user's pipe was told something";
        }
        EXPECT_FALSE(recorded(install).there) << what << ": the session's record stays";
    }
}

// a holder that ended by itself (its installer ended) leaves its folder and record, for the
// next begin or end to remove.  whatever stands in the folder's place by then is not the
// folder, and end deletes nothing in it: nothing outside the holder's folder is deleted.
// on windows only administrators may rename the holder's folder (its access list, which
// wine does not enforce); here the test renames it, to put in its place what a link would
// lead to: another folder with a file of the copy's name.  end opens the folder by handle
// and compares its volume and file index with the record's, which tells the two apart on
// windows as under wine.  a link, or a junction to an object-manager link, in the folder's
// place is on the release guide's checklist: wine makes no links of its own
TEST_F(SessionTool, WhatStandsInTheHoldersFolderPlaceOnceItEndedIsLeftAsItIs)
{
    Install install;
    Process installer = installer_that_began(install);
    ASSERT_FALSE(HasFailure());
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    const std::wstring holder_folder = folder_of(image_of(holder.handle));
    TerminateProcess(installer.handle, 1);
    ASSERT_EQ(holder.wait(10000), 0u) << "the holder did not end with its installer";
    const std::wstring moved = holder_folder + L" moved";
    ASSERT_TRUE(MoveFileW(holder_folder.c_str(), moved.c_str())) << "error " << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(holder_folder.c_str(), nullptr)) << "error " << GetLastError();
    const std::wstring another = holder_folder + L"\\zentha-update-session.exe";
    write_bytes(another, "another's file");

    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 7u) << ended.error_output;
    EXPECT_EQ(read_bytes(another), "another's file") << "end deleted in a folder that is not the holder's";
    EXPECT_FALSE(recorded(install).there) << "the session's record stays";
    DeleteFileW(another.c_str());
    RemoveDirectoryW(holder_folder.c_str());
    DeleteFileW((moved + L"\\zentha-update-session.exe").c_str());
    RemoveDirectoryW(moved.c_str());
    const Outcome again = run_tool(install, L"begin " + folder_argument(install));
    EXPECT_EQ(again.exit_code, 0u) << again.error_output;
    EXPECT_EQ(run_tool(install, L"end " + folder_argument(install)).exit_code, 0u);
}

// once a holder has ended by itself, a user may make a pipe of its name (anyone may list
// the pipes that are there, so the name was to be seen) and answer end as a holder would.
// end trusts a pipe only when administrators or SYSTEM own it, which a user's cannot be:
// the stranger is told nothing, not even the installation's path, and its answer ends no
// session.  wine keeps a pipe's owner as it was given, as windows does
TEST_F(SessionTool, AStrangersPipeOfTheHoldersNameIsToldNothingAndEndsNoSession)
{
    Install install;
    const Outcome began = run_tool(install, L"begin " + folder_argument(install) + L" --bound 2");
    ASSERT_EQ(began.exit_code, 0u) << began.error_output;
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    const std::wstring pipe_name = recorded(install).pipe;
    ASSERT_FALSE(pipe_name.empty()) << "no session's record";
    ASSERT_EQ(holder.wait(15000), 0u) << "the session did not end at its bound";
    {
        StrangersPipe stranger(pipe_name);
        ASSERT_TRUE(stranger.made()) << "error " << GetLastError();
        const Outcome ended = run_tool(install, L"end " + folder_argument(install));
        EXPECT_EQ(ended.exit_code, 7u) << ended.error_output;
        EXPECT_NE(ended.error_output.find("was told nothing"), std::string::npos) << ended.error_output;
        EXPECT_TRUE(one_line(ended.error_output)) << ended.error_output;
        EXPECT_EQ(stranger.told, "") << "end told a stranger's pipe something";
    }
    EXPECT_FALSE(recorded(install).there) << "the session's record stays";
    const Outcome again = run_tool(install, L"begin " + folder_argument(install));
    EXPECT_EQ(again.exit_code, 0u) << again.error_output;
    EXPECT_EQ(run_tool(install, L"end " + folder_argument(install)).exit_code, 0u);
}

// the holder's copy is of the running tool, never of the file that has its name by then:
// begin started suspended (nothing of it has run), its file renamed and another program
// put in its place, then let run.  begin says that its file changed and stops; no program
// runs as the holder, and nothing is left.  windows lets a running program's file be
// renamed, as wine does, and both keep the name it was started by as the module's
TEST_F(SessionTool, BeginCopiesTheRunningToolNotTheFileThatTookItsName)
{
    Install install;
    const std::wstring temporary_folder = install.root + L"installer temp";
    const std::wstring temporary_file = temporary_folder + L"\\MSI5F2A.tmp";
    ASSERT_TRUE(CreateDirectoryW(temporary_folder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(tool().c_str(), temporary_file.c_str(), TRUE));
    const std::wstring error_file = install.root + L"begin errors.txt";
    std::wstring line = quoted(temporary_file) + L" begin " + folder_argument(install) + L" --wait 1";
    const std::unique_ptr<void, decltype(&CloseHandle)> errors(inheritable_file(error_file), &CloseHandle);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = errors.get();
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(temporary_file.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                               nullptr, install.root.c_str(), &startup, &info))
        << "error " << GetLastError();
    Process begin;
    begin.handle = info.hProcess;
    begin.id = info.dwProcessId;
    ASSERT_TRUE(AssignProcessToJobObject(test_job(), info.hProcess)) << "error " << GetLastError();
    EXPECT_TRUE(MoveFileW(temporary_file.c_str(), (temporary_folder + L"\\renamed.tmp").c_str()))
        << "error " << GetLastError();
    EXPECT_TRUE(CopyFileW((build_dir() + L"standin-ui-window.exe").c_str(), temporary_file.c_str(), FALSE))
        << "error " << GetLastError();
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    const DWORD code = begin.wait(60000);
    const std::string said = read_bytes(error_file);
    EXPECT_EQ(code, 1u) << said;
    EXPECT_NE(said.find("the tool's file is not the one that runs"), std::string::npos) << said;
    EXPECT_TRUE(one_line(said)) << said;
    EXPECT_FALSE(find_holder().running()) << "a program runs as the holder";
    EXPECT_FALSE(recorded(install).there) << "the session's record stays";
    EXPECT_FALSE(exists(install.lock_file())) << "the lock file stays";
}

// begin refuses an installation folder that someone other than administrators, SYSTEM or
// the system's installer may write: as SYSTEM it would replace and delete files where that
// user may plant links.  wine makes a folder's access list of its unix mode: a list that
// gives everyone full access sets the mode's write bits for others, which wine reads back
// as everyone's writing, as windows reads the list itself.  wine keeps no owners (every
// file is the unix user's, the token's user), so a folder that a user owns cannot be made
// here: that refusal is on the release guide's checklist
TEST_F(SessionTool, BeginRefusesAnInstallationFolderThatOthersMayWrite)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                         &descriptor, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
        std::wstring path = install.dir;
        EXPECT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        list, nullptr),
                  DWORD(ERROR_SUCCESS));
        LocalFree(descriptor);
    }
    const std::vector<std::wstring> names = names_in(install.dir);
    const Outcome began = run_tool(install, L"begin " + folder_argument(install));
    EXPECT_EQ(began.exit_code, 9u) << began.error_output;
    EXPECT_NE(began.error_output.find("is not administrators' own, Everyone may write it"), std::string::npos)
        << began.error_output;
    EXPECT_TRUE(one_line(began.error_output)) << began.error_output;
    EXPECT_FALSE(find_holder().running()) << "a holder runs";
    EXPECT_FALSE(recorded(install).there) << "a session's record was made";
    EXPECT_FALSE(exists(install.lock_file())) << "the lock file was made";
    EXPECT_EQ(names_in(install.dir), names) << "the folder's files changed";
    EXPECT_TRUE(runs_on(agent)) << "the agent did not run on";
}

// a holder killed at any step leaves its record and folder, and no lock (the system lets
// go of a killed process's): the next begin finds them, removes them through the folder's
// handle and begins, and end ends that session.  killed while its session holds, and
// while it waits for the host, when the begin that waited for it says so and cleans up
TEST_F(SessionTool, AKilledHoldersLeftoversGoAndTheNextBeginAndEndWork)
{
    for (const bool waiting : {false, true}) {
        const char* what = waiting ? "killed while it waits for the host" : "killed while the session holds";
        Install install;
        std::unique_ptr<HeldFile> held;
        if (waiting) {
            held = std::make_unique<HeldFile>(install.host(), FILE_SHARE_READ);
            ASSERT_TRUE(held->open()) << what;
        }
        const std::wstring error_file = install.root + L"killed begin.txt";
        Process began = start(tool(), L"begin " + folder_argument(install) + (waiting ? L" --wait 30" : L""),
                              install.root, error_file);
        // the holder writes the record anew once it holds the lock
        ASSERT_TRUE(wait_until([&] { return look_is_refused(install.lock_file()) && !recorded(install).pipe.empty(); },
                               30000))
            << what << ": no holder came to hold the session";
        const Process holder = find_holder();
        ASSERT_TRUE(holder.running()) << what << ": no holder runs";
        if (!waiting) {
            ASSERT_EQ(began.wait(30000), 0u) << what << ": " << read_bytes(error_file);
        }
        const std::wstring holder_folder = folder_of(image_of(holder.handle));
        TerminateProcess(holder.handle, 99);
        ASSERT_EQ(holder.wait(5000), 99u) << what;
        if (waiting) {
            EXPECT_EQ(began.wait(30000), 1u) << what << ": " << read_bytes(error_file);
            EXPECT_NE(read_bytes(error_file).find("the holder ended before the session held"), std::string::npos)
                << what << ": " << read_bytes(error_file);
            held.reset();
        }
        const Outcome again = run_tool(install, L"begin " + folder_argument(install));
        EXPECT_EQ(again.exit_code, 0u) << what << ": " << again.error_output;
        EXPECT_FALSE(exists(holder_folder)) << what << ": the killed holder's folder stays: " << narrow(holder_folder);
        const Outcome ended = run_tool(install, L"end " + folder_argument(install));
        EXPECT_EQ(ended.exit_code, 0u) << what << ": " << ended.error_output;
        EXPECT_FALSE(recorded(install).there) << what << ": the session's record stays";
        EXPECT_FALSE(exists(install.lock_file())) << what << ": the lock file stays";
    }
}

// two installers that begin a session for one installation at once: one session holds,
// the other begin is refused (a session holds already, or the lock is refused), and the
// session that holds is the one that end reaches; then nothing is left
TEST_F(SessionTool, TwoBeginsAtOnceMakeOneSessionThatEndReaches)
{
    Install install;
    Process first = start(tool(), L"begin " + folder_argument(install), install.root, install.root + L"first.txt");
    Process second = start(tool(), L"begin " + folder_argument(install), install.root, install.root + L"second.txt");
    const DWORD codes[2] = {first.wait(60000), second.wait(60000)};
    const std::string said = read_bytes(install.root + L"first.txt") + read_bytes(install.root + L"second.txt");
    EXPECT_TRUE((codes[0] == 0) != (codes[1] == 0)) << codes[0] << " " << codes[1] << ": " << said;
    EXPECT_TRUE(codes[0] == 4 || codes[0] == 5 || codes[1] == 4 || codes[1] == 5) << said;
    const Process holder = find_holder();
    ASSERT_TRUE(holder.running()) << "no holder runs the session";
    const Outcome ended = run_tool(install, L"end " + folder_argument(install));
    EXPECT_EQ(ended.exit_code, 0u) << ended.error_output;
    EXPECT_EQ(holder.wait(5000), 0u) << "end did not reach the session that holds";
    EXPECT_FALSE(find_holder().running()) << "a holder stays";
    EXPECT_FALSE(recorded(install).there) << "the session's record stays";
    EXPECT_FALSE(exists(install.lock_file())) << "the lock file stays";
}

// a folder's name of 32,000 characters, the most that a command line takes: a clear error
// in one line, and nothing is left.  linux takes no path that long (4096 bytes at most),
// so the folder cannot be there under wine; on windows it may, and begin then says that
// the holder's command line cannot hold it
TEST_F(SessionTool, AFolderNameOf32000CharactersIsAClearError)
{
    Install install;
    std::wstring name = install.root;
    while (name.size() < 32000) {
        name += L"a long folder name\\";
    }
    name.resize(32000);
    for (const wchar_t* command : {L"begin ", L"end "}) {
        const Outcome outcome = run_tool(install, std::wstring(command) + harness::quoted(name));
        EXPECT_TRUE(outcome.exit_code == 1 || outcome.exit_code == 3) << narrow(command) << outcome.error_output;
        EXPECT_TRUE(one_line(outcome.error_output)) << narrow(command) << outcome.error_output;
        EXPECT_FALSE(find_holder().running()) << narrow(command) << ": a holder runs";
    }
}

// the kit's dll, loaded and called as an installer calls it: it needs nothing set up of a
// runtime, and its functions are found by their own names
TEST(KitDll, BeginsWaitsForTheHostAndEndsASession)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    const std::wstring path = build_dir() + L"zentha_update_session.dll";
    const LoadedDll loaded = load_dll(path);
    ASSERT_NE(loaded, nullptr) << "error " << GetLastError();
    HMODULE dll = loaded.get();
    const auto begin = function_of<decltype(zentha_update_session_begin)>(dll, "zentha_update_session_begin");
    const auto wait_unused = function_of<decltype(zentha_update_session_wait_unused)>(dll, "zentha_update_session_wait_unused");
    const auto end = function_of<decltype(zentha_update_session_end)>(dll, "zentha_update_session_end");
    ASSERT_TRUE(begin != nullptr && wait_unused != nullptr && end != nullptr);
    zentha_update_session* session = nullptr;
    ASSERT_EQ(begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(wait_unused(session, L"zenthaHost.exe", 30000), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the agent did not end";
    EXPECT_EQ(end(session, 5000), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(exists(install.lock_file()));
    Agent after(install, L"--tray");
    EXPECT_TRUE(runs_on(after)) << "no agent runs after the session";
}

// the kit's 32-bit dll, loaded into a 32-bit process (a 32-bit installer's) by a caller
// built as the dll is, around agents of the 64-bit host: the same session, across the
// bitness
#ifndef ZENTHA_NO_WINE32
TEST(KitDll, X86DllInA32BitProcessBeginsWaitsForThe64BitHostAndEnds)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    const std::wstring error_file = install.root + L"caller.txt";
    const std::wstring folder = install.dir.substr(0, install.dir.size() - 1);
    Process caller = start(build_dir() + L"x86\\kit-dll-x86-caller.exe",
                           quoted(build_dir() + L"x86\\zentha_update_session.dll") + L" " + quoted(folder),
                           install.root, error_file);
    EXPECT_EQ(caller.wait(60000), 0u) << read_bytes(error_file);
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the agent did not end";
    EXPECT_FALSE(exists(install.lock_file()));
    Agent after(install, L"--tray");
    EXPECT_TRUE(runs_on(after)) << "no agent runs after the session";
}
#else
TEST(KitDll, X86DllInA32BitProcess_NotRunHere_No32BitWine)
{
    GTEST_SKIP() << "no 32-bit wine (wine32:i386) on this machine";
}
#endif

}  // namespace
