// a notification area of the test's own, in place of shell32's Shell_NotifyIconW: the
// agent's calls land here, in the test's process, where each record is kept as it was
// handed over.  the seam is the agent's import slot itself, so it holds on windows as
// under wine
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <vector>

namespace shell_standin {

struct Call {
    DWORD message;  // NIM_ADD, NIM_MODIFY or NIM_DELETE
    NOTIFYICONDATAW data;
};

// how the shell answers the next add: takes it, refuses it (busy at logon: the request
// timed out and was dropped), or takes it and reports failure all the same (the request
// timed out but stayed queued and was handled later)
enum class NextAdd { taken, refused, taken_but_reported_failed };

// a shell that holds no icon and was called by no one; from here on, every call to
// Shell_NotifyIconW in this process lands here
void reset(NextAdd next_add = NextAdd::taken);
// the shell restarted: it holds no icon any more, and it keeps what it was called with
void restart(NextAdd next_add);
std::vector<Call> calls();
bool holds_icon();

}  // namespace shell_standin
