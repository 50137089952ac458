// runs the host's benchmarks side by side with their baselines and prints a table of
// ratios; never fails on a figure.
//   bench-driver [--quick] [--host NAME PATH]...
// it measures the host of its own build and each host named with --host (another build's
// zenthaHost.exe; NAME is that build's name in the table).  each host has an installation
// folder of its own, with the same stand-ins and baselines, this build's, beside it: the
// host is all that differs between two rows of a figure.  each figure, or group of figures
// that measure alike, is in a file of its own beside this one
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

#ifdef __clang__
constexpr const wchar_t* OWN_BUILD = L"clang";
#else
constexpr const wchar_t* OWN_BUILD = L"GCC";
#endif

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
    figure_short_jobs(pairs);
    figure_beside_agent(pairs);
    figure_idle_agent(quick ? 4 : 30);
    figure_lock_to_exit(8);
    figure_size();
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
