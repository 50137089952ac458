// the tray agent: the real zenthaHost.exe under a real notification area, driven and
// watched from outside the way the shell and a user would
#include "support/agent_fixture.h"
#include "tray/update_lock.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <set>

using namespace harness;

namespace {

const std::wstring client_line(const Install& install)
{
    return quoted(install.dir + L"zenthaHost-ui.exe") + L"\t" +
           install.dir.substr(0, install.dir.size() - 1);
}

// what the stand-in client recorded stays as it is for a while
bool client_starts_stay(const Install& install, std::size_t count, int ms = 700)
{
    Sleep(ms);
    return install.client_starts().size() == count;
}

TEST(TrayAgent, TrayStartShowsTheIconWithoutOpeningTheClientAndEndsOnClose)
{
    Install install;
    install.with_client();
    Agent agent(install, L"--tray ignored --cm");
    ASSERT_NE(agent.window, nullptr);
    EXPECT_TRUE(icon_shown(agent.window));
    EXPECT_FALSE(IsWindowVisible(agent.window));
    EXPECT_EQ(GetWindowLongPtrW(agent.window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
    EXPECT_EQ(GetParent(agent.window), nullptr);
    EXPECT_TRUE(client_starts_stay(install, 0));

    PostMessageW(agent.window, WM_CLOSE, 0, 0);
    EXPECT_EQ(agent.process.wait(5000), 0u);
    EXPECT_FALSE(icon_shown(agent.window));
}

TEST(TrayAgent, StartWithoutArgumentsRunsTheAgentAndOpensTheClientAtOnce)
{
    Install install;
    install.with_client();
    Agent agent(install, L"");
    ASSERT_NE(agent.window, nullptr);
    EXPECT_TRUE(icon_shown(agent.window));
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));
    EXPECT_EQ(install.client_starts()[0], client_line(install));
}

TEST(TrayAgent, OneAgentPerSession)
{
    Install install;
    install.with_client();
    Agent first(install, L"--tray");
    ASSERT_NE(first.window, nullptr);

    // a second "--tray" leaves at once and opens nothing
    EXPECT_EQ(run_host(install, L"--tray").exit_code, 0u);
    EXPECT_TRUE(client_starts_stay(install, 0));

    // a second start without arguments is a request for the client
    EXPECT_EQ(run_host(install, L"").exit_code, 0u);
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));
    EXPECT_EQ(install.client_starts()[0], client_line(install));

    // "--cm" never asks the agent
    EXPECT_EQ(run_host(install, L"--cm").exit_code, 0u);
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 2; }));

    // the second start reports the client's launch, which fails without a client
    // (once the client started last has ended: a running program cannot be deleted)
    ASSERT_TRUE(wait_until([&] { return DeleteFileW((install.dir + L"zenthaHost-ui.exe").c_str()) != FALSE; }));
    EXPECT_EQ(run_host(install, L"").exit_code, 3u);

    EXPECT_EQ(find_agent_window(first.process.id), first.window);
    EXPECT_TRUE(first.process.running());
}

// the session's mutex as an agent of higher rights leaves it to a lesser process: it may
// wait on it, nothing more, so a create of the same name is refused with access denied
struct MutexOfHigherRights {
    HANDLE handle = nullptr;
    bool existed = false;
    MutexOfHigherRights()
    {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr);
        handle = CreateMutexW(&attributes, FALSE, L"Local\\zenthaPalveroHostTray");
        existed = GetLastError() == ERROR_ALREADY_EXISTS;
        LocalFree(attributes.lpSecurityDescriptor);
    }
    ~MutexOfHigherRights() { CloseHandle(handle); }
    MutexOfHigherRights(const MutexOfHigherRights&) = delete;
    MutexOfHigherRights& operator=(const MutexOfHigherRights&) = delete;
};

