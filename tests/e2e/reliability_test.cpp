// the host under load, faults of the files it meets, bad input and planted files
#include "support/agent_fixture.h"
#include "support/handle_count.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

TEST(Storm, ADozenTrayStartsAtOnceLeaveExactlyOneAgent)
{
    Install install;
    install.with_client();
    std::vector<Process> started;
    for (int i = 0; i < 14; ++i) {
        started.push_back(start(install.host(), L"--tray", install.root, L""));
    }
    // all but one leave with 0
    std::size_t left = 0;
    ASSERT_TRUE(wait_until([&] {
        left = 0;
        for (const Process& process : started) {
            left += !process.running();
        }
        return left == started.size() - 1;
    }, 20000)) << left << " of " << started.size() << " ended";
    Sleep(500);
    std::size_t running = 0;
    for (const Process& process : started) {
        if (process.running()) {
            ++running;
            EXPECT_NE(find_agent_window(process.id), nullptr);
        } else {
            EXPECT_EQ(process.wait(0), 0u);
        }
    }
    EXPECT_EQ(running, 1u);
    EXPECT_TRUE(install.client_starts().empty());
    for (const Process& process : started) {
        if (HWND window = find_agent_window(process.id)) {
            PostMessageW(window, WM_CLOSE, 0, 0);
            EXPECT_EQ(process.wait(5000), 0u);
        }
    }
}

TEST_F(AgentWithClient, ADozenPlainStartsBesideAnAgentOpenOneClientEach)
{
    std::vector<Process> started;
    for (int i = 0; i < 12; ++i) {
        started.push_back(start(install.host(), L"", install.root, L""));
    }
    for (const Process& process : started) {
        EXPECT_EQ(process.wait(20000), 0u);
    }
    EXPECT_TRUE(wait_until([&] { return install.client_starts().size() == 12; }, 20000))
        << install.client_starts().size();
    Sleep(500);
    EXPECT_EQ(install.client_starts().size(), 12u);
    EXPECT_TRUE(agent().process.running());
}

TEST_F(AgentWithClient, TheAgentKeepsServingAndItsHandlesStayFlat)
{
    write_bytes(install.lock_file(), "");
    const FileSnapshot lock_before = snapshot(install.lock_file());

    // one of each first, so that whatever is made once (the menu class, the loader's
    // records for the client) is there before counting.  the client first, and the menu
    // once it has started: under wine the agent's start of a program returns only once the
    // program runs, which on a loaded machine would take a good part of the menu's wait
    agent().click(WM_LBUTTONDBLCLK);
    ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));
    HWND menu = open_menu();
    ASSERT_NE(menu, nullptr);
    press(menu, {VK_ESCAPE});
    ASSERT_TRUE(menu_closed(agent().process.id));
    ASSERT_TRUE(agent().responsive());
    Sleep(300);
    const long handles_before = handle_count(agent().process.id);
    ASSERT_GT(handles_before, 0);

    // thousands of probes: every WM_TIMER probes, whatever its timer id.  each is sent, and
    // so has been handled when the next goes: posted, they would wait in the agent's queue
    // after the loop, the count below would be taken before most had run, and the first
    // menu's wait would include the agent's work through all of them (under wine, three
    // calls to its server each: seconds on a loaded machine)
    for (int i = 0; i < 3000; ++i) {
        DWORD_PTR ignored = 0;
        ASSERT_NE(SendMessageTimeoutW(agent().window, WM_TIMER, 7, 0, SMTO_BLOCK, 5000, &ignored), 0)
            << "probe " << i << " was not handled within 5 s";
    }
    // a probe's own handle lives only while it runs; a leak would never go away again.
    // the slack is for the system's own worker threads, which come and go in every
    // process on windows with a handle or two each; a leak of one handle per probe, a
    // menu or a client would stand out by hundreds
    constexpr long SYSTEM_CHURN = 6;
    const auto back_to_before = [&] {
        return wait_until([&] { return handle_count(agent().process.id) <= handles_before + SYSTEM_CHURN; }, 10000);
    };
    EXPECT_TRUE(back_to_before()) << "after 3000 probes: " << handle_count(agent().process.id);

    // hundreds of menus and double-clicks
    for (int i = 0; i < 200; ++i) {
        menu = open_menu();
        ASSERT_NE(menu, nullptr) << "menu " << i;
        press(menu, {VK_ESCAPE});
        ASSERT_TRUE(menu_closed(agent().process.id)) << "menu " << i;
    }
    // ten at a time: two hundred clients starting at once would load wine, not the agent
    for (std::size_t batch = 1; batch <= 20; ++batch) {
        for (int i = 0; i < 10; ++i) {
            agent().click(WM_LBUTTONDBLCLK);
        }
        ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == 1 + 10 * batch; }, 20000))
            << install.client_starts().size() << " clients after batch " << batch << "; "
            << started_in_job() - 1 << " programs started by the agent";
    }
    EXPECT_TRUE(back_to_before()) << "after the menus and clients: " << handle_count(agent().process.id);

    // the probes changed nothing, and left the file free to be taken whole or deleted.  the
    // agent goes on probing twice a second, and an open that shares nothing is refused
    // while a probe has the file open, for its three calls (on a loaded machine, every call
    // a wait for wine's server): it is asked again, for longer than a few ticks; a handle
    // that a probe never closed refuses it for good
    EXPECT_TRUE(snapshot(install.lock_file()) == lock_before);
    DWORD refused = 0;
    EXPECT_TRUE(wait_until([&] {
        HANDLE exclusive = CreateFileW(install.lock_file().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                       0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (exclusive == INVALID_HANDLE_VALUE) {
            refused = GetLastError();
            return false;
        }
        CloseHandle(exclusive);
        return true;
    }, 3000)) << "the agent keeps the lock file open: error " << refused;
    EXPECT_TRUE(icon_shown(agent().window));
    EXPECT_TRUE(agent().process.running());
}

