// watching and driving a running tray agent from outside, as the shell and a user would
#pragma once

#include "support/harness.h"

#include <shellapi.h>

#include <cwchar>
#include <vector>

namespace harness {

constexpr const wchar_t* AGENT_CLASS = L"zenthaPalveroHostTray";
constexpr const wchar_t* AGENT_TITLE = L"zentha Palvero Host";
constexpr UINT AGENT_CALLBACK = WM_APP + 1;

// the top-level windows of the process (of every process, for 0) whose class (and title,
// unless null) is that, as they are at one moment: one snapshot per look.  a class search
// that goes on from a window it found a moment before (FindWindowExW with that window as
// its start) never returns under wine 10 when that window has left its place in the
// z-order in between, as a closing menu's may: wine's server then spins, and the whole
// session hangs with it
inline std::vector<HWND> windows_of(DWORD process_id, const wchar_t* window_class,
                                    const wchar_t* title = nullptr)
{
    struct Search {
        DWORD process_id;
        const wchar_t* window_class;
        const wchar_t* title;
        std::vector<HWND> found;
    } search{process_id, window_class, title, {}};
    EnumWindows([](HWND window, LPARAM context) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t text[256] = {};
        if ((search.process_id != 0 && owner != search.process_id) ||
            GetClassNameW(window, text, 256) == 0 ||
            std::wcscmp(text, search.window_class) != 0) {
            return TRUE;
        }
        text[0] = 0;
        GetWindowTextW(window, text, 256);
        if (search.title == nullptr || std::wcscmp(text, search.title) == 0) {
            search.found.push_back(window);
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// the top-level window of that class (and title, unless null) that the process owns.
// only top-level windows hear the shell's broadcasts: a message-only window, which wine's
// FindWindowExW would find as well, is never found here, under wine as on windows
inline HWND find_window_of(DWORD process_id, const wchar_t* window_class,
                           const wchar_t* title = nullptr)
{
    const std::vector<HWND> found = windows_of(process_id, window_class, title);
    return found.empty() ? nullptr : found.front();
}

inline HWND find_agent_window(DWORD process_id)
{
    return find_window_of(process_id, AGENT_CLASS, AGENT_TITLE);
}

inline NOTIFYICONDATAW icon_of(HWND window)
{
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    return data;
}

// a modify succeeds only while the shell holds an icon for this window and id
inline bool icon_shown(HWND window)
{
    NOTIFYICONDATAW data = icon_of(window);
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

inline void remove_icon(HWND window)
{
    NOTIFYICONDATAW data = icon_of(window);
    Shell_NotifyIconW(NIM_DELETE, &data);
}

// the shell broadcasts "TaskbarCreated" to every top-level window; a test tells the agent
// alone, or on a developer's desktop every tray program would add its icon again
inline void announce_taskbar_created(HWND agent_window)
{
    PostMessageW(agent_window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
}

// an agent started by the test; it is asked to close when the test ends, killed if it won't
struct Agent {
    Process process;
    HWND window = nullptr;
    bool foreground_handed_on = false;  // by the last click

    Agent(const Install& install, const std::wstring& arguments, const std::wstring& working_dir = L"")
        : process(start(install.host(), arguments, working_dir.empty() ? install.root : working_dir, L""))
    {
        wait_until([&] { return (window = find_agent_window(process.id)) != nullptr || !process.running(); });
        wait_until([&] { return window == nullptr || icon_shown(window); }, 5000);
    }
    ~Agent()
    {
        if (process.running() && window != nullptr) {
            PostMessageW(window, WM_CLOSE, 0, 0);
            process.wait(5000);
        }
    }

    // as the shell does it: it lets the icon's owner take the foreground before each
    // callback, so that the agent may bring its window forward for the menu.  on windows
    // only a process that may take the foreground itself can hand it on, which a test
    // started from a terminal usually may not: whether it could is kept for the test
    void click(UINT mouse_message)
    {
        foreground_handed_on = AllowSetForegroundWindow(process.id) != FALSE;
        PostMessageW(window, AGENT_CALLBACK, 1, mouse_message);
    }
    // the agent answers a sent message (which it handles before anything posted to it)
    bool responsive() const
    {
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored) != 0;
    }
};

// the open popup menu of that process: on a real desktop another program's menu, or the
// system's hidden one, must not pass for it
inline HWND open_menu_of(DWORD process_id)
{
    for (HWND menu : windows_of(process_id, L"#32768")) {
        if (IsWindowVisible(menu)) {
            return menu;
        }
    }
    return nullptr;
}

inline HWND wait_for_menu(DWORD process_id)
{
    HWND menu = nullptr;
    wait_until([&] { return (menu = open_menu_of(process_id)) != nullptr; }, 5000);
    return menu;
}

inline bool menu_closed(DWORD process_id)
{
    return wait_until([&] { return open_menu_of(process_id) == nullptr; }, 5000);
}

// keys for the open menu, posted to the menu's own window: its modal loop reads them from
// the agent's queue whichever window has the foreground, so they reach it even where the
// agent could not take the foreground (keys sent as input would go to the foreground
// window, a terminal perhaps).  the scan code lets the loop's TranslateMessage make the
// character of a key, which is what some systems choose an item on
inline void press(HWND menu, std::initializer_list<WORD> keys)
{
    for (WORD key : keys) {
        const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC)) << 16;
        PostMessageW(menu, WM_KEYDOWN, key, scan | 1);
        PostMessageW(menu, WM_KEYUP, key, scan | 1 | (LPARAM(3) << 30));
    }
}

struct FileSnapshot {
    std::string bytes;
    FILETIME created{}, accessed{}, written{};
    bool operator==(const FileSnapshot& other) const
    {
        return bytes == other.bytes && CompareFileTime(&created, &other.created) == 0 &&
               CompareFileTime(&accessed, &other.accessed) == 0 &&
               CompareFileTime(&written, &other.written) == 0;
    }
};

inline FileSnapshot snapshot(const std::wstring& path)
{
    FileSnapshot shot;
    shot.bytes = read_bytes(path);
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    GetFileTime(file, &shot.created, &shot.accessed, &shot.written);
    CloseHandle(file);
    return shot;
}

// a file opened for reading as an agent's look opens the lock file (unless told to share
// otherwise), and held open until closed or the end of the scope
struct HeldFile {
    HANDLE handle;
    DWORD error;  // why it could not be opened, or 0

    explicit HeldFile(const std::wstring& path, DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr)),
          error(handle == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    ~HeldFile() { close(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool open() const { return handle != INVALID_HANDLE_VALUE; }
    void close()
    {
        if (open()) {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
    // a shared lock on byte 0 through this handle, had at once, and let go again at once
    bool can_lock() const
    {
        OVERLAPPED byte_zero{};
        if (!LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte_zero)) {
            return false;
        }
        UnlockFileEx(handle, 0, 1, 0, &byte_zero);
        return true;
    }
};

// the stand-in updater holding a lock until the test lets go of it
struct Updater {
    Process process;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    std::string said;  // what it printed: "locked", or why not

    Updater(const std::wstring& lock_file, const std::wstring& options = L"")
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        CreatePipe(&child_in, &input, &inherit, 0);
        CreatePipe(&output, &child_out, &inherit, 0);
        SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);

        const std::wstring program = build_dir() + L"standin-updater.exe";
        const std::wstring command_line = quoted(program) + L" " + quoted(lock_file) + L" " + options;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_in;
        startup.hStdOutput = child_out;
        startup.hStdError = child_out;
        process = start_in_job(program, command_line, L"", startup, true, CREATE_NO_WINDOW,
                               ErrorMode::system_default);
        CloseHandle(child_in);
        CloseHandle(child_out);
    }
    ~Updater()
    {
        release();
        CloseHandle(output);
    }
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // whether it says it holds the lock, within the deadline; it says so in one line, or
    // ends with a message of why not (its end breaks the pipe)
    bool locked(int timeout_ms = 10000)
    {
        wait_until([&] { return !read_said() || answer().find('\n') != std::string::npos; },
                   timeout_ms);
        return answer().rfind("locked", 0) == 0;
    }

    // (started with --say-waiting) whether it says, within the deadline, that its first
    // request met another's lock.  it says so once its next request has the file open, and
    // that request holds it open from then on, until it has its lock
    bool waiting(int timeout_ms = 10000)
    {
        wait_until([&] { return !read_said() || said.rfind("waiting", 0) == 0; }, timeout_ms);
        return said.rfind("waiting", 0) == 0;
    }

    // ends its session (as Enter would) and goes on without waiting for its end
    void let_go()
    {
        if (input != nullptr) {
            CloseHandle(input);
            input = nullptr;
        }
    }

    void release()
    {
        if (input != nullptr) {
            let_go();
            process.wait(5000);
        }
    }

    // ends its session and waits for its end: its exit code (STILL_ACTIVE when it did not
    // end in time), with all it printed in said
    DWORD finish(DWORD timeout_ms = 20000)
    {
        let_go();
        const DWORD code = process.wait(timeout_ms);
        // what it printed last is in the pipe, which its end breaks
        wait_until([&] { return !read_said(); }, 5000);
        return code;
    }

private:
    // what it said of its lock, after the line that it waits for one
    std::string answer() const
    {
        if (said.rfind("waiting", 0) != 0) {
            return said;
        }
        const size_t end = said.find('\n');
        return end == std::string::npos ? std::string() : said.substr(end + 1);
    }

    // takes in what has come so far; false once the pipe is broken and empty
    bool read_said()
    {
        DWORD available = 0;
        if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
            return false;
        }
        char chunk[256];
        DWORD got = 0;
        if (available > 0 &&
            ReadFile(output, chunk, available < sizeof chunk ? available : sizeof chunk, &got,
                     nullptr)) {
            said.append(chunk, got);
        }
        return true;
    }
};

// whether this process's token is an administrator's, as the session tool and the kit's
// closed lock file ask it: both need administrators' rights (link advapi32)
inline bool runs_as_administrator()
{
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    BOOL member = FALSE;
    return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
           CheckTokenMembership(nullptr, administrators, &member) && member;
}

}  // namespace harness