TEST(TrayAgent, AnAgentWhoseMutexIsClosedToUsCountsAsRunning)
{
    MutexOfHigherRights elevated_agent;
    ASSERT_NE(elevated_agent.handle, nullptr);
    ASSERT_FALSE(elevated_agent.existed) << "another agent runs in this session";

    struct {
        const char* what;
        const wchar_t* arguments;
        bool with_client;
        DWORD exit_code;
        const wchar_t* client_flag;  // nullptr: no client is started
    } const cases[] = {
        {"a start without arguments opens the client", L"", true, 0, L""},
        {"a start without arguments reports a client that cannot start", L"", false, 3, nullptr},
        {"a second --tray leaves at once", L"--tray", true, 0, nullptr},
        {"--cm never asks the agent", L"--cm", true, 0, L" --cm"},
    };
    for (const auto& c : cases) {
        Install install;
        if (c.with_client) {
            install.with_client();
        }
        EXPECT_EQ(run_host(install, c.arguments).exit_code, c.exit_code) << c.what;
        if (c.client_flag != nullptr) {
            ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1; })) << c.what;
            EXPECT_EQ(install.client_starts()[0],
                      quoted(install.dir + L"zenthaHost-ui.exe") + c.client_flag + L"\t" +
                          install.dir.substr(0, install.dir.size() - 1)) << c.what;
        }
        EXPECT_TRUE(client_starts_stay(install, c.client_flag != nullptr ? 1 : 0, 300)) << c.what;
        EXPECT_EQ(FindWindowW(AGENT_CLASS, nullptr), nullptr) << c.what << ": an agent started";
    }
}

TEST_F(AgentWithClient, DoubleClickOpensTheClientAndOtherMouseMessagesDoNothing)
{

    for (UINT message : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE, WM_RBUTTONDOWN,
                         WM_RBUTTONDBLCLK, WM_MBUTTONUP, WM_CONTEXTMENU, NIN_SELECT}) {
        agent().click(message);
    }
    EXPECT_TRUE(agent().responsive());
    EXPECT_TRUE(client_starts_stay(install, 0));

    agent().click(WM_LBUTTONDBLCLK);
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));
    EXPECT_EQ(install.client_starts()[0], client_line(install));
    agent().click(WM_LBUTTONDBLCLK);
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 2; }));
}

TEST_F(AgentWithClient, OnlyTheMenusFirstItemOpensTheClient)
{

    HWND menu = open_menu();
    ASSERT_NE(menu, nullptr);

    // dismissed: nothing
    press(menu, {VK_ESCAPE});
    ASSERT_TRUE(menu_closed(agent().process.id));
    EXPECT_TRUE(client_starts_stay(install, 0, 300));

    // the inert item: nothing, and the menu can still be dismissed
    menu = open_menu();
    ASSERT_NE(menu, nullptr);
    press(menu, {VK_DOWN, VK_DOWN, VK_RETURN});
    Sleep(200);
    press(menu, {VK_ESCAPE});
    ASSERT_TRUE(menu_closed(agent().process.id));
    EXPECT_TRUE(client_starts_stay(install, 0, 300));

    // the first item: the client, once
    menu = open_menu();
    ASSERT_NE(menu, nullptr);
    press(menu, {VK_DOWN, VK_RETURN});
    ASSERT_TRUE(menu_closed(agent().process.id));
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));
    EXPECT_EQ(install.client_starts()[0], client_line(install));
    EXPECT_TRUE(client_starts_stay(install, 1, 300));
    EXPECT_TRUE(agent().process.running());
}

// on windows an elevated agent hears the shell's broadcast only through the message
// filter it opens for it; wine has no integrity levels and no such filter, so this shows
// only that the icon comes back and that the agent, which binds the filter's function at
// every start (a function it could not bind would end it at once), still runs
TEST_F(AgentWithClient, IconComesBackWhenTheTaskbarIsCreatedAgain)
{
    // the shell broadcasts "TaskbarCreated" to top-level windows only, and this test, to
    // keep other tests' windows out of it, posts it to the agent alone: that the agent's
    // window is one the broadcast reaches is shown by its being found at all, as the
    // harness looks for it among the top-level windows only
    ASSERT_TRUE(icon_shown(agent().window));

    remove_icon(agent().window);
    ASSERT_FALSE(icon_shown(agent().window));
    announce_taskbar_created(agent().window);
    EXPECT_TRUE(wait_until([&] { return icon_shown(agent().window); }, 5000));

    // the icon that came back still works
    agent().click(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));
}