TEST(FileFaults, TheAgentRunsOnThroughFaultsOfTheLockFileAndTheClient)
{
    Install install;
    Agent agent(install, L"--tray");
    ASSERT_NE(agent.window, nullptr);
    const std::wstring lock = install.lock_file();
    const std::wstring client = install.dir + L"zenthaHost-ui.exe";

    // no client, a damaged client, a folder in its place: a double-click starts nothing
    agent.click(WM_LBUTTONDBLCLK);
    write_bytes(client, "MZ but nothing else");
    agent.click(WM_LBUTTONDBLCLK);
    DeleteFileW(client.c_str());
    CreateDirectoryW(client.c_str(), nullptr);
    agent.click(WM_LBUTTONDBLCLK);
    Sleep(300);
    RemoveDirectoryW(client.c_str());

    // a folder in place of the lock file, and a lock file that comes and goes
    CreateDirectoryW(lock.c_str(), nullptr);
    Sleep(1100);
    RemoveDirectoryW(lock.c_str());
    for (int i = 0; i < 6; ++i) {
        write_bytes(lock, "x");
        Sleep(150);
        EXPECT_TRUE(wait_until([&] { return DeleteFileW(lock.c_str()) != FALSE; }, 2000));
        Sleep(100);
    }
    ASSERT_TRUE(agent.process.running());
    EXPECT_TRUE(icon_shown(agent.window));

    // the client back: the next double-click starts it
    install.with_client();
    agent.click(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(wait_until([&] { return install.client_starts().size() == 1; }));

    // a lock file that appears only now is obeyed
    Updater updater(lock);
    ASSERT_TRUE(updater.locked()) << updater.said;
    EXPECT_EQ(agent.process.wait(5000), 0u);
}

TEST(BadInput, EveryOtherFirstArgumentReachesTheCoreUnchanged)
{
    Install install;
    install.with_client();
    install.with_core();
    const std::wstring long_argument(5000, L'x');
    const std::wstring arguments[] = {
        L"--CM", L"--Tray", L"-cm", L"-tray", L"/cm", L"cm", L"--cm=1", L"--tray=1", L"--cmx",
        L"--cm-", L"\"\"", L"\" --cm\"", L"\"--cm \"", L"\"--tray \"", L"--\u00fcbernehmen",
        L"\u30c6\u30b9\u30c8 --cm", L"\u2013\u2013cm", long_argument, L"\"\" --cm", L"\"\" --tray",
    };
    std::size_t calls = 0;
    for (const std::wstring& argument : arguments) {
        const Outcome outcome = run_host(install, argument);
        EXPECT_EQ(outcome.exit_code, 0u) << argument.substr(0, 40).c_str();
        const auto core = install.core_calls();
        // the core saw the host's command line exactly as it was given
        ASSERT_EQ(core.size(), calls + 2) << argument.substr(0, 40).c_str();
        EXPECT_EQ(core[calls], L"main count=0 command=" + quoted(install.host()) + L" " + argument);
        calls += 2;  // the call, and the unload at process exit
    }
    EXPECT_TRUE(install.client_starts().empty());
    EXPECT_EQ(FindWindowW(AGENT_CLASS, AGENT_TITLE), nullptr);
}

TEST(BadInput, EveryJobWorksFromUnusualInstallationFolders)
{
    const std::wstring folders[] = {
        L"Palvero Host",
        L"Pal\u00e9vro H\u00f6st \u65e5\u672c",
        L"a b\\c d\\e f\\g h\\deep folder one\\deep folder two\\deep folder three\\host",
        L"dots.and spaces .x",
    };
    for (const std::wstring& folder : folders) {
        Install probe(folder);
        probe.with_client();
        probe.with_core();
        const std::string name(folder.begin(), folder.end());

        EXPECT_EQ(run_host(probe, L"--cm").exit_code, 0u) << name;
        EXPECT_TRUE(wait_until([&] { return probe.client_starts().size() == 1; })) << name;
        if (!probe.client_starts().empty()) {
            EXPECT_EQ(probe.client_starts()[0],
                      quoted(probe.dir + L"zenthaHost-ui.exe") + L" --cm\t" +
                          probe.dir.substr(0, probe.dir.size() - 1)) << name;
        }
        EXPECT_EQ(run_host(probe, L"sync").exit_code, 0u) << name;
        EXPECT_EQ(probe.core_calls().size(), 2u) << name;
        {
            Agent agent(probe, L"--tray");
            EXPECT_NE(agent.window, nullptr) << name;
            Updater updater(probe.lock_file());
            EXPECT_EQ(agent.process.wait(5000), 0u) << name;
        }
    }
}

TEST(PlantedFiles, NothingAtAPrefixOfTheInstallationPathOrInTheCurrentFolderIsStarted)
{
    Install install;
    install.with_client();
    // where a command line without quotes would find a program: at every space of the path
    std::vector<std::wstring> plants;
    for (std::wstring::size_type space = install.dir.find(L' '); space != std::wstring::npos;
         space = install.dir.find(L' ', space + 1)) {
        plants.push_back(install.dir.substr(0, space) + L".exe");
    }
    plants.push_back(install.root + L"zenthaHost-ui.exe");
    for (const std::wstring& plant : plants) {
        CopyFileW((build_dir() + UI_STANDIN).c_str(), plant.c_str(), FALSE);
    }
    const auto planted_starts = [&] {
        std::size_t starts = 0;
        for (const std::wstring& plant : plants) {
            starts += read_lines(directory_of(plant) + L"standin-ui.log").size();
        }
        return starts;
    };

    EXPECT_EQ(run_host(install, L"--cm", install.root).exit_code, 0u);
    {
        Agent agent(install, L"", /*working_dir*/ install.root);
        ASSERT_NE(agent.window, nullptr);
        agent.click(WM_LBUTTONDBLCLK);
        EXPECT_TRUE(wait_until([&] { return install.client_starts().size() == 3; }));
    }
    Sleep(300);
    EXPECT_EQ(planted_starts(), 0u);
    for (const std::wstring& plant : plants) {
        DeleteFileW(plant.c_str());
        DeleteFileW((directory_of(plant) + L"standin-ui.log").c_str());
    }
}

}  // namespace
