// the lock file through which an updater announces its update session
#pragma once

#include "zentha_update_lock.h"

#include <string>

constexpr const wchar_t* UPDATE_LOCK_NAME = ZENTHA_UPDATE_LOCK_NAME;

extern std::wstring update_lock_path;

std::wstring make_update_lock_path(const std::wstring& dir);

// true while another process holds an exclusive lock over byte 0 of the lock file
bool probe_update_lock(const std::wstring& lock_path);

// the agent's look, at update_lock_path
bool probe_update_lock();
