// runs the host's benchmarks side by side with their baselines and prints a table of
// ratios; never fails on a figure.
//   bench-driver [--quick] [--host NAME PATH]...
// it measures the host of its own build and each host named with --host (another build's
// zenthaHost.exe; NAME is that build's name in the table).  each host has an installation
// folder of its own, with the same stand-ins and baselines, this build's, beside it: the
// host is all that differs between two rows of a figure
#include "support/tray_watch.h"
#include "zentha_update_session.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

#ifdef __clang__
constexpr const wchar_t* OWN_BUILD = L"clang";
#else
constexpr const wchar_t* OWN_BUILD = L"GCC";
#endif
constexpr const wchar_t* HOST = L"zenthaHost.exe";
constexpr const wchar_t* LEAST_AGENT = L"bench-least-agent.exe";
constexpr const wchar_t* LEAST_AGENT_COPY = L"bench-least-agent-2.exe";

struct Host {
    std::wstring build;   // as the table names it
    std::wstring built;   // the zenthaHost.exe that the build made
    std::wstring folder;  // its installation folder, ending in a backslash
};

std::vector<Host> hosts;  // the own build's first
// what the stand-ins' logs of each installation folder held after the last run checked
std::map<std::wstring, std::size_t> client_starts_seen, core_calls_seen;

double now_ms()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// a figure that would not measure what it says: the bench says what did not happen and
// ends, and the programs it started end with it, as they run in its job
[[noreturn]] void fault(const std::wstring& what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bench: %ls\n", what.c_str());
    std::exit(1);
}

// a program of a host's installation, as the faults name it
std::wstring named(const Host& host, const std::wstring& program)
{
    return host.build + L": " + program;
}

// a program of the host's installation, started in it
harness::Process start(const Host& host, const std::wstring& program, const std::wstring& arguments)
{
    return harness::start(host.folder + program, arguments, host.folder, L"");
}

