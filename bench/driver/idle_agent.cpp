// figure 4, the idle agent's CPU time and working set, against two copies of the least
// agent of the host's design idling beside it
#include "driver.h"

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

double cpu_ms(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(process, &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
}

// wine keeps no cpu times of other processes; its processes are linux processes, whose
// time on the cpu linux counts in nanoseconds (Z: is wine's view of the root).  the
// program is looked for by its full path among the processes of this wine prefix alone:
// another prefix on the machine (another copy of the bench) has a folder of that path too
double linux_cpu_ms(const std::wstring& program)
{
    // wine hands its unix environment on to windows programs; with no prefix named, wine
    // takes its default one, and any process of the program's path is taken for ours
    char prefix[4096];
    const DWORD prefix_length = GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix);
    std::string prefix_entry;  // as /proc holds it: every entry ends with a nul
    if (prefix_length > 0 && prefix_length < sizeof prefix) {
        prefix_entry = std::string(1, '\0') + "WINEPREFIX=" + std::string(prefix, prefix_length) + '\0';
    }
    const std::string path = harness::narrow(program);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(L"Z:\\proc", error), end;
         !error && entry != end; entry.increment(error)) {
        const std::wstring pid = entry->path().filename().wstring();
        if (pid.empty() || pid.find_first_not_of(L"0123456789") != std::wstring::npos) {
            continue;
        }
        const std::wstring proc = entry->path().wstring() + L"\\";
        if (harness::read_bytes(proc + L"cmdline").find(path) == std::string::npos) {
            continue;
        }
        const std::string environment = std::string(1, '\0') + harness::read_bytes(proc + L"environ");
        if (environment.find(prefix_entry) == std::string::npos) {
            continue;
        }
        return std::strtod(harness::read_bytes(proc + L"schedstat").c_str(), nullptr) / 1e6;
    }
    return -1;
}

double working_set_kib(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(process, &counters, sizeof counters);
    return static_cast<double>(counters.WorkingSetSize) / 1024.0;
}

struct Idle {
    double host_cpu, least_cpu[2];  // ms over the idle time
    double host_set, least_set[2];  // KiB
};

// the host and two copies of the least agent idle side by side; how far the two copies
// are apart shows how much of a difference is noise.  all three must still run at the
// end, and end when asked to close
Idle idle_agents(const Host& host, DWORD seconds)
{
    const harness::Process agents[3] = {start(host, HOST, L"--tray"), start(host, LEAST_AGENT, L""),
                                        start(host, LEAST_AGENT_COPY, L"")};
    const wchar_t* programs[3] = {HOST, LEAST_AGENT, LEAST_AGENT_COPY};
    HWND windows[3];
    for (int i = 0; i < 3; ++i) {
        windows[i] = wait_agent(host, agents[i], programs[i],
                                i == 0 ? harness::AGENT_CLASS : L"benchLeastAgent");
    }
    Sleep(2000);  // start-up is not idling
    const bool under_wine = harness::under_wine();
    const auto cpu = [&](int i) {
        if (!agents[i].running()) {
            fault(named(host, programs[i]) + L" ended while it idled");
        }
        const double ms = under_wine ? linux_cpu_ms(host.folder + programs[i])
                                     : cpu_ms(agents[i].handle);
        if (ms < 0) {
            fault(named(host, programs[i]) + L": no cpu time found for it");
        }
        return ms;
    };
    double before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = cpu(i);
    }
    Sleep(seconds * 1000);
    double used[3];
    for (int i = 0; i < 3; ++i) {
        used[i] = cpu(i) - before[i];
    }
    const Idle idle{used[0], {used[1], used[2]}, working_set_kib(agents[0].handle),
                    {working_set_kib(agents[1].handle), working_set_kib(agents[2].handle)}};
    for (HWND window : windows) {
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    for (int i = 0; i < 3; ++i) {
        const DWORD code = agents[i].wait(5000);
        if (code != 0) {
            fault(named(host, programs[i]) + L" did not end with 0 within 5 s of WM_CLOSE");
        }
    }
    return idle;
}

}  // namespace

// the session has one agent at a time, so the hosts idle one after the other; the rows
// follow once all have idled, a row per host for each line of the figure
void figure_idle_agent(DWORD seconds)
{
    std::vector<Idle> idle;
    for (const Host& host : hosts) {
        idle.push_back(idle_agents(host, seconds));
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "4 idle agent: CPU time over %lu s", seconds);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        row(first_only(figure, hosts[i]), hosts[i], idle[i].host_cpu,
            (idle[i].least_cpu[0] + idle[i].least_cpu[1]) / 2, "ms");
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        row(first_only("  the two least agents against each other", hosts[i]), hosts[i],
            idle[i].least_cpu[1], idle[i].least_cpu[0], "ms");
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        row(first_only("4 idle agent: working set", hosts[i]), hosts[i], idle[i].host_set,
            (idle[i].least_set[0] + idle[i].least_set[1]) / 2, "KiB");
    }
}
