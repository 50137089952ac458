// the update kit in this process, against real agents of an installation: what an
// updater that compiles it in gets.  wine checks no file access, and its tests run with
// administrators' rights: what access decides is left to the checklist of the release
// guide, and what sharing decides, which wine's server checks, is tested here
#include "support/handle_count.h"
#include "support/kit_dll.h"
#include "support/tray_watch.h"
#include "tray/update_lock.h"
#include "zentha_update_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace harness;

namespace {

// a build other than the installed one: the host with bytes of its own after its image,
// which the loader does not read
std::wstring new_build(const Install& install)
{
    const std::wstring folder = install.root + L"new build\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring path = folder + L"zenthaHost.exe";
    write_bytes(path, read_bytes(build_dir() + L"zenthaHost.exe") + "the new build");
    return path;
}

// the agent's own look at the lock file: true when refused by an exclusive lock on byte 0
bool look_is_refused(const std::wstring& lock_file)
{
    return probe_update_lock(lock_file);
}

// a session begun while an agent of the folder still runs.  the agent's tick may fall
// between the lock and the call that the test makes next, and its end with it: the session
// is then begun again with a new agent, up to three times
void begin_beside_a_running_agent(const Install& install, std::unique_ptr<Agent>& agent,
                                  zentha_update_session*& session)
{
    for (int tries = 0; tries < 3 && (agent == nullptr || !agent->process.running()); ++tries) {
        if (session != nullptr) {
            ASSERT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS));
            session = nullptr;
        }
        agent = std::make_unique<Agent>(install, L"--tray");
        ASSERT_NE(agent->window, nullptr);
        ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
    }
    ASSERT_TRUE(agent->process.running()) << "the agent ended before the next call was asked, three times";
}

TEST(UpdateKit, ASessionEndsTheFoldersAgentsAndLeavesNoFile)
{
    Install install(L"Palvero Host\\with spaces");
    const std::wstring with_separator = install.dir;
    const std::wstring without = install.dir.substr(0, install.dir.size() - 1);
    for (const std::wstring& folder : {with_separator, without}) {
        const std::string which = narrow(folder);
        Agent agent(install, L"--tray");
        ASSERT_NE(agent.window, nullptr) << which;
        zentha_update_session* session = nullptr;
        ASSERT_EQ(zentha_update_session_begin(folder.c_str(), 5000, &session), DWORD(ERROR_SUCCESS))
            << which;
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(agent.process.wait(2000), 0u) << which << ": the agent did not end";
        EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS)) << which;
        EXPECT_FALSE(exists(install.lock_file())) << which << ": the lock file stays";
    }
}

