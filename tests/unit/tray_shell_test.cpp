// the tray agent seen from the shell's side: run_tray on a thread of the test, its calls to
// Shell_NotifyIconW landing in a notification area of the test's own
#include "support/harness.h"
#include "support/shell_standin.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

using namespace harness;
using shell_standin::NextAdd;

namespace {

// the times at which the agent's thread took a timer tick from its queue
std::mutex tick_guard;
// Filled on the agent's thread by the hook and read on the test's, hence the lock around each use.
// It outlives an agent, so ~AgentThread empties it for the next one.
std::vector<ULONGLONG> tick_times;

// Runs on the agent's thread each time its queue hands out a message, before the agent gets to
// handle it: a recorded tick has been taken, not yet dealt with.
LRESULT CALLBACK watch_ticks(int code, WPARAM removed, LPARAM message)
{
    // The hook also sees messages that are only peeked at. Without the PM_REMOVE test, a tick
    // peeked at and then removed would count twice.
    if (code == HC_ACTION && removed == PM_REMOVE &&
        reinterpret_cast<const MSG*>(message)->message == WM_TIMER) {
        const std::lock_guard<std::mutex> lock(tick_guard);
        tick_times.push_back(GetTickCount64());
    }
    return CallNextHookEx(nullptr, code, removed, message);
}

size_t ticks()
{
    const std::lock_guard<std::mutex> lock(tick_guard);
    return tick_times.size();
}

// Only the kinds of the recorded calls, in order, so that a test can compare the whole sequence at
// once.
std::vector<DWORD> messages()
{
    std::vector<DWORD> sent;
    for (const shell_standin::Call& call : shell_standin::calls()) {
        sent.push_back(call.message);
    }
    return sent;
}

// the agent of this process, on a thread of its own, in an installation of the test's
struct AgentThread {
    // Declared first, so destroyed last: the destructor's body has seen the thread end before the
    // installation goes.
    Install install;
    HANDLE thread = nullptr;
    DWORD thread_id = 0;
    HHOOK hook = nullptr;
    HWND window = nullptr;
    // No success by default: it stays nonzero until ended() has read the thread's real exit code.
    DWORD result = ~0u;

