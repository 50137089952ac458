// figure 6, the size of each host's executable beside the kernel32-only baseline's
#include "driver.h"

#include <cstdio>
#include <filesystem>

void figure_size()
{
    for (const Host& host : hosts) {
        std::printf("| %-50s | %-5ls | %10llu B   | %10llu B   |        |\n",
                    first_only("6 executable size", host), host.build.c_str(),
                    std::filesystem::file_size(host.folder + HOST),
                    std::filesystem::file_size(host.folder + L"bench-launch-baseline.exe"));
    }
}