// the agent ends at its next look, up to half a second after the lock; until its process
// is gone windows keeps its executable in use, and the replacement waits for it
TEST(UpdateKit, ReplaceWaitsForTheEndingAgentThenTheNewBuildStandsInItsPlace)
{
    Install install;
    const std::wstring built = new_build(install);
    const std::string new_bytes = read_bytes(built);
    std::unique_ptr<Agent> old_agent;
    zentha_update_session* session = nullptr;
    ASSERT_NO_FATAL_FAILURE(begin_beside_a_running_agent(install, old_agent, session));
    EXPECT_EQ(zentha_update_session_replace(session, L"zenthaHost.exe", built.c_str(), 10000),
              DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(old_agent->process.running()) << "replaced while the old agent still ran";
    EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(read_bytes(install.host()) == new_bytes) << "the new build is not in place";
    EXPECT_TRUE(read_bytes(built) == new_bytes) << "the new file was changed";
    EXPECT_EQ(names_in(install.dir), std::vector<std::wstring>{L"zenthaHost.exe"});

    Agent new_agent(install, L"--tray");
    EXPECT_NE(new_agent.window, nullptr) << "no agent of the new build started";
}

// past the bound the replacement gives up, and nothing is lost: the old file is whole in
// its place, the new one as it was, and no copy of it is left in the folder.  the wait of
// an installer that replaces the file itself gives up alike
TEST(UpdateKit, AReplacementRefusedPastTheBoundLosesNothing)
{
    // windows refuses to replace a running executable with access denied (as wine 8
    // does), and a file that a handle keeps open without sharing delete with a sharing
    // violation or access denied (wine: access denied): either is a file in use
    const auto in_use = [](DWORD error) {
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    };
    for (const bool runs : {true, false}) {
        for (const bool replaces : {true, false}) {
            const std::string what = std::string(replaces ? "replace, " : "wait_unused, ") +
                                     (runs ? "an executable that runs" : "a file held open without sharing delete");
            Install install;
            const std::wstring built = new_build(install);
            const std::string new_bytes = read_bytes(built);
            install.copy(L"standin-ui-window.exe", L"zenthaHost-ui.exe");
            const std::wstring target = install.dir + L"zenthaHost-ui.exe";
            const std::string old_bytes = read_bytes(target);
            Process client;
            std::unique_ptr<HeldFile> holder;
            if (runs) {
                // the stand-in's window waits to be closed
                client = start(target, L"", install.dir, L"");
                ASSERT_TRUE(wait_until([&] { return find_window_of(client.id, L"#32770") != nullptr; }))
                    << what << ": the client's window never came";
            } else {
                holder = std::make_unique<HeldFile>(target);
                ASSERT_TRUE(holder->open()) << what;
            }
            const std::vector<std::wstring> names = names_in(install.dir);
            zentha_update_session* session = nullptr;
            ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
            const ULONGLONG asked = GetTickCount64();
            const DWORD error =
                replaces ? zentha_update_session_replace(session, L"zenthaHost-ui.exe", built.c_str(), 600)
                         : zentha_update_session_wait_unused(session, L"zenthaHost-ui.exe", 600);
            EXPECT_TRUE(in_use(error)) << what << ": error " << error;
            EXPECT_GE(GetTickCount64() - asked, 600u) << what << ": it did not ask again until the bound";
            EXPECT_TRUE(read_bytes(target) == old_bytes) << what << ": the old file is not as it was";
            EXPECT_TRUE(read_bytes(built) == new_bytes) << what << ": the new file was changed";
            EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS)) << what;
            EXPECT_EQ(names_in(install.dir), names) << what << ": the folder's files changed";
        }
    }
}

// an installer that replaces the host itself asks only to be told when the ending agent's
// process is gone; with no host in the folder yet, a first installation, there is nothing
// to wait for
TEST(UpdateKit, WaitUnusedReturnsOnceTheEndingAgentIsGone)
{
    Install install;
    std::unique_ptr<Agent> old_agent;
    zentha_update_session* session = nullptr;
    ASSERT_NO_FATAL_FAILURE(begin_beside_a_running_agent(install, old_agent, session));
    EXPECT_EQ(zentha_update_session_wait_unused(session, L"zenthaHost.exe", 10000), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(old_agent->process.running()) << "told unused while the old agent still ran";
    EXPECT_EQ(old_agent->process.wait(0), 0u) << "the agent did not end by itself";
    const ULONGLONG asked = GetTickCount64();
    EXPECT_EQ(zentha_update_session_wait_unused(session, L"not installed yet.exe", 10000),
              DWORD(ERROR_SUCCESS));
    EXPECT_LT(GetTickCount64() - asked, 1000u) << "it waited for a file that is not there";
    EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS));
}

