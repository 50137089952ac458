// figure 3, a plain start beside the session's running agent, against a kernel32-only
// baseline that does what such a start does
#include "driver.h"

namespace {

// the owners of the agents' windows of the whole session
std::vector<DWORD> agent_window_owners()
{
    std::vector<DWORD> owners;
    for (HWND window : harness::windows_of(0, harness::AGENT_CLASS)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        owners.push_back(owner);
    }
    return owners;
}

// a plain start while the session's agent runs finds its mutex and only opens the client.
// one agent of the host's installation runs through the host's part of the figure; each
// start, the host's and the baseline's, must end with 0 having opened one client the
// host's way, and must leave that agent running and the only one
void beside_agent(const Host& host, int pairs)
{
    const harness::Process agent = start(host, HOST, L"--tray");
    wait_agent(host, agent, L"the agent started with --tray", harness::AGENT_CLASS);
    const RunCheck check = [&](const Host& in, const std::wstring& program, const std::wstring&,
                               DWORD exit_code) {
        const std::wstring started = named(in, program) + L" started beside the agent";
        if (!agent.running()) {
            fault(named(in, L"the agent") + L" ended while " + program + L" ran beside it");
        }
        const std::vector<DWORD> owners = agent_window_owners();
        if (owners.size() != 1 || owners[0] != agent.id) {
            fault(std::to_wstring(owners.size()) + L" agent windows after " + started +
                  L": the agent's alone expected");
        }
        exits_zero(in, program + L" started beside the agent", exit_code);
        one_client_start(in, started, L"");
    };
    short_job(first_only("3 plain start beside a running agent, median", host), {host}, HOST, L"",
              L"bench-beside-agent-baseline.exe", pairs, check);
    end_through_update_lock(host, agent);
}

}  // namespace

// the session has one agent at a time, so the hosts take their turns one after the other
void figure_beside_agent(int pairs)
{
    for (const Host& host : hosts) {
        beside_agent(host, pairs);
    }
}
