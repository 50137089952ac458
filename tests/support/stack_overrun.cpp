// a program of the tests alone, built with the host's stack cookies: "copy <n>" copies n
// bytes into a local buffer of 16 and returns 0, if it returns at all; "cookie <file>"
// writes the cookie this start was given into the file, in hex
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

extern "C" uintptr_t __stack_chk_guard;

namespace {

// out of the compiler's sight: it must not see the overrun coming, nor leave the copy out
__attribute__((noinline)) void fill(volatile char* buffer, unsigned long count)
{
    for (unsigned long at = 0; at < count; ++at) {
        buffer[at] = 'x';
    }
}

__attribute__((noinline)) int copy_into_a_local_buffer(unsigned long count)
{
    char buffer[16] = {};
    fill(buffer, count);
    return buffer[0];
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"copy") == 0) {
        copy_into_a_local_buffer(std::wcstoul(argv[2], nullptr, 10));
        return 0;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"cookie") == 0) {
        FILE* file = _wfopen(argv[2], L"w");
        if (file == nullptr) {
            return 2;
        }
        std::fprintf(file, "%llx\n", static_cast<unsigned long long>(__stack_chk_guard));
        std::fclose(file);
        return 0;
    }
    return 2;
}
