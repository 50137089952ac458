#include "client/launch_ui.h"

bool in_interactive_session()
{
    // session 0 holds services and no desktop a user sees; an unknown session counts as 0
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session != 0;
}
