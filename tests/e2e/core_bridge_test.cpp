// the native core bridge: the real zenthaHost.exe loading stand-in cores
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cwchar>

using namespace harness;

namespace {

constexpr const char* NEEDS_CLIENT = "This operation requires a graphical client.\r\n";

std::string load_failure(DWORD error)
{
    return "Native core load failed: " + std::to_string(error) + "\r\n";
}

// what this system's loader says of the file, asked the same way the host asks
DWORD loader_error_for(const std::wstring& path)
{
    // the loader's error box for a damaged library would wait for a click that nobody
    // gives; the hosts this test starts do not inherit the mode (they get the default).
    // wine shows no such box and hands no error mode on, so only windows shows either
    SetErrorMode(SEM_FAILCRITICALERRORS);
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0x900);
    const DWORD error = GetLastError();
    if (module != nullptr) {
        FreeLibrary(module);
        return 0;
    }
    return error;
}

std::wstring main_call(const Install& install, const std::wstring& arguments)
{
    return L"main count=0 command=" + quoted(install.host()) + L" " + arguments;
}

TEST(CoreBridge, EachOutcomeGivesItsExitCodeAndMessage)
{
    struct Case {
        const char* what;
        const wchar_t* variant;  // nullptr: no library at all
        std::wstring arguments;
        DWORD exit_code;
        std::string error_output;
        std::vector<std::wstring> core_calls;  // after the main call, if one is expected
        bool called;
    };
    const Case cases[] = {
        {"the core completes", CORE_STANDIN, L"sync --all", 0, "",
         {L"unloaded at process exit"}, true},
        {"the core hands back an array and its count", CORE_STANDIN, L"hand-back", 5,
         NEEDS_CLIENT, {L"free ours=1 count=3 frees=1", L"unloaded at process exit"}, true},
        {"the core hands back an array, no count", CORE_STANDIN, L"hand-back-no-count", 5,
         NEEDS_CLIENT, {L"free ours=1 count=0 frees=1", L"unloaded at process exit"}, true},
        {"only the main entry point", L"standin-core-main-only.dll", L"hand-back", 4, "",
         {L"unloaded"}, false},
        {"only the release entry point", L"standin-core-free-only.dll", L"hand-back", 4, "",
         {L"unloaded"}, false},
        {"no library", nullptr, L"sync", 3, load_failure(ERROR_MOD_NOT_FOUND), {}, false},
    };
    for (const Case& c : cases) {
        Install install;
        if (c.variant != nullptr) {
            install.with_core(c.variant);
        }
        const Outcome outcome = run_host(install, c.arguments);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(outcome.error_output, c.error_output) << c.what;
        std::vector<std::wstring> expected = c.core_calls;
        if (c.called) {
            expected.insert(expected.begin(), main_call(install, c.arguments));
        }
        EXPECT_EQ(install.core_calls(), expected) << c.what;
    }
}

TEST(CoreBridge, AnUnloadableFileGivesThreeWithTheSystemsErrorNumber)
{
    struct Case {
        const char* what;
        void (*make)(const std::wstring& path);
    };
    const Case cases[] = {
        {"text in place of the library",
         [](const std::wstring& path) { write_bytes(path, "not a library\r\n"); }},
        {"a truncated library",
         [](const std::wstring& path) {
             write_bytes(path, read_bytes(build_dir() + CORE_STANDIN).substr(0, 700));
         }},
        {"an empty file", [](const std::wstring& path) { write_bytes(path, ""); }},
        {"a folder in place of the library",
         [](const std::wstring& path) { CreateDirectoryW(path.c_str(), nullptr); }},
    };
    for (const Case& c : cases) {
        Install install;
        const std::wstring library = install.dir + L"libtandrel.dll";
        c.make(library);
        const DWORD error = loader_error_for(library);
        ASSERT_NE(error, 0u) << c.what;
        const Outcome outcome = run_host(install, L"sync");
        EXPECT_EQ(outcome.exit_code, 3u) << c.what;
        EXPECT_EQ(outcome.error_output, load_failure(error)) << c.what;
    }
}

