// what the figures of the bench driver share: the hosts it measures, the rows of its table,
// the runs of a program in a host's installation folder and the checks that a run did its job
#pragma once

#include "support/tray_watch.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

constexpr const wchar_t* HOST = L"zenthaHost.exe";
constexpr const wchar_t* LEAST_AGENT = L"bench-least-agent.exe";
constexpr const wchar_t* LEAST_AGENT_COPY = L"bench-least-agent-2.exe";

struct Host {
    std::wstring build;   // as the table names it
    std::wstring built;   // the zenthaHost.exe that the build made
    std::wstring folder;  // its installation folder, ending in a backslash
};

extern std::vector<Host> hosts;  // the own build's first

double now_ms();

// a figure that would not measure what it says: the bench says what did not happen and
// ends, and the programs it started end with it, as they run in its job
[[noreturn]] void fault(const std::wstring& what);

// a program of a host's installation, as the faults name it
std::wstring named(const Host& host, const std::wstring& program);

// a program of the host's installation, started in it
harness::Process start(const Host& host, const std::wstring& program, const std::wstring& arguments);

double median(std::vector<double> values);

// one row of the table; the figure's name stands on its first build's row alone
void row(const char* figure, const Host& host, double measured, double baseline, const char* unit);

// the figure's name on the first host's row, nothing on the others'
const char* first_only(const char* figure, const Host& host);

// sees every run of a figure end, and faults one that did not do its job
using RunCheck = std::function<void(const Host& host, const std::wstring& program,
                                    const std::wstring& arguments, DWORD exit_code)>;

void exits_zero(const Host& host, const std::wstring& program, DWORD exit_code);

// the client's log of the host's folder must hold one start more within 5 s, and that
// start must be the host's: the full path quoted, then the tail, in the installation folder
void one_client_start(const Host& host, const std::wstring& started, const std::wstring& tail);

// runs of the program and of the baseline in turns, in each host's folder: each round
// runs one pair for each host, the order within a pair alternating so that drift cancels,
// and each host's ratio is against the baseline runs paired with its own
void short_job(const char* figure, const std::vector<Host>& sides, const std::wstring& program,
               const std::wstring& arguments, const std::wstring& baseline, int pairs,
               const RunCheck& check);

HWND wait_window(const harness::Process& process, const wchar_t* window_class);

// an agent's window and its icon, or the fault that says which did not come
HWND wait_agent(const Host& host, const harness::Process& agent, const std::wstring& program,
                const wchar_t* window_class);

// the agent is ended as an updater ends it, through the update kit; how long that took
// from the session's begin, or the fault.  the session ends before any fault is told, so
// that no lock file stays
double end_through_update_lock(const Host& host, const harness::Process& agent);

// the figures, in the table's order, each in a file of its own
void figure_short_jobs(int pairs);             // 1 and 2, and the c runtime's row
void figure_beside_agent(int pairs);           // 3
void figure_idle_agent(DWORD seconds);         // 4
void figure_lock_to_exit(int trials);          // 5
void figure_size();                            // 6
