// the usual scene: an installation with the stand-in client and an agent started in it
// with "--tray", asked to close when the test ends
#pragma once

#include "support/tray_watch.h"

#include <gtest/gtest.h>

#include <memory>

namespace harness {

class AgentWithClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        install.with_client();
        running = std::make_unique<Agent>(install, L"--tray");
        ASSERT_NE(running->window, nullptr)
            << "the agent's window never appeared among the top-level windows";
    }
    void TearDown() override { running.reset(); }

    Agent& agent() { return *running; }

    // a right-click's menu, open, or null when none opened in time.  the menu's first
    // step brings the agent's window to the foreground, or the menu would not close when
    // the user clicks elsewhere; that is checked where the test, playing the shell, could
    // hand the foreground on (on windows a test started from a terminal usually cannot,
    // and then the agent may not take it: only that check is left out)
    HWND open_menu()
    {
        agent().click(WM_RBUTTONUP);
        HWND menu = wait_for_menu(agent().process.id);
        if (menu != nullptr && agent().foreground_handed_on) {
            EXPECT_EQ(GetForegroundWindow(), agent().window)
                << "the agent's window is not in the foreground while its menu is open";
        }
        return menu;
    }

    Install install;
    std::unique_ptr<Agent> running;
};

}  // namespace harness
