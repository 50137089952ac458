// the lock file through which an updater announces its update session
#pragma once

#include <string>

constexpr const wchar_t* UPDATE_LOCK_NAME = L"zentha-update-session.lock";

extern std::wstring update_lock_path;

std::wstring make_update_lock_path(const std::wstring& dir);

// true while another process holds an exclusive lock over byte 0 of the lock file
bool probe_update_lock();
