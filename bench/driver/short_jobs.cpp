// figures 1 and 2, short jobs from start to exit against a kernel32-only baseline: a --cm
// start, and a pass-through to the core; between them, what the c runtime alone costs
#include "driver.h"

#include <map>

namespace {

// what the core's log of each installation folder held after the last run checked
std::map<std::wstring, std::size_t> core_calls_seen;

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

}  // namespace

void figure_short_jobs(int pairs)
{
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
}
