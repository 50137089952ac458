#include "support/shell_standin.h"

#include <mutex>

// the agent's own import slot for Shell_NotifyIconW (src/tray/tray_dlls.cpp)
extern "C" FARPROC __imp_Shell_NotifyIconW;

namespace shell_standin {

namespace {

std::mutex guard;
std::vector<Call> recorded;
bool held = false;
NextAdd next = NextAdd::taken;

BOOL WINAPI notify_icon(DWORD message, PNOTIFYICONDATAW data)
{
    const std::lock_guard<std::mutex> lock(guard);
    recorded.push_back({message, *data});
    switch (message) {
    case NIM_ADD: {
        // a shell that holds the icon already refuses to add it a second time
        if (held) {
            return FALSE;
        }
        const NextAdd answer = next;
        next = NextAdd::taken;
        held = answer != NextAdd::refused;
        return answer == NextAdd::taken;
    }
    case NIM_MODIFY:
        return held;
    case NIM_DELETE: {
        const bool was_held = held;
        held = false;
        return was_held;
    }
    default:
        return FALSE;
    }
}

}  // namespace

void reset(NextAdd next_add)
{
    const std::lock_guard<std::mutex> lock(guard);
    // the slot that the agent's calls go through, and that its binding leaves alone once
    // it holds an address; the agent keeps it read-only, so it is opened for this one write
    void* slot = static_cast<void*>(&__imp_Shell_NotifyIconW);
    DWORD sealed = 0;
    VirtualProtect(slot, sizeof __imp_Shell_NotifyIconW, PAGE_READWRITE, &sealed);
    __imp_Shell_NotifyIconW = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(notify_icon));
    VirtualProtect(slot, sizeof __imp_Shell_NotifyIconW, sealed, &sealed);
    recorded.clear();
    held = false;
    next = next_add;
}

void restart(NextAdd next_add)
{
    const std::lock_guard<std::mutex> lock(guard);
    held = false;
    next = next_add;
}

std::vector<Call> calls()
{
    const std::lock_guard<std::mutex> lock(guard);
    return recorded;
}

bool holds_icon()
{
    const std::lock_guard<std::mutex> lock(guard);
    return held;
}

}  // namespace shell_standin

