// figure 5, from the update lock to the agent's exit, at eight points of the timer's period
#include "driver.h"

#include <algorithm>
#include <cstdio>

namespace {

void lock_to_exit(const Host& host, int trials)
{
    std::vector<double> delays;
    for (int i = 0; i < trials; ++i) {
        const harness::Process agent = start(host, HOST, L"--tray");
        wait_agent(host, agent, L"the agent started with --tray", harness::AGENT_CLASS);
        // a different point of the timer's period in every trial
        Sleep(1000 + 500 * i / trials);
        delays.push_back(end_through_update_lock(host, agent));
    }
    char text[64];
    std::snprintf(text, sizeof text, "median %6.1f, max %6.1f ms, %d trials",
                  median(delays), *std::max_element(delays.begin(), delays.end()), trials);
    std::printf("| %-50s | %-5ls | %-40s |\n", first_only("5 update lock to agent exit", host),
                host.build.c_str(), text);
}

}  // namespace

// the session has one agent at a time, so the hosts take their turns one after the other
void figure_lock_to_exit(int trials)
{
    for (const Host& host : hosts) {
        lock_to_exit(host, trials);
    }
}