TEST(TrayAgent, RunsOnUnlessAnUpdaterHoldsByteZeroExclusively)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    const std::wstring lock = install.lock_file();

    // no lock file at all
    Sleep(1200);
    ASSERT_TRUE(agent.process.running());
    EXPECT_FALSE(exists(lock));

    write_bytes(lock, "update session 7\r\n");
    const FileSnapshot before = snapshot(lock);
    struct {
        const char* what;
        const wchar_t* updater_options;  // nullptr: nobody holds a lock
    } const runs_on[] = {
        {"unlocked file", nullptr},
        {"shared lock on byte 0", L"--shared"},
        {"exclusive lock from byte 1 on", L"--from 1"},
    };
    for (const auto& c : runs_on) {
        std::unique_ptr<Updater> updater;
        if (c.updater_options != nullptr) {
            updater = std::make_unique<Updater>(lock, c.updater_options);
            ASSERT_TRUE(updater->locked()) << c.what << ": " << updater->said;
        }
        Sleep(1200);
        EXPECT_TRUE(agent.process.running()) << c.what;
        EXPECT_TRUE(icon_shown(agent.window)) << c.what;
    }
    EXPECT_TRUE(snapshot(lock) == before) << "the probes changed the lock file";

    Updater updater(lock);
    ASSERT_TRUE(updater.locked()) << updater.said;
    const ULONGLONG locked_at = GetTickCount64();
    EXPECT_EQ(agent.process.wait(5000), 0u);
    EXPECT_LT(GetTickCount64() - locked_at, 2000u) << "one 500 ms tick, with room for a busy machine";
    EXPECT_FALSE(icon_shown(agent.window));
    EXPECT_EQ(find_agent_window(agent.process.id), nullptr);
}

TEST(TrayAgent, AnUpdaterThatAsksWhileAShortSharedLockIsHeldStillEndsTheAgent)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);

    // a shared lock on byte 0, as a probe holds it, only longer: the updater asks meanwhile
    Updater prober(install.lock_file(), L"--shared");
    ASSERT_TRUE(prober.locked()) << prober.said;
    Updater updater(install.lock_file());
    Sleep(400);
    prober.release();

    ASSERT_TRUE(updater.locked()) << updater.said;
    // a shared request on byte 0, the agent's own look, is refused with a lock violation
    EXPECT_TRUE(probe_update_lock(install.lock_file())) << "byte 0 is not the updater's alone";
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the agent did not end";
}

constexpr const wchar_t* ADMINISTRATORS = L"S-1-5-32-544";
constexpr const wchar_t* LOCAL_SYSTEM = L"S-1-5-18";

// who may read the file, or for a folder, the files made in it: the sids of the entries
// that allow reading (a folder's, those it hands on to its files; a creator's entry
// becomes the owner's and is left out).  the file's owner and whether its list is
// protected come with it
struct Access {
    std::set<std::wstring> readers;
    std::wstring owner;
    bool is_protected = false;
};

Access access_of(const std::wstring& path, bool handed_on)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL list = nullptr;
    Access access;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
        access.readers.insert(L"(unreadable)");
        return access;
    }
    const auto sid_text = [](PSID sid) {
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(sid, &text);
        std::wstring copy = text != nullptr ? text : L"(no sid)";
        LocalFree(text);
        return copy;
    };
    access.owner = sid_text(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    access.is_protected = (control & SE_DACL_PROTECTED) != 0;
    if (list == nullptr) {
        access.readers.insert(L"S-1-1-0");  // no list at all: everyone may
    }
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
        void* entry = nullptr;
        GetAce(list, i, &entry);
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        const bool applies = handed_on ? (header->AceFlags & OBJECT_INHERIT_ACE) != 0
                                       : (header->AceFlags & INHERIT_ONLY_ACE) == 0;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || !applies) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        const std::wstring sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
        if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0 &&
            sid != L"S-1-3-0" && sid != L"S-1-3-1") {
            access.readers.insert(sid);
        }
    }
    LocalFree(descriptor);
    return access;
}

std::string listed(const std::set<std::wstring>& sids)
{
    std::string text;
    for (const std::wstring& sid : sids) {
        text += (text.empty() ? "" : " ") + narrow(sid);
    }
    return "{" + text + "}";
}

// the lock file may be read by its folder's readers, as the agents' looks need it
void expect_open_to_readers(const Install& install, const std::string& when)
{
    EXPECT_EQ(listed(access_of(install.lock_file(), false).readers),
              listed(access_of(install.dir, true).readers)) << when;
}

// the lock file may be read by administrators and SYSTEM alone.  wine keeps a file's
// access only as its unix mode bits, and reads back an entry for the file's owner and one
// for SYSTEM whatever was set, never one for administrators, and no protection: what it
// does keep is whether the others (everyone) may read.  on windows the list holds
// administrators and SYSTEM and is protected from the folder's
std::set<std::wstring> who_may_read_it_closed(const Access& file)
{
    std::set<std::wstring> may_read = {ADMINISTRATORS, LOCAL_SYSTEM};
    if (under_wine()) {
        may_read.insert(file.owner);
    }
    return may_read;
}

