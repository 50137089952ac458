// what a dump of a running tray agent holds of its window procedure: starts the real
// zenthaHost.exe in an installation, opens its menu (so that its thread waits inside the
// window procedure), stops that thread for a moment and prints the return addresses on
// its stack that lie in the executable, as offsets from its base.  check_symbols.py
// resolves them with the build's symbols; nothing here knows where any function is
#include "support/modules.h"
#include "support/tray_watch.h"

#include <cstdint>
#include <cstdio>
#include <vector>

using namespace harness;

namespace {

// a return address comes right after a call: e8 with its offset, or ff /2 with an operand
// of two to seven bytes.  a word on the stack that is no return address is left out
bool follows_call(HANDLE process, std::uintptr_t address)
{
    unsigned char code[7] = {};
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(address - sizeof code), code,
                           sizeof code, &got) ||
        got != sizeof code) {
        return false;
    }
    if (code[2] == 0xE8) {
        return true;
    }
    for (const int length : {2, 3, 4, 6, 7}) {
        const unsigned char* call = code + sizeof code - length;
        if (call[0] == 0xFF && ((call[1] >> 3) & 7) == 2) {
            return true;
        }
    }
    return false;
}

// the words from the stack pointer up, a page at a time, until the stack ends
std::vector<std::uintptr_t> return_addresses(HANDLE process, std::uintptr_t stack_pointer,
                                             const Module& image)
{
    std::vector<std::uintptr_t> found;
    constexpr std::uintptr_t page = 4096;
    constexpr std::uintptr_t most = std::uintptr_t{1024} * 1024;
    for (std::uintptr_t at = stack_pointer & ~std::uintptr_t{7}; at < stack_pointer + most;) {
        std::vector<std::uintptr_t> words((page - at % page) / sizeof(std::uintptr_t));
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, reinterpret_cast<const void*>(at), words.data(),
                               words.size() * sizeof(std::uintptr_t), &got) ||
            got == 0) {
            break;
        }
        for (std::size_t n = 0; n < got / sizeof(std::uintptr_t); ++n) {
            const std::uintptr_t word = words[n];
            if (image.holds(word) && follows_call(process, word)) {
                found.push_back(word);
            }
        }
        at += got;
    }
    return found;
}

int fail(const char* what)
{
    std::fprintf(stderr, "agent-stack: %s\n", what);
    return 1;
}

}  // namespace

int wmain()
{
    Install install;
    Agent agent(install, L"--tray");
    if (agent.window == nullptr) {
        return fail("the agent's window never appeared among the top-level windows");
    }
    agent.click(WM_RBUTTONUP);
    HWND menu = wait_for_menu(agent.process.id);
    if (menu == nullptr) {
        return fail("the agent's menu did not open within 5 s");
    }
    const std::vector<Module> modules = modules_of(agent.process.id);
    if (modules.empty()) {
        return fail("the agent's executable is not among its modules");
    }
    const Module& image = modules.front();
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE,
                               GetWindowThreadProcessId(agent.window, nullptr));
    if (thread == nullptr) {
        return fail("the agent's window thread cannot be opened");
    }
    std::vector<std::uintptr_t> found;
    bool read = false;
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
        alignas(16) CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(thread, &context)) {
            read = true;
            found = return_addresses(agent.process.handle, context.Rsp, image);
        }
        ResumeThread(thread);
    }
    CloseHandle(thread);
    press(menu, {VK_ESCAPE});
    menu_closed(agent.process.id);
    if (!read) {
        return fail("the agent's window thread could not be stopped and read");
    }
    std::printf("image 0x%llx\n", static_cast<unsigned long long>(image.base));
    for (const std::uintptr_t address : found) {
        std::printf("return 0x%llx\n", static_cast<unsigned long long>(address - image.base));
    }
    return found.empty() ? fail("no return address into the executable on the agent's stack") : 0;
}