// an updater ended inside a replacement leaves its copy beside the file, a whole
// executable; the next session's replacement or wait removes every such copy of the
// name, whatever process id it carries, and nothing else
TEST(UpdateKit, CopiesThatEndedUpdatersLeftGoWithTheNextSession)
{
    const std::vector<std::wstring> left = {L"zenthaHost.exe.update-000004d2", L"zenthaHost.exe.update-ABCDEF01"};
    // a vendor's file of a copy's length, and one whose last digit is no hex digit
    const std::vector<std::wstring> kept = {L"zenthaHost.exe.update-notes.txt", L"zenthaHost.exe.update-1234",
                                            L"zenthaHost.exe.update-notes.md", L"zenthaHost.exe.update-000004dg",
                                            L"zenthaHost-ui.exe.update-000004d2", L"zenthaHost.exe"};
    for (const bool replaces : {true, false}) {
        const char* what = replaces ? "replace" : "wait_unused";
        Install install;
        const std::wstring built = new_build(install);
        for (const std::wstring& name : left) {
            install.copy(L"zenthaHost.exe", name);
        }
        for (const std::wstring& name : kept) {
            if (!exists(install.dir + name)) {
                write_bytes(install.dir + name, "not a copy of a replacement");
            }
        }
        zentha_update_session* session = nullptr;
        ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(replaces ? zentha_update_session_replace(session, L"zenthaHost.exe", built.c_str(), 5000)
                           : zentha_update_session_wait_unused(session, L"zenthaHost.exe", 5000),
                  DWORD(ERROR_SUCCESS)) << what;
        EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS)) << what;
        std::vector<std::wstring> expected = kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(install.dir), expected) << what;
    }
}

