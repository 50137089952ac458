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
        ASSERT_NE(running->window, nullptr) << "the agent's window never appeared";
    }
    void TearDown() override { running.reset(); }

    Agent& agent() { return *running; }

    Install install;
    std::unique_ptr<Agent> running;
};

}  // namespace harness