// the lock file is closed: nobody but those may read it
bool is_closed(const Install& install)
{
    const Access file = access_of(install.lock_file(), false);
    const std::set<std::wstring> may_read = who_may_read_it_closed(file);
    for (const std::wstring& sid : file.readers) {
        if (may_read.count(sid) == 0) {
            return false;
        }
    }
    return true;
}

void expect_closed(const Install& install, const std::string& when)
{
    const Access file = access_of(install.lock_file(), false);
    const std::set<std::wstring> may_read = who_may_read_it_closed(file);
    // the folder's access held for the loop: a range over a member of a temporary would
    // outlive the temporary
    const Access folder = access_of(install.dir, true);
    std::set<std::wstring> closed_to;
    for (const std::wstring& sid : folder.readers) {
        if (may_read.count(sid) == 0) {
            closed_to.insert(sid);
        }
    }
    ASSERT_FALSE(closed_to.empty()) << when << ": the folder lets nobody else read, so this shows nothing";
    for (const std::wstring& sid : file.readers) {
        EXPECT_EQ(may_read.count(sid), 1u) << when << ": " << narrow(sid) << " may still read the lock file";
    }
    if (!under_wine()) {
        EXPECT_TRUE(file.is_protected) << when << ": the folder's access would come back with the next change of it";
    }
}


// the updater makes the file closed and opens it to the folder's readers once its lock
// holds; the moment in between is too short to be watched from outside, so what is seen
// is the file open while the lock holds, and gone after
TEST(UpdateSession, LeavesNoFileBehindAndTheNextSessionStillEndsTheAgent)
{
    Install install;
    const std::wstring lock = install.lock_file();
    for (int session = 1; session <= 2; ++session) {
        const std::string which = "session " + std::to_string(session);
        Agent agent(install, L"--tray");
        ASSERT_NE(agent.window, nullptr) << which;
        // no lock file: the agent runs on
        Sleep(1200);
        ASSERT_TRUE(agent.process.running()) << which;
        ASSERT_FALSE(exists(lock)) << which;

        Updater updater(lock);
        ASSERT_TRUE(updater.locked()) << which << ": " << updater.said;
        expect_open_to_readers(install, which + ", while it holds its lock");
        EXPECT_EQ(agent.process.wait(5000), 0u) << which << ": the agent did not end";
        EXPECT_EQ(updater.finish(), 0u) << which << ": " << updater.said;
        EXPECT_FALSE(exists(lock)) << which << " left its lock file behind";
    }
}