TEST(UpdateKit, ASecondBeginWhileOneHoldsIsRefusedAndTheFirstHoldsOn)
{
    Install install;
    zentha_update_session* first = nullptr;
    ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &first), DWORD(ERROR_SUCCESS));
    zentha_update_session* second = first;
    EXPECT_EQ(zentha_update_session_begin(install.dir.c_str(), 300, &second),
              DWORD(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(look_is_refused(install.lock_file())) << "the first session no longer holds";
    Agent agent(install, L"--tray");
    EXPECT_EQ(agent.process.wait(5000), 0u) << "an agent started in the first session ran on";
    EXPECT_EQ(zentha_update_session_end(first, 5000), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(exists(install.lock_file()));
}

TEST(UpdateKit, BadInputIsRefusedWithNothingMadeOrChanged)
{
    Install install;
    const std::wstring not_a_folder = install.host();
    const std::wstring no_folder = install.root + L"not there";
    struct {
        const char* what;
        const wchar_t* folder;
        DWORD error;
    } const begins[] = {
        {"no folder", nullptr, ERROR_INVALID_PARAMETER},
        {"an empty folder name", L"", ERROR_INVALID_PARAMETER},
        {"a folder that does not exist", no_folder.c_str(), ERROR_PATH_NOT_FOUND},
        {"a file, not a folder", not_a_folder.c_str(), ERROR_DIRECTORY},
    };
    static char not_a_session;
    for (const auto& c : begins) {
        zentha_update_session* session = reinterpret_cast<zentha_update_session*>(&not_a_session);
        EXPECT_EQ(zentha_update_session_begin(c.folder, 100, &session), c.error) << c.what;
        EXPECT_EQ(session, nullptr) << c.what;
    }
    EXPECT_EQ(zentha_update_session_begin(install.dir.c_str(), 100, nullptr),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(exists(no_folder));
    EXPECT_EQ(names_in(install.dir), std::vector<std::wstring>{L"zenthaHost.exe"});

    const std::string old_bytes = read_bytes(install.host());
    const std::wstring built = new_build(install);
    // what the names that leave the folder would name, there to be replaced
    const std::wstring above = install.root + L"zenthaHost.exe";
    write_bytes(above, "above the folder");
    CreateDirectoryW((install.dir + L"sub").c_str(), nullptr);
    write_bytes(install.dir + L"sub\\x", "below the folder");
    const std::wstring missing = install.root + L"new build\\missing.exe";
    zentha_update_session* session = nullptr;
    ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
    struct {
        const char* what;
        const wchar_t* name;
        const wchar_t* new_file;
        DWORD error;
    } const replaces[] = {
        {"no name", nullptr, built.c_str(), ERROR_INVALID_PARAMETER},
        {"no new file", L"zenthaHost.exe", nullptr, ERROR_INVALID_PARAMETER},
        {"an empty new file name", L"zenthaHost.exe", L"", ERROR_INVALID_PARAMETER},
        {"an empty name", L"", built.c_str(), ERROR_INVALID_NAME},
        {"a name that leaves the folder", L"..\\zenthaHost.exe", built.c_str(), ERROR_INVALID_NAME},
        {"a name that leaves the folder by a slash", L"../zenthaHost.exe", built.c_str(), ERROR_INVALID_NAME},
        {"the folder above", L"..", built.c_str(), ERROR_INVALID_NAME},
        {"the folder itself", L".", built.c_str(), ERROR_INVALID_NAME},
        {"a name in a folder below", L"sub\\zenthaHost.exe", built.c_str(), ERROR_INVALID_NAME},
        {"a name in a folder below by a slash", L"sub/x", built.c_str(), ERROR_INVALID_NAME},
        {"a name of another drive's folder", L"C:zenthaHost.exe", built.c_str(), ERROR_INVALID_NAME},
        {"a new file that does not exist", L"zenthaHost.exe", missing.c_str(), ERROR_FILE_NOT_FOUND},
        {"a folder as the new file", L"zenthaHost.exe", install.dir.c_str(), ERROR_DIRECTORY},
    };
    for (const auto& c : replaces) {
        EXPECT_EQ(zentha_update_session_replace(session, c.name, c.new_file, 100), c.error) << c.what;
        // the wait takes the same names, and no new file
        if (c.new_file != nullptr && c.new_file == built) {
            EXPECT_EQ(zentha_update_session_wait_unused(session, c.name, 100), c.error) << "wait_unused, " << c.what;
        }
    }
    EXPECT_EQ(zentha_update_session_replace(nullptr, L"zenthaHost.exe", built.c_str(), 100),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(zentha_update_session_wait_unused(nullptr, L"zenthaHost.exe", 100), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(read_bytes(install.host()) == old_bytes);
    EXPECT_TRUE(read_bytes(above) == "above the folder") << "a file above the folder was replaced";
    EXPECT_TRUE(read_bytes(install.dir + L"sub\\x") == "below the folder") << "a file below the folder was replaced";
    EXPECT_EQ(names_in(install.dir),
              (std::vector<std::wstring>{L"sub\\", ZENTHA_UPDATE_LOCK_NAME, L"zenthaHost.exe"}));
    EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(zentha_update_session_end(nullptr, 5000), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(names_in(install.dir), (std::vector<std::wstring>{L"sub\\", L"zenthaHost.exe"}));
}

// folders made and removed in the \\?\ form, which takes any length
struct LongFolder {
    std::vector<std::wstring> made;  // the \\?\ forms, outermost first
    std::wstring plain;              // the same folder as a plain path

    LongFolder(const std::wstring& parent, size_t at_least) : plain(parent)
    {
        while (plain.size() < at_least) {
            plain += L"a folder name of fifty characters, more or less x\\";
            made.push_back(L"\\\\?\\" + plain);
            if (!CreateDirectoryW(made.back().c_str(), nullptr)) {
                harness_fault("cannot make " + narrow(made.back()), GetLastError());
            }
        }
    }
    ~LongFolder()
    {
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
            RemoveDirectoryW(folder->c_str());
        }
    }
};

// windows takes a path past MAX_PATH where it is in the \\?\ form; the kit is given the
// plain path, as an updater has it, and forms the rest itself
TEST(UpdateKit, AFolderPastMaxPath)
{
    Install install;
    const LongFolder folder(install.root, MAX_PATH + 40);
    const std::wstring lock_file = L"\\\\?\\" + folder.plain + ZENTHA_UPDATE_LOCK_NAME;
    const std::wstring built = new_build(install);
    zentha_update_session* session = nullptr;
    ASSERT_EQ(zentha_update_session_begin(folder.plain.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(look_is_refused(lock_file)) << "no lock on the long path's file";
    EXPECT_EQ(zentha_update_session_replace(session, L"zenthaHost.exe", built.c_str(), 1000),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(exists(lock_file));
    const std::wstring replaced = L"\\\\?\\" + folder.plain + L"zenthaHost.exe";
    EXPECT_TRUE(read_bytes(replaced) == read_bytes(built));
    DeleteFileW(replaced.c_str());
}

// the lock goes only once no look that opened during the session is open: a handle that
// shares no delete, as a look's, makes it wait; it is held here longer than a look is, so
// that the wait can be seen from a second handle, which shares delete.  kept past the
// grace, such a handle no longer holds the lock back, and the file is deleted once it goes
TEST(UpdateKit, TheLockOutlastsEveryLookThatIsOpenAtTheEnd)
{
    struct {
        const char* what;
        DWORD held_ms;
        DWORD unlock_at_least_ms;
    } const cases[] = {
        {"a look held for 300 ms", 300, 300},
        {"a handle kept past the grace of a second", 1500, 1000},
    };
    for (const auto& c : cases) {
        Install install;
        zentha_update_session* session = nullptr;
        ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
        HeldFile look(install.lock_file());
        HeldFile watcher(install.lock_file(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        ASSERT_TRUE(look.open() && watcher.open()) << c.what;
        ASSERT_FALSE(watcher.can_lock()) << c.what << ": the session holds no lock";
        const ULONGLONG ending = GetTickCount64();
        DWORD ended = ERROR_INVALID_FUNCTION;
        std::thread end([&] { ended = zentha_update_session_end(session, 5000); });
        std::thread closing([&] {
            Sleep(c.held_ms);
            look.close();
        });
        const bool unlocked = wait_until([&] { return watcher.can_lock(); }, 5000);
        const ULONGLONG unlocked_after = GetTickCount64() - ending;
        closing.join();
        watcher.close();
        end.join();
        EXPECT_TRUE(unlocked) << c.what << ": the lock was never let go";
        EXPECT_GE(unlocked_after, c.unlock_at_least_ms) << c.what << ": let go too early";
        EXPECT_EQ(ended, DWORD(ERROR_SUCCESS)) << c.what;
        EXPECT_FALSE(exists(install.lock_file())) << c.what;
    }
}

// an end that cannot delete the file within its bound says so, and still frees the
// session: a handle that shares no delete, a user's, kept past the grace while the bound is
// shorter than the grace, so that the bound runs out before any delete was asked.  the
// process keeps no handle of the session, and the next session, with the user's handle
// gone, begins and ends with no file
TEST(UpdateKit, AnEndThatCannotDeleteTheFileSaysSoAndLetsGoOfEverything)
{
    Install install;
    const long handles_before = handle_count(GetCurrentProcessId());
    ASSERT_GE(handles_before, 0) << "the handle table cannot be read";
    zentha_update_session* session = nullptr;
    ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
    HeldFile users(install.lock_file());
    ASSERT_TRUE(users.open());
    const DWORD ended = zentha_update_session_end(session, 300);
    EXPECT_NE(ended, DWORD(ERROR_SUCCESS)) << "the end said the file went, and it stays";
    EXPECT_TRUE(exists(install.lock_file()));
    users.close();
    EXPECT_EQ(handle_count(GetCurrentProcessId()), handles_before) << "the ended session kept a handle";

    ASSERT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(zentha_update_session_end(session, 5000), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(exists(install.lock_file()));
}

// a begin on a lock file's name that no waiting frees is refused at once, not after the
// bound; and nothing of what is there is changed
void expect_refused_at_once(const Install& install, const char* what)
{
    const DWORD attributes = GetFileAttributesW(install.lock_file().c_str());
    zentha_update_session* session = nullptr;
    const ULONGLONG asked = GetTickCount64();
    EXPECT_EQ(zentha_update_session_begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_ACCESS_DENIED))
        << what;
    EXPECT_LT(GetTickCount64() - asked, 1000u) << what << ": it waited out its bound";
    EXPECT_EQ(session, nullptr) << what;
    // windows gives a file the archive mark, wine every file: what was there stays as it was
    EXPECT_EQ(GetFileAttributesW(install.lock_file().c_str()), attributes) << what;
}

TEST(UpdateKit, ABeginOnAFolderOfTheLockFilesNameIsRefusedAtOnce)
{
    Install install;
    ASSERT_TRUE(CreateDirectoryW(install.lock_file().c_str(), nullptr));
    expect_refused_at_once(install, "a folder");
    EXPECT_TRUE(RemoveDirectoryW(install.lock_file().c_str())) << "the folder is not the one made";
}

// wine keeps the read-only mark as the unix file's mode, which root writes past: wine run
// as root opens the file for writing, where windows refuses it, and the row cannot run.
// ci runs the suite as a plain user in its debian 13 root, where it does
TEST(UpdateKit, ABeginOnAReadOnlyLockFileIsRefusedAtOnceUnlessWineRunsAsRoot)
{
    Install install;
    write_bytes(install.lock_file(), "left");
    ASSERT_TRUE(SetFileAttributesW(install.lock_file().c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE writable = CreateFileW(install.lock_file().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (writable != INVALID_HANDLE_VALUE) {
        CloseHandle(writable);
        SetFileAttributesW(install.lock_file().c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "this system opens a read-only file for writing (wine run as root); "
                        "windows refuses it, and so does wine run as a plain user";
    }
    expect_refused_at_once(install, "a read-only file");
    EXPECT_NE(GetFileAttributesW(install.lock_file().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(read_bytes(install.lock_file()), "left");
    SetFileAttributesW(install.lock_file().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// a read-only lock file that someone also keeps open, sharing nothing, is refused at once:
// the holder may let go, the attribute stays.  this one runs for root as well, whom wine
// lets open a read-only file for writing (the row above skips itself there): the kit's
// open meets the holder's sharing, and only the attribute says that no waiting frees it
TEST(UpdateKit, AReadOnlyLockFileThatSomeoneHoldsIsRefusedAtOnce)
{
    Install install;
    write_bytes(install.lock_file(), "left");
    ASSERT_TRUE(SetFileAttributesW(install.lock_file().c_str(), FILE_ATTRIBUTE_READONLY));
    {
        HeldFile holder(install.lock_file(), 0);
        ASSERT_TRUE(holder.open()) << "error " << holder.error;
        zentha_update_session* session = nullptr;
        const ULONGLONG asked = GetTickCount64();
        const DWORD error = zentha_update_session_begin(install.dir.c_str(), 5000, &session);
        EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) << "error " << error;
        EXPECT_LT(GetTickCount64() - asked, 1000u) << "it waited out its bound";
        EXPECT_EQ(session, nullptr);
    }
    EXPECT_NE(GetFileAttributesW(install.lock_file().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(read_bytes(install.lock_file()), "left");
    SetFileAttributesW(install.lock_file().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// the kit's dll, with two of its imports recorded: the lock let go of byte 0, and the
// file marked for deletion.  the dll's import table is written over, so the test's own
// calls and the kit linked into it are not recorded
std::vector<std::string> recorded;
decltype(&UnlockFileEx) real_unlock = nullptr;
decltype(&SetFileInformationByHandle) real_set_information = nullptr;

BOOL WINAPI recorded_unlock(HANDLE file, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped)
{
    recorded.emplace_back("let go");
    return real_unlock(file, reserved, low, high, overlapped);
}

BOOL WINAPI recorded_set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID information, DWORD size)
{
    if (type == FileDispositionInfo) {
        recorded.emplace_back("marked");
    }
    return real_set_information(file, type, information, size);
}

// points the module's import of kernel32's function at another; the former, or none when
// the module does not import it
void* imported_instead(HMODULE module, const char* function, void* instead)
{
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0;
         ++dll) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + dll->Name), "kernel32.dll") != 0) {
            continue;
        }
        const auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                lstrcmpA(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)->Name,
                         function) != 0) {
                continue;
            }
            // the linker may have made the import table read-only
            DWORD was = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was)) {
                return nullptr;
            }
            void* former = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(instead);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
            return former;
        }
    }
    return nullptr;
}

// the file is marked for deletion before the end lets go of the lock for the last time, so
// that whoever gets byte 0 next finds a file that is going, never one that a begin could
// take for its session's (the looks of that session's agents could not open it, and its
// agents would run).  wine shows a mark to no other handle, neither as DeletePending nor
// as a refused open, so the order is watched at the kit's own calls: with no look open,
// and with a user's handle kept past the grace, where the lock is let go first and had
// again for the mark
TEST(UpdateKit, AnEndMarksTheFileForDeletionBeforeItLetsGoOfTheLock)
{
    const std::wstring path = build_dir() + L"zentha_update_session.dll";
    const LoadedDll loaded = load_dll(path);
    ASSERT_NE(loaded, nullptr) << "error " << GetLastError();
    HMODULE dll = loaded.get();
    const auto begin = function_of<decltype(zentha_update_session_begin)>(dll, "zentha_update_session_begin");
    const auto end = function_of<decltype(zentha_update_session_end)>(dll, "zentha_update_session_end");
    ASSERT_TRUE(begin != nullptr && end != nullptr);
    real_unlock = reinterpret_cast<decltype(&UnlockFileEx)>(
        imported_instead(dll, "UnlockFileEx", reinterpret_cast<void*>(&recorded_unlock)));
    real_set_information = reinterpret_cast<decltype(&SetFileInformationByHandle)>(
        imported_instead(dll, "SetFileInformationByHandle", reinterpret_cast<void*>(&recorded_set_information)));
    ASSERT_TRUE(real_unlock != nullptr && real_set_information != nullptr) << "the kit's imports were not found";

    for (const bool user_keeps_a_handle : {false, true}) {
        const char* what = user_keeps_a_handle ? "a user's handle kept past the grace" : "no look open";
        Install install;
        zentha_update_session* session = nullptr;
        ASSERT_EQ(begin(install.dir.c_str(), 5000, &session), DWORD(ERROR_SUCCESS)) << what;
        HeldFile users(install.lock_file());
        if (!user_keeps_a_handle) {
            users.close();
        }
        std::thread closing([&] {
            Sleep(user_keeps_a_handle ? 1500 : 0);
            users.close();
        });
        recorded.clear();
        const DWORD ended = end(session, 5000);
        closing.join();
        EXPECT_EQ(ended, DWORD(ERROR_SUCCESS)) << what;
        EXPECT_FALSE(exists(install.lock_file())) << what;
        ASSERT_GE(recorded.size(), 2u) << what;
        EXPECT_EQ(std::vector<std::string>(recorded.end() - 2, recorded.end()),
                  (std::vector<std::string>{"marked", "let go"}))
            << what << ": the last two of " << recorded.size() << " calls";
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "marked"), 1) << what;
        if (user_keeps_a_handle) {
            EXPECT_EQ(recorded.front(), "let go") << what << ": the grace did not end with the lock let go";
        }
    }
    imported_instead(dll, "UnlockFileEx", reinterpret_cast<void*>(real_unlock));
    imported_instead(dll, "SetFileInformationByHandle", reinterpret_cast<void*>(real_set_information));
}

// bytes in use in the process heap, where the kit allocates a session
size_t process_heap_in_use()
{
    HANDLE heap = GetProcessHeap();
    size_t busy = 0;
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
            busy += entry.cbData;
        }
    }
    HeapUnlock(heap);
    return busy;
}

// an end that fails still frees its session.  its handles are closed either way, so a
// handle count cannot tell: the process heap's bytes in use over many failed ends can, a
// session being some hundreds of bytes (its paths).  the end fails at once: a handle
// that shares delete keeps the marked file's name past a bound of 0
TEST(UpdateKit, AFailedEndFreesItsSession)
{
    Install install;
    const auto failed_end = [&] {
        zentha_update_session* session = nullptr;
        if (zentha_update_session_begin(install.dir.c_str(), 5000, &session) != ERROR_SUCCESS) {
            return false;
        }
        HeldFile keeping(install.lock_file(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        const DWORD ended = zentha_update_session_end(session, 0);
        keeping.close();
        return keeping.error == 0 && ended == ERROR_DELETE_PENDING &&
               wait_until([&] { return !exists(install.lock_file()); }, 5000);
    };
    // the first calls load and cache what the system keeps for good
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(failed_end()) << "an end did not fail as it should, or its file stayed";
    }
    constexpr size_t ENDS = 200;
    const size_t before = process_heap_in_use();
    ASSERT_GT(before, 0u) << "the process heap cannot be walked";
    for (size_t i = 0; i < ENDS; ++i) {
        ASSERT_TRUE(failed_end()) << i;
    }
    const size_t after = process_heap_in_use();
    const size_t grown = after > before ? after - before : 0;
    std::cout << "the process heap grew by " << grown << " bytes over " << ENDS << " failed ends\n";
    // a leaked session's paths alone are twice the folder's length in utf-16
    EXPECT_LT(grown, ENDS * install.dir.size()) << "the heap grew by " << grown << " bytes over " << ENDS
                                                << " failed ends";
}

// whether this process runs elevated, asked as the example asks it
bool elevated()
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                       GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    if (token != nullptr) {
        CloseHandle(token);
    }
    return !known || elevation.TokenIsElevated != 0;
}

// the example updater of the guide, run as an updater runs: the old agent ends and the
// new build stands in its place.  it starts the agent again only at the user's own rights:
// run elevated, as every wine process is, it leaves that to the user's next logon, and
// no agent may start; not elevated (windows, a test run from a plain terminal), it starts
// the new build's agent itself
TEST(UpdateKit, TheGuidesUpdaterReplacesTheHostAndStartsTheAgentOnlyAtTheUsersRights)
{
    Install install;
    const std::wstring built = new_build(install);
    Agent old_agent(install, L"--tray");
    ASSERT_NE(old_agent.window, nullptr);
    // the folder as one would type it: a quoted path that ends in a backslash would end
    // in an escaped quote
    const std::wstring folder = install.dir.substr(0, install.dir.size() - 1);
    const std::wstring error_file = install.root + L"update-host.txt";
    const Process updater = start(build_dir() + L"update-host.exe",
                                  harness::quoted(folder) + L" " + harness::quoted(built),
                                  install.root, error_file);
    EXPECT_EQ(updater.wait(30000), 0u) << read_bytes(error_file);
    EXPECT_EQ(old_agent.process.wait(0), 0u) << "the old agent did not end";
    EXPECT_TRUE(read_bytes(install.host()) == read_bytes(built)) << "the new build is not in place";
    EXPECT_FALSE(exists(install.lock_file()));
    HWND new_window = nullptr;
    const auto new_agent_runs = [&] {
        for (HWND window : windows_of(0, AGENT_CLASS, AGENT_TITLE)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != old_agent.process.id) {
                new_window = window;
            }
        }
        return new_window != nullptr;
    };
    if (elevated()) {
        EXPECT_NE(read_bytes(error_file).find("the agent starts again at the user's next logon"),
                  std::string::npos) << read_bytes(error_file);
        Sleep(1000);
        EXPECT_FALSE(new_agent_runs()) << "an elevated updater started the agent";
    } else {
        EXPECT_TRUE(wait_until(new_agent_runs)) << "no agent was started again: " << read_bytes(error_file);
    }
    if (new_window != nullptr) {
        PostMessageW(new_window, WM_CLOSE, 0, 0);
    }
}

}  // namespace
