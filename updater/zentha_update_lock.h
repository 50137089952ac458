/* what the host's look and the update kit share of the update-session lock: the lock
   file's name in the installation folder, and how a look opens it.  the kit's own handles
   and the order of its steps are made to fit this look, so a change here is a change of
   the protocol that updater/update_session.pml checks */
#ifndef ZENTHA_UPDATE_LOCK_H
#define ZENTHA_UPDATE_LOCK_H

#include <windows.h>

#define ZENTHA_UPDATE_LOCK_NAME L"zentha-update-session.lock"

/* a look only reads; it shares reading and writing but not delete, so that the file
   cannot go while a look has it open, and so that a handle with delete access, which the
   kit asks for at a session's end, is refused while any look is open */
#define ZENTHA_UPDATE_LOOK_ACCESS GENERIC_READ
#define ZENTHA_UPDATE_LOOK_SHARING (FILE_SHARE_READ | FILE_SHARE_WRITE)

#endif
