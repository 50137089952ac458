// the tray agent's slots for user32 and shell32 serve every test program that links its
// code, the test's own calls included: they are bound before main.  a program whose
// slots cannot be bound ends at once, loudly: a test environment's failure would only
// skip every test, and a run of skipped tests passes
#include "tray/tray.h"

#include <cstdio>
#include <cstdlib>

namespace {

const bool bound = [] {
    if (!bind_tray_dlls()) {
        std::fputs("user32 and shell32 could not be bound\n", stderr);
        std::exit(3);
    }
    return true;
}();

}  // namespace
