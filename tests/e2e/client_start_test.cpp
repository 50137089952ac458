// "--cm": the real zenthaHost.exe starting the stand-in client, watched from outside
#include "support/harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

TEST(ClientStart, CmStartsTheClientWithTheFlagInTheInstallationFolder)
{
    Install install;
    install.with_client();
    const std::wstring expected = quoted(install.dir + L"zenthaHost-ui.exe") + L" --cm";

    // further arguments are never passed on, and the host's own folder does not matter
    struct {
        std::wstring arguments;
        std::wstring working_dir;
    } const runs[] = {
        {L"--cm", install.root},
        {L"--cm --tray extra \"with space\"", install.root},
        {L"--cm", install.dir},
        {L"--cm", L"C:\\"},
    };
    std::size_t started = 0;
    for (const auto& run : runs) {
        const Outcome outcome = run_host(install, run.arguments, run.working_dir);
        EXPECT_EQ(outcome.exit_code, 0u);
        EXPECT_EQ(outcome.error_output, "");
        ++started;
        ASSERT_TRUE(wait_until([&] { return install.client_starts().size() == started; }));
    }
    for (const std::wstring& line : install.client_starts()) {
        // the client's working directory is reported without the trailing separator
        EXPECT_EQ(line, expected + L"\t" + install.dir.substr(0, install.dir.size() - 1));
    }
}

TEST(ClientStart, WithoutAClientCmExitsThreeAndSaysNothing)
{
    Install install;
    const Outcome outcome = run_host(install, L"--cm");
    EXPECT_EQ(outcome.exit_code, 3u);
    EXPECT_EQ(outcome.error_output, "");
}

TEST(ClientStart, AFolderInPlaceOfTheClientIsNotStartable)
{
    Install install;
    CreateDirectoryW((install.dir + L"zenthaHost-ui.exe").c_str(), nullptr);
    EXPECT_EQ(run_host(install, L"--cm").exit_code, 3u);
}

TEST(ClientStart, AClientInTheCurrentFolderIsNotStarted)
{
    Install install;
    install.copy(UI_STANDIN, L"..\\zenthaHost-ui.exe");
    const Outcome outcome = run_host(install, L"--cm", install.root);
    EXPECT_EQ(outcome.exit_code, 3u);
    Sleep(300);
    EXPECT_TRUE(read_lines(install.root + L"standin-ui.log").empty());
}

}  // namespace
