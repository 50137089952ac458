// the tray agent: the real zenthaHost.exe under a real notification area, driven and
// watched from outside the way the shell and a user would
#include "support/agent_fixture.h"
#include "tray/update_lock.h"

#include <gtest/gtest.h>

#include <sddl.h>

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
    update_lock_path = install.lock_file();
    EXPECT_TRUE(probe_update_lock()) << "byte 0 is not the updater's alone";
    EXPECT_EQ(agent.process.wait(5000), 0u) << "the agent did not end";
}

}  // namespace