TEST(CoreBridge, ALibraryInTheCurrentFolderIsNotLoaded)
{
    Install install;
    install.copy(CORE_STANDIN, L"..\\libtandrel.dll");
    const Outcome outcome = run_host(install, L"sync", install.root);
    EXPECT_EQ(outcome.exit_code, 3u);
    EXPECT_EQ(outcome.error_output, load_failure(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(read_lines(install.root + L"standin-core.log").empty());
}

TEST(CoreBridge, TheCoresOwnDependencyIsTakenFromBesideItNeverFromTheCurrentFolder)
{
    const std::wstring dependency = L"zentha-standin-dependency.dll";
    {
        Install install;
        install.with_core(L"standin-core-with-dependency.dll");
        install.copy(dependency, L"..\\" + dependency);
        const Outcome outcome = run_host(install, L"sync", install.root);
        EXPECT_EQ(outcome.exit_code, 3u);
        EXPECT_EQ(outcome.error_output, load_failure(ERROR_MOD_NOT_FOUND));
        EXPECT_TRUE(read_lines(install.root + L"standin-dependency.log").empty());
    }
    {
        Install install;
        install.with_core(L"standin-core-with-dependency.dll");
        install.copy(dependency);
        install.copy(dependency, L"..\\" + dependency);
        const Outcome outcome = run_host(install, L"sync", install.root);
        EXPECT_EQ(outcome.exit_code, 0u);
        EXPECT_EQ(outcome.error_output, "");
        EXPECT_EQ(read_lines(install.dir + L"standin-dependency.log"),
                  std::vector<std::wstring>{L"dependency loaded from " + install.dir + dependency});
        EXPECT_TRUE(read_lines(install.root + L"standin-dependency.log").empty());
        const auto calls = install.core_calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1], L"dependency answer=42");
    }
}

// a core that cannot be loaded may make the loader show a box that nobody clicks on an
// unattended machine.  wine shows none either way, so what is checked is the mode the core
// meets: quiet while it is loaded, and the modes the host was started with once it runs
TEST(CoreBridge, TheCoreIsLoadedWithoutTheLoadersBoxesAndRunsInTheModesTheHostWasGiven)
{
    // windows hands a child its parent's error mode, so the host is given one that it would
    // never choose itself; wine starts every process with none, and the host must keep that
    constexpr UINT given = SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
    const UINT previous = SetErrorMode(given);
    Install install;
    install.with_core(CORE_STANDIN);
    const Outcome outcome = run_host(install, L"error-modes", L"", ErrorMode::inherited);
    SetErrorMode(previous);
    EXPECT_EQ(outcome.exit_code, 0u);

    const auto calls = install.core_calls();
    ASSERT_EQ(calls.size(), 4u) << "loaded, called, its modes and the unload";
    EXPECT_EQ(calls[0], L"loading thread-error-mode=" + std::to_wstring(SEM_FAILCRITICALERRORS))
        << "the loading thread fails critical errors quietly, and nothing else changes";
    EXPECT_EQ(calls[1], main_call(install, L"error-modes"));
    unsigned thread_mode = ~0u;
    unsigned process_mode = ~0u;
    ASSERT_EQ(std::swscanf(calls[2].c_str(), L"called thread-error-mode=%u process-error-mode=%u",
                           &thread_mode, &process_mode),
              2)
        << calls[2];
    EXPECT_EQ(thread_mode & SEM_FAILCRITICALERRORS, 0u) << "the thread's mode is restored";
    EXPECT_EQ(process_mode & SEM_FAILCRITICALERRORS, 0u) << "the process's mode is never set";
    EXPECT_EQ(process_mode & ~given, 0u) << "the process keeps what it was started with";
}

}  // namespace
