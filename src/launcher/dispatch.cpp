#include "launcher/host.h"

#include "client/launch_ui.h"
#include "tray/tray.h"

#include <cwchar>

constexpr const wchar_t* OPTION_CLIENT = L"--cm";
constexpr const wchar_t* OPTION_TRAY = L"--tray";

ExitCode host_main(int argc, wchar_t** argv)
{
    if (!resolve_install_dir()) {
        return EXIT_STARTUP_FAILED;
    }
    // only the first argument chooses the job; the rest belongs to whoever reads it
    if (argc < 2) {
        return run_tray(true);
    }
    if (std::wcscmp(argv[1], OPTION_CLIENT) == 0) {
        return launch_ui(true);
    }
    if (std::wcscmp(argv[1], OPTION_TRAY) == 0) {
        return run_tray(false);
    }
    return run_native_core();
}
