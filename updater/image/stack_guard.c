/* the stack cookie that -fstack-protector-strong checks on the way out of every function
   with a local array, for the kit's dll and the session tool: the host's own
   (src/image/stack_guard.cpp) in c.  the compiler's support library would import
   advapi32 for its random numbers, debian 12's libmingwex has no cookie at all, and the
   dll links no runtime: the cookie, its start and its failure are ours, from kernel32
   alone */
#include <windows.h>

#include <stdint.h>

#include "stack_guard.h"

/* the value every image starts with, which the loader replaces when the image's load
   config names the cookie; windows' own for the image's width */
#ifdef _WIN64
#define LINKED_COOKIE ((uintptr_t)0x00002B992DDFA232ull)
#else
#define LINKED_COOKIE ((uintptr_t)0xBB40E64Eu)
#endif

uintptr_t __stack_chk_guard = LINKED_COOKIE;

/* no return and no frame of its own: a stack that failed its check is not to be trusted
   with a return address, or with an exception handler that could be made to run.  the
   system ends the process at once, with STATUS_STACK_BUFFER_OVERRUN, and reports it */
__attribute__((noreturn, naked)) void __stack_chk_fail(void);
__attribute__((noreturn, naked)) void __stack_chk_fail(void)
{
    /* __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE), there since windows 8 */
    __asm__ volatile("movl $2, %ecx\n\tint $0x29");
}

/* the image's own address, which the loader picks at random, read through a pointer that
   the loader relocates: so the image carries a relocation table even where none of its
   code needs one (the kit's dll), without which a loader keeps it at its linked base */
extern IMAGE_DOS_HEADER __ImageBase;
static const void *volatile loaded_at = &__ImageBase;

/* what the loader of an image without a load config leaves to the program: a value no
   other process or run shares, mixed from what changes between starts.  it runs before any
   function of ours that checks the cookie is entered (the runtime's constructors run it in
   the tool; the dll's entry calls it), so none sees it change */
__attribute__((constructor(101), no_stack_protector)) void zentha_start_stack_guard(void)
{
    FILETIME now;
    LARGE_INTEGER counter;
    if (__stack_chk_guard != LINKED_COOKIE) {
        return;
    }
    GetSystemTimeAsFileTime(&now);
    QueryPerformanceCounter(&counter);
    uintptr_t cookie = (uintptr_t)now.dwLowDateTime ^ (uintptr_t)counter.QuadPart;
    cookie ^= (uintptr_t)GetCurrentThreadId() << 16;
    cookie ^= (uintptr_t)GetCurrentProcessId();
    /* where the stack and the image lie differs with every start, by address space layout
       randomisation */
    cookie ^= (uintptr_t)&cookie;
    cookie ^= (uintptr_t)loaded_at;
#ifdef _WIN64
    cookie ^= ((uintptr_t)now.dwHighDateTime << 32) ^ ((uintptr_t)counter.QuadPart << 32);
    /* two zero bytes at its top: a string copy that overruns its buffer stops at the first
       of them, so it cannot write the cookie and go on to the return address */
    cookie &= 0x0000FFFFFFFFFFFFull;
#endif
    if (cookie == LINKED_COOKIE || cookie == 0) {
        cookie = LINKED_COOKIE + 1;
    }
    __stack_chk_guard = cookie;
}