    explicit AgentThread(NextAdd first_add,
                         const std::function<void(const Install&)>& prepare = nullptr)
    {
        // Runs before the thread exists, so what it puts into the installation is there at the
        // agent's first look.
        if (prepare) {
            prepare(install);
        }
        shell_standin::reset(first_add);
        install_dir = install.dir;
        thread = CreateThread(nullptr, 0, [](void*) -> DWORD { return run_tray(false); },
                              nullptr, 0, &thread_id);
        // the first call to the shell comes after the window and before the timer
        const bool called = wait_until([] { return !shell_standin::calls().empty(); }, 10000);
        // If no call came in time, window and hook stay null and started() reports it.
        if (called) {
            window = shell_standin::calls().front().data.hWnd;
            hook = SetWindowsHookExW(WH_GETMESSAGE, watch_ticks, nullptr, thread_id);
        }
    }
    // Waits but does not ask the agent to end: a test calls close() first, or gives the agent
    // another reason to leave. Having called ended() before does no harm, as the handle of a
    // finished thread stays signalled.
    ~AgentThread()
    {
        if (!ended(10000)) {
            // the agent's thread cannot be left running into the next test
            std::fputs("TrayShell: the agent did not end; the test cannot go on\n", stderr);
            // TerminateProcess flushes no stdio buffers.
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
        if (hook != nullptr) {
            UnhookWindowsHookEx(hook);
        }
        CloseHandle(thread);
        // the agent leaves its class registered, as a process that ends at once can
        UnregisterClassW(TRAY_WINDOW_CLASS, GetModuleHandleW(nullptr));
        const std::lock_guard<std::mutex> lock(tick_guard);
        tick_times.clear();
    }
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

    bool started() const { return window != nullptr && hook != nullptr; }
    // Counts from the moment of the call and allows two seconds a tick: with 3 ticks seen,
    // wait_ticks(2) waits for the fifth, for at most 4000 ms.
    bool wait_ticks(size_t more) const
    {
        const size_t until = ticks() + more;
        return wait_until([&] { return ticks() >= until; }, 2000 * static_cast<int>(more));
    }
    bool ended(DWORD timeout_ms)
    {
        if (WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) {
            return false;
        }
        // Read only after the wait succeeded; a running thread would report STILL_ACTIVE here.
        GetExitCodeThread(thread, &result);
        return true;
    }
    void close() { PostMessageW(window, WM_CLOSE, 0, 0); }
};

TEST(TrayShell, TheShellIsHandedTheProductsIconAndTooltipAndTheIconIsRemovedAtTheEnd)
{
    AgentThread agent(NextAdd::taken);
    ASSERT_TRUE(agent.started()) << "the agent handed the shell nothing";
    agent.close();
    ASSERT_TRUE(agent.ended(5000)) << "the agent did not end on a close request";
    EXPECT_EQ(agent.result, 0u);

    const auto calls = shell_standin::calls();
    // Fatal on a mismatch, because calls[0] and calls[1] are read below.
    ASSERT_EQ(messages(), (std::vector<DWORD>{NIM_ADD, NIM_DELETE}));
    const NOTIFYICONDATAW& icon = calls[0].data;
    EXPECT_EQ(icon.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(icon.hWnd, agent.window);
    EXPECT_EQ(icon.uID, 1u);
    EXPECT_EQ(icon.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(icon.uCallbackMessage, UINT(WM_APP + 1));
    EXPECT_STREQ(icon.szTip, L"zentha Palvero Host - Fernwartungsdienst");
    // shared icons: loading the same resource again gives the same handle
    HICON products = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    ASSERT_NE(products, nullptr) << "this test program carries the product's icon";
    EXPECT_EQ(icon.hIcon, products) << "the product's icon, not the system's fallback";
    EXPECT_NE(icon.hIcon, LoadIconW(nullptr, IDI_APPLICATION));

    const NOTIFYICONDATAW& removed = calls[1].data;
    EXPECT_EQ(removed.hWnd, agent.window) << "the icon removed is the one added";
    EXPECT_EQ(removed.uID, 1u);
    EXPECT_FALSE(shell_standin::holds_icon());
}

TEST(TrayShell, AnIconTheShellDoesNotHoldIsAskedForAgainAtTheNextTicksAndThenLeftAlone)
{
    struct Case {
        const char* what;
        NextAdd first_add;
        std::function<void(const AgentThread&)> later;  // after the agent settled, if set
        std::vector<DWORD> calls;
    };
    // The same string gives the same number throughout the session, so this matches the message
    // the agent registers under that name.
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    const Case cases[] = {
        {"a shell that takes the first add", NextAdd::taken, nullptr, {NIM_ADD}},
        {"a busy shell that drops the first add and never says it restarted", NextAdd::refused,
         nullptr, {NIM_ADD, NIM_MODIFY, NIM_ADD}},
        {"a busy shell that takes the first add late and reports it failed",
         NextAdd::taken_but_reported_failed, nullptr, {NIM_ADD, NIM_MODIFY}},
        {"a restarted shell that drops the first add after its broadcast", NextAdd::taken,
         [&](const AgentThread& agent) {
             // Set before the message is posted, so that the add it causes is the one refused. The
             // record is kept, which is why the expected calls still begin with the first NIM_ADD.
             shell_standin::restart(NextAdd::refused);
             PostMessageW(agent.window, taskbar_created, 0, 0);
         },
         {NIM_ADD, NIM_ADD, NIM_MODIFY, NIM_ADD}},
    };
    for (const Case& c : cases) {
        AgentThread agent(c.first_add);
        ASSERT_TRUE(agent.started()) << c.what << ": the agent handed the shell nothing";
        if (c.later) {
            ASSERT_TRUE(agent.wait_ticks(2)) << c.what << ": the agent's timer does not tick";
            c.later(agent);
        }
        // Two ticks, as a tick is recorded before it is handled: once the second is taken from the
        // queue, the agent is done with the first.
        ASSERT_TRUE(agent.wait_ticks(2)) << c.what << ": the agent's timer does not tick";
        EXPECT_EQ(messages(), c.calls) << c.what << ": the icon within two ticks";
        EXPECT_TRUE(shell_standin::holds_icon()) << c.what;
        // an idle agent makes no call to the shell, tick after tick
        ASSERT_TRUE(agent.wait_ticks(2)) << c.what << ": the agent's timer does not tick";
        EXPECT_EQ(messages(), c.calls) << c.what << ": calls after the shell held the icon";
        agent.close();
    }
}

TEST(TrayShell, WhileTheIconIsMissingAnUpdatersLockStillEndsTheAgentAtTheNextTick)
{
    HANDLE lock = INVALID_HANDLE_VALUE;
    const ULONGLONG started = GetTickCount64();
    {
        AgentThread agent(NextAdd::refused, [&](const Install& install) {
            // Sharing lets the agent still open the file; what it meets is the lock on byte 0.
            // Such a lock belongs to the handle, so it also holds against another handle in this
            // same process.
            lock = CreateFileW(install.lock_file().c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                               nullptr);
            OVERLAPPED byte_zero{};
            LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &byte_zero);
        });
        ASSERT_NE(lock, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(agent.ended(3000)) << "the agent ran on under an updater's lock";
        const ULONGLONG took = GetTickCount64() - started;
        CloseHandle(lock);
        EXPECT_EQ(agent.result, 0u);
        // NIM_DELETE comes even though the add was refused; a NIM_MODIFY between them would mean
        // the agent had looked for its icon first.
        EXPECT_EQ(messages(), (std::vector<DWORD>{NIM_ADD, NIM_DELETE}))
            << "the lock is asked first: no icon is sought for an agent that ends";
        // the first tick comes half a second in; a slower poll keeps the updater waiting
        EXPECT_GE(took, 400u);
        EXPECT_LT(took, 1500u) << "the agent ended only " << took << " ms after it started";
    }
}

TEST(TrayShell, TheAgentPollsTwiceASecond)
{
    AgentThread agent(NextAdd::taken);
    ASSERT_TRUE(agent.started()) << "the agent handed the shell nothing";
    ASSERT_TRUE(agent.wait_ticks(6)) << "the agent's timer does not tick";
    agent.close();
    std::vector<ULONGLONG> gaps;
    {
        // The agent may still be running after close(), which only posts the request, so the hook
        // can add a tick meanwhile.
        const std::lock_guard<std::mutex> lock(tick_guard);
        for (size_t i = 1; i < tick_times.size(); ++i) {
            gaps.push_back(tick_times[i] - tick_times[i - 1]);
        }
    }
    // the middle gap: one late tick on a loaded machine says nothing about the period
    std::sort(gaps.begin(), gaps.end());
    // Six ticks or more leave at least five gaps, so the index is valid. Sorted gaps of 500, 500,
    // 500, 515 and 1200 give gaps[2], 500, whatever the slowest was.
    const ULONGLONG median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 400u);
    EXPECT_LE(median, 700u);
}

}  // namespace