// start to exit of one run, in milliseconds; its exit code, STILL_ACTIVE when it did not end
double time_run(const Host& host, const std::wstring& program, const std::wstring& arguments,
                DWORD* exit_code)
{
    const double begin = now_ms();
    const harness::Process process = start(host, program, arguments);
    const DWORD code = process.wait(20000);
    *exit_code = code;
    if (code == STILL_ACTIVE) {
        // a start that should have been short and became an agent is ended here, its
        // window with it: what it was is said while it still runs
        std::fprintf(stderr, "%ls did not end within 20 s%s\n", named(host, program).c_str(),
                     harness::find_agent_window(process.id) != nullptr ? ", running as an agent" : "");
        return -1;
    }
    return now_ms() - begin;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// one row of the table; the figure's name stands on its first build's row alone
void row(const char* figure, const Host& host, double measured, double baseline, const char* unit)
{
    std::printf("| %-50s | %-5ls | %10.1f %-3s | %10.1f %-3s | %6.3f |\n", figure,
                host.build.c_str(), measured, unit, baseline, unit,
                baseline > 0 ? measured / baseline : 0.0);
}

// the figure's name on the first host's row, nothing on the others'
const char* first_only(const char* figure, const Host& host)
{
    return &host == &hosts.front() ? figure : "";
}

// sees every run of a figure end, and faults one that did not do its job
using RunCheck = std::function<void(const Host& host, const std::wstring& program,
                                    const std::wstring& arguments, DWORD exit_code)>;

void exits_zero(const Host& host, const std::wstring& program, DWORD exit_code)
{
    if (exit_code != 0) {
        fault(named(host, program) + L" ended with " + std::to_wstring(exit_code) + L", not 0" +
              (exit_code == STILL_ACTIVE ? L" (it did not end within 20 s)" : L""));
    }
}

// the client's log of the host's folder must hold one start more within 5 s, and that
// start must be the host's: the full path quoted, then the tail, in the installation folder
void one_client_start(const Host& host, const std::wstring& started, const std::wstring& tail)
{
    const std::wstring log = host.folder + L"standin-ui.log";
    std::size_t& clients = client_starts_seen[host.folder];
    const std::wstring line = harness::quoted(host.folder + L"zenthaHost-ui.exe") + tail + L"\t" +
                              host.folder.substr(0, host.folder.size() - 1);
    std::vector<std::wstring> lines;
    harness::wait_until([&] {
        lines = harness::read_lines(log);
        return lines.size() > clients;
    }, 5000);
    if (lines.size() != clients + 1) {
        fault(L"after " + started + L", the client's log holds " + std::to_wstring(lines.size()) +
              L" starts within 5 s, not " + std::to_wstring(clients + 1));
    }
    if (lines.back() != line) {
        fault(started + L" opened the client as " + lines.back() + L", not as " + line);
    }
    clients = lines.size();
}

// the core's log of the host's folder must hold one call of its main entry more, with the
// command line that the program was started with
void one_core_call(const Host& host, const std::wstring& program, const std::wstring& arguments)
{
    std::size_t& calls = core_calls_seen[host.folder];
    std::vector<std::wstring> mains;
    for (const std::wstring& line : harness::read_lines(host.folder + L"standin-core.log")) {
        if (line.rfind(L"main ", 0) == 0) {
            mains.push_back(line);
        }
    }
    const std::wstring call = L"main count=0 command=" + harness::quoted(host.folder + program) +
                              (arguments.empty() ? L"" : L" " + arguments);
    if (mains.size() != calls + 1) {
        fault(L"after " + named(host, program) + L", the core's log holds " +
              std::to_wstring(mains.size()) + L" calls, not " + std::to_wstring(calls + 1));
    }
    if (mains.back() != call) {
        fault(named(host, program) + L" called the core as " + mains.back() + L", not as " + call);
    }
    calls = mains.size();
}

// runs of the program and of the baseline in turns, in each host's folder: each round
// runs one pair for each host, the order within a pair alternating so that drift cancels,
// and each host's ratio is against the baseline runs paired with its own
void short_job(const char* figure, const std::vector<Host>& sides, const std::wstring& program,
               const std::wstring& arguments, const std::wstring& baseline, int pairs,
               const RunCheck& check)
{
    const auto run = [&](const Host& host, const std::wstring& name, const std::wstring& tail) {
        DWORD code = STILL_ACTIVE;
        const double ms = time_run(host, name, tail, &code);
        check(host, name, tail, code);
        Sleep(150);  // the started client ends before the next run begins
        return ms;
    };
    for (const Host& host : sides) {  // warm each program once in each folder
        run(host, program, arguments);
        run(host, baseline, L"");
    }
    std::vector<std::vector<double>> program_ms(sides.size()), baseline_ms(sides.size());
    for (int i = 0; i < pairs; ++i) {
        for (std::size_t side = 0; side < sides.size(); ++side) {
            for (const bool program_turn : {i % 2 == 0, i % 2 != 0}) {
                if (program_turn) {
                    program_ms[side].push_back(run(sides[side], program, arguments));
                } else {
                    baseline_ms[side].push_back(run(sides[side], baseline, L""));
                }
            }
        }
    }
    for (std::size_t side = 0; side < sides.size(); ++side) {
        row(side == 0 ? figure : "", sides[side], median(program_ms[side]),
            median(baseline_ms[side]), "ms");
    }
}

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

HWND wait_window(const harness::Process& process, const wchar_t* window_class)
{
    HWND window = nullptr;
    harness::wait_until([&] { return (window = harness::find_window_of(process.id, window_class)) != nullptr; }, 5000);
    return window;
}

// an agent's window and its icon, or the fault that says which did not come
HWND wait_agent(const Host& host, const harness::Process& agent, const std::wstring& program,
                const wchar_t* window_class)
{
    const HWND window = wait_window(agent, window_class);
    if (window == nullptr ||
        !harness::wait_until([&] { return harness::icon_shown(window); }, 5000)) {
        fault(named(host, program) + L" showed no window and icon within 5 s");
    }
    return window;
}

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

// the agent is ended as an updater ends it, through the update kit; how long that took
// from the session's begin, or the fault.  the session ends before any fault is told, so
// that no lock file stays
double end_through_update_lock(const Host& host, const harness::Process& agent)
{
    zentha_update_session* session = nullptr;
    const DWORD begun = zentha_update_session_begin(host.folder.c_str(), 5000, &session);
    if (begun != ERROR_SUCCESS) {
        fault(host.build + L": the update session cannot begin to end the agent (error " +
              std::to_wstring(begun) + L")");
    }
    const double locked = now_ms();
    const DWORD code = agent.wait(5000);
    const double ended = now_ms() - locked;
    const DWORD error = zentha_update_session_end(session, 5000);
    if (code != 0) {
        fault(host.build + L": the agent did not end with 0 within 5 s of the update lock" +
              (code == STILL_ACTIVE ? L"" : L" (it ended with " + std::to_wstring(code) + L")"));
    }
    if (error != ERROR_SUCCESS) {
        fault(host.build + L": the lock file stays after the update session (error " +
              std::to_wstring(error) + L"): something holds it open");
    }
    return ended;
}

// a plain start while the session's agent runs finds its mutex and only opens the client.
// one agent of the host's installation runs through the host's part of the figure; each
// start, the host's and the baseline's, must end with 0 having opened one client the
// host's way, and must leave that agent running and the only one.  the session has one
// agent at a time, so the hosts take their turns one after the other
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

// each host's installation folder, new, with this build's stand-ins and baselines
void install_all()
{
    namespace fs = std::filesystem;
    const std::wstring root = (fs::temp_directory_path() / L"zentha bench\\").wstring();
    harness::remove_tree(root);  // what an earlier run left; nothing of it runs any more
    const std::wstring built = harness::build_dir();
    const struct {
        const wchar_t* built;
        const wchar_t* as;
    } files[] = {
        {L"standin-ui.exe", L"zenthaHost-ui.exe"},
        {L"standin-core.dll", L"libtandrel.dll"},
        {L"bench-launch-baseline.exe", L"bench-launch-baseline.exe"},
        {L"bench-core-baseline.exe", L"bench-core-baseline.exe"},
        {L"bench-beside-agent-baseline.exe", L"bench-beside-agent-baseline.exe"},
        {LEAST_AGENT, LEAST_AGENT},
        {LEAST_AGENT, LEAST_AGENT_COPY},
        {L"bench-empty-runtime.exe", L"bench-empty-runtime.exe"},
        {L"bench-empty-bare.exe", L"bench-empty-bare.exe"},
    };
    for (Host& host : hosts) {
        host.folder = root + host.build + L"\\Palvero Host\\";
        std::error_code error;
        if (!fs::create_directories(host.folder, error)) {
            fault(L"the installation folder " + host.folder + L" cannot be made (error " +
                  std::to_wstring(error.value()) + L"): is it left from an earlier run?");
        }
        const auto copy = [&](const std::wstring& from, const std::wstring& as) {
            if (!fs::copy_file(from, host.folder + as, fs::copy_options::overwrite_existing,
                               error)) {
                fault(L"cannot copy " + from + L" into " + host.folder + L" (error " +
                      std::to_wstring(error.value()) + L")");
            }
        };
        copy(host.built, HOST);
        for (const auto& file : files) {
            copy(built + file.built, file.as);
        }
    }
}

void run(bool quick)
{
    // the first program to touch the notification area waits for the desktop to come up
    {
        const harness::Process warm = start(hosts.front(), LEAST_AGENT, L"");
        if (HWND window = wait_window(warm, L"benchLeastAgent")) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        warm.wait(5000);
    }

    const int pairs = quick ? 6 : 40;
    std::printf("| %-50s | %-5s | %14s | %14s | %6s |\n", "figure", "build", "host", "baseline",
                "ratio");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(7, '-').c_str(),
                std::string(16, '-').c_str(), std::string(16, '-').c_str(),
                std::string(8, '-').c_str());
    short_job("1 --cm start to exit, median", hosts, HOST, L"--cm", L"bench-launch-baseline.exe",
              pairs, [](const Host& host, const std::wstring& program, const std::wstring&, DWORD code) {
                  exits_zero(host, program + L" (figure 1)", code);
                  one_client_start(host, named(host, program) + L" (figure 1)", L" --cm");
              });
    // the empty programs are this build's, whichever host's folder they run in
    short_job("  c runtime alone: an empty program, median", {hosts.front()},
              L"bench-empty-runtime.exe", L"", L"bench-empty-bare.exe", pairs,
              [](const Host& host, const std::wstring& program, const std::wstring&, DWORD code) {
                  exits_zero(host, program, code);
              });
    short_job("2 core pass-through, median", hosts, HOST, L"bench-null", L"bench-core-baseline.exe",
              pairs, [](const Host& host, const std::wstring& program, const std::wstring& arguments,
                        DWORD code) {
                  exits_zero(host, program + L" (figure 2)", code);
                  one_core_call(host, program, arguments);
              });
    for (const Host& host : hosts) {
        beside_agent(host, pairs);
    }
    const DWORD idle_seconds = quick ? 4 : 30;
    std::vector<Idle> idle;
    for (const Host& host : hosts) {
        idle.push_back(idle_agents(host, idle_seconds));
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "4 idle agent: CPU time over %lu s", idle_seconds);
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
    for (const Host& host : hosts) {
        lock_to_exit(host, 8);
    }
    for (const Host& host : hosts) {
        std::printf("| %-50s | %-5ls | %10llu B   | %10llu B   |        |\n",
                    first_only("6 executable size", host), host.build.c_str(),
                    std::filesystem::file_size(host.folder + HOST),
                    std::filesystem::file_size(host.folder + L"bench-launch-baseline.exe"));
    }
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    bool quick = false;
    hosts.push_back({OWN_BUILD, harness::build_dir() + HOST, L""});
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"--quick") {
            quick = true;
        } else if (argument == L"--host" && i + 2 < argc) {
            const std::wstring build = argv[i + 1];
            if (build.empty() || build.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos ||
                std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.build == build; })) {
                fault(L"--host " + build + L": a build's name must be new and a folder's name");
            }
            hosts.push_back({build, argv[i + 2], L""});
            i += 2;
        } else {
            fault(L"bench-driver [--quick] [--host NAME PATH]...: " + argument + L" not understood");
        }
    }
    try {
        install_all();
        run(quick);
    } catch (const std::exception& error) {
        // the harness's own faults: a program that cannot be started, say
        std::fflush(stdout);
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
