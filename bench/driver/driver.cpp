// the bench driver's shared steps: timing a run, the table's rows, the checks of a run,
// the short jobs' pairs, and an agent's coming up and its end through the update lock
#include "driver.h"

#include "zentha_update_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

std::vector<Host> hosts;

namespace {

// what the client's log of each installation folder held after the last run checked
std::map<std::wstring, std::size_t> client_starts_seen;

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

}  // namespace

double now_ms()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void fault(const std::wstring& what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bench: %ls\n", what.c_str());
    std::exit(1);
}

std::wstring named(const Host& host, const std::wstring& program)
{
    return host.build + L": " + program;
}

harness::Process start(const Host& host, const std::wstring& program, const std::wstring& arguments)
{
    return harness::start(host.folder + program, arguments, host.folder, L"");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void row(const char* figure, const Host& host, double measured, double baseline, const char* unit)
{
    std::printf("| %-50s | %-5ls | %10.1f %-3s | %10.1f %-3s | %6.3f |\n", figure,
                host.build.c_str(), measured, unit, baseline, unit,
                baseline > 0 ? measured / baseline : 0.0);
}

const char* first_only(const char* figure, const Host& host)
{
    return &host == &hosts.front() ? figure : "";
}

void exits_zero(const Host& host, const std::wstring& program, DWORD exit_code)
{
    if (exit_code != 0) {
        fault(named(host, program) + L" ended with " + std::to_wstring(exit_code) + L", not 0" +
              (exit_code == STILL_ACTIVE ? L" (it did not end within 20 s)" : L""));
    }
}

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

HWND wait_window(const harness::Process& process, const wchar_t* window_class)
{
    HWND window = nullptr;
    harness::wait_until([&] { return (window = harness::find_window_of(process.id, window_class)) != nullptr; }, 5000);
    return window;
}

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