// a look holds the file open for some microseconds; these hold it a second across the
// session's end, which makes the delete wait and not fail
TEST(UpdateSession, AHandleOpenAtTheDeleteOnlyDelaysIt)
{
    struct {
        const char* what;
        DWORD sharing;
    } const holders[] = {
        {"a look, which shares no delete", FILE_SHARE_READ | FILE_SHARE_WRITE},
        // the delete goes through, but under wine (and windows before 10 1903) the name
        // stays until the handle is closed, and wine even opens it meanwhile
        {"a handle that shares delete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    for (const auto& c : holders) {
        Install install;
        Updater updater(install.lock_file());
        ASSERT_TRUE(updater.locked()) << c.what << ": " << updater.said;
        HeldFile held(install.lock_file(), c.sharing);
        ASSERT_TRUE(held.open()) << c.what << ": error " << held.error;
        updater.let_go();
        Sleep(1000);
        EXPECT_TRUE(updater.process.running()) << c.what << ": the updater ended with the file open";
        held.close();
        EXPECT_EQ(updater.finish(), 0u) << c.what << ": " << updater.said;
        EXPECT_FALSE(exists(install.lock_file())) << c.what;
    }
}

// the session's end closes the file while its lock still holds: closed only after the
// unlock, it would let a look open the file in between and meet a lock that a user takes at
// once.  a look-like handle held across the end keeps the lock for the grace, so the order
// can be seen: when the file is first seen closed, a shared lock must still be refused
TEST(UpdateSession, TheEndClosesTheFileBeforeItLetsGoOfTheLock)
{
    Install install;
    Updater updater(install.lock_file());
    ASSERT_TRUE(updater.locked()) << updater.said;
    ASSERT_FALSE(is_closed(install)) << "the session's file is closed to its agents' looks";
    HeldFile look(install.lock_file());
    HeldFile watcher(install.lock_file(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(look.open() && watcher.open());
    updater.let_go();
    ASSERT_TRUE(wait_until([&] { return is_closed(install); }, 5000))
        << "the file was not closed at the session's end";
    EXPECT_FALSE(watcher.can_lock()) << "the lock was let go before the file was closed";
    look.close();
    watcher.close();
    EXPECT_EQ(updater.finish(), 0u) << updater.said;
    EXPECT_FALSE(exists(install.lock_file()));
}

// a holder that keeps the file open past the session's end keeps its handle, and with it
// a lock on byte 0 whenever it likes; what keeps that lock from every agent is that no
// look can open the file any more.  wine enforces no file access: its looks open the file
// whatever its list says, so an exclusive lock through the holder's handle would end an
// agent here and is not tried; where the test runs without administrators' rights (on
// windows, not elevated) its own open is refused and its agent runs on under that lock,
// which is the part wine cannot show
TEST(UpdateSession, AHolderThatOutlastsTheDeleteLosesReadAccessUntilTheNextSession)
{
    Install install;
    const std::wstring lock = install.lock_file();
    Updater first(lock);
    ASSERT_TRUE(first.locked()) << first.said;
    HeldFile held(lock);
    ASSERT_TRUE(held.open()) << "error " << held.error;
    EXPECT_EQ(first.finish(), 5u) << first.said;
    EXPECT_NE(first.said.find("the lock file stays"), std::string::npos) << first.said;
    EXPECT_NE(first.said.find("left to administrators and SYSTEM"), std::string::npos) << first.said;
    ASSERT_TRUE(exists(lock));
    expect_closed(install, "after the delete failed");

    OVERLAPPED byte_zero{};
    if (!runs_as_administrator()) {
        const HeldFile plain_user(lock);
        EXPECT_FALSE(plain_user.open()) << "a plain user opens the lock file";
        EXPECT_EQ(plain_user.error, DWORD(ERROR_ACCESS_DENIED));
        ASSERT_TRUE(LockFileEx(held.handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                               0, 1, 0, &byte_zero));
        Agent agent(install, L"--tray");
        ASSERT_NE(agent.window, nullptr);
        Sleep(1200);
        EXPECT_TRUE(agent.process.running()) << "a lock through an old handle ended the agent";
        GTEST_SKIP() << "the next session opens a file closed to all but administrators: "
                        "it needs an updater with their rights, which this test has not";
    }

    // through its old handle the holder takes a shared lock on byte 0: the next updater
    // cannot have its own, says so, and gives nobody the access back
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    ASSERT_TRUE(LockFileEx(held.handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte_zero));
    {
        Updater refused(lock);
        EXPECT_FALSE(refused.locked()) << refused.said;
        EXPECT_EQ(refused.finish(), 4u) << refused.said;
        expect_closed(install, "after a session that could not lock");
    }
    EXPECT_TRUE(agent.process.running());

    // the holder lets go of its lock but keeps the file open: the next session has its
    // lock, gives the access back, and its lock ends the agent
    ASSERT_TRUE(UnlockFileEx(held.handle, 0, 1, 0, &byte_zero));
    Updater next(lock);
    ASSERT_TRUE(next.locked()) << next.said;
    expect_open_to_readers(install, "while the next session holds its lock");
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the next session did not end the agent";
    held.close();
    EXPECT_EQ(next.finish(), 0u) << next.said;
    EXPECT_FALSE(exists(lock));
}

// an updater that asks while another holds the session gets its lock once the first
// lets go, and its session is open to the agents' looks.  the second says it waits once
// its request has the file open, so the first's end meets that handle.  the first marks
// its file for deletion before it lets go, so the second finds the mark with its lock: on
// windows it then lets go and starts again with a file of its own once the marked one is
// gone, and the first's file is gone at its end (0).  wine neither reports the mark nor
// refuses to open a marked file: there the second's session goes on in the marked file,
// which the looks still open, and the first sees its name stay until the second ends (5)
TEST(UpdateSession, TheEndOfOneSessionLeavesTheNextOneOpen)
{
    Install install;
    const std::wstring lock = install.lock_file();
    Updater first(lock);
    ASSERT_TRUE(first.locked()) << first.said;
    Updater second(lock, L"--say-waiting");
    ASSERT_TRUE(second.waiting()) << "the second updater never met the first's lock: " << second.said;
    first.let_go();
    ASSERT_TRUE(second.locked()) << second.said;
    EXPECT_EQ(first.finish(), under_wine() ? 5u : 0u) << first.said;
    expect_open_to_readers(install, "after the first session's end");

    const Process agent = start(install.host(), L"--tray", install.root, L"");
    EXPECT_EQ(agent.wait(5000), 0u) << "an agent started in the second session ran on";
    EXPECT_EQ(second.finish(), 0u) << second.said;
    EXPECT_FALSE(exists(lock));
}

}  // namespace
