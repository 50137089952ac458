// the agent's context menu as its window procedure builds it, looked at from a second
// thread of the same process while the menu is open (menus cannot be read across
// processes everywhere)
#include "support/tray_watch.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

using namespace harness;

namespace {

// filled from the menu once it is found, so it starts from values of its own
struct MenuItem {
    std::wstring text;
    UINT id = 0;
    UINT state = 0;
};

TEST(TrayMenu, HoldsTheOpenItemAndTheInertServiceLine)
{
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"trayMenuTestWindow";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, window_class.lpszClassName, L"", WS_POPUP, 0,
                                  0, 0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(window, nullptr);

    int count = -1;
    MenuItem items[2];
    std::atomic<bool> tracked{false};
    std::thread user([&] {
        if (HWND menu_window = wait_for_menu(GetCurrentProcessId())) {
            HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
            count = GetMenuItemCount(menu);
            for (int i = 0; i < 2 && i < count; ++i) {
                wchar_t text[64] = {};
                GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
                items[i] = {text, GetMenuItemID(menu, i),
                            GetMenuState(menu, i, MF_BYPOSITION) & (MF_DISABLED | MF_GRAYED)};
            }
        }
        // whatever was found, the menu must end, or the window procedure never returns:
        // a sent WM_CANCELMODE ends the menu its window owns, and one sent before the menu
        // was up is sent again; with a timeout, as the window's thread is not ours to block
        const bool ended = wait_until([&] {
            if (tracked) {
                return true;
            }
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(window, WM_CANCELMODE, 0, 0, SMTO_NORMAL, 200, &ignored);
            return false;
        }, 10000);
        if (!ended) {
            std::fputs("TrayMenu: the menu would not close; the test cannot go on\n", stderr);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
    });
    EXPECT_EQ(SendMessageW(window, TRAY_CALLBACK_MSG, TRAY_ICON_ID, WM_RBUTTONUP), 0);
    tracked = true;
    user.join();
    // what the window procedure posted after the menu is still in this thread's queue
    bool null_posted = false;
    for (MSG posted; PeekMessageW(&posted, window, 0, 0, PM_REMOVE);) {
        null_posted = null_posted || posted.message == WM_NULL;
    }
    DestroyWindow(window);

    EXPECT_TRUE(null_posted) << "no WM_NULL after the menu: a second right-click would only close it";

    ASSERT_EQ(count, 2) << "the open menu was not found";
    EXPECT_EQ(items[0].text, L"zentha Palvero Host oeffnen");
    EXPECT_EQ(items[0].id, 1u);
    EXPECT_EQ(items[0].state, 0u) << "enabled";
    EXPECT_EQ(items[1].text, L"Fernwartungsdienst im Hintergrund");
    EXPECT_EQ(items[1].id, 2u);
    EXPECT_EQ(items[1].state, UINT(MF_DISABLED)) << "disabled, not grayed";
}

}  // namespace
