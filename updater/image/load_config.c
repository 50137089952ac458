/* the load config of the kit's 64-bit dll and the session tool in the clang build, as the
   host has its own (src/image/load_config.cpp): where the stack cookie lies, so that the
   loader gives it a random value, and control flow guard's check and dispatch pointers
   and the table of the functions that may be called indirectly, which lld fills in.  gnu
   ld knows no load config and gets none */
#include <stdint.h>

/* until the loader of a system that enforces the guard replaces them, an indirect call
   goes straight to its target: the check lets every target pass, and the dispatch jumps
   to the target the compiler left in rax */
void zentha_guard_check_icall(uintptr_t target);
void zentha_guard_check_icall(uintptr_t target)
{
    (void)target;
}
void zentha_guard_dispatch_icall(void);
__asm__(".text\n"
        ".globl zentha_guard_dispatch_icall\n"
        "zentha_guard_dispatch_icall:\n"
        "\tjmp *%rax\n");

/* read-only, like the rest of the load config: only the loader writes them, and it makes
   their page writable for that moment itself */
extern void (*const __guard_check_icall_fptr)(uintptr_t);
extern void (*const __guard_dispatch_icall_fptr)(void);
__attribute__((section(".00cfg"))) void (*const __guard_check_icall_fptr)(uintptr_t) =
    zentha_guard_check_icall;
__attribute__((section(".00cfg"))) void (*const __guard_dispatch_icall_fptr)(void) =
    zentha_guard_dispatch_icall;

/* the windows sdk's IMAGE_LOAD_CONFIG_DIRECTORY64 up to GuardMemcpyFunctionPointer, 0x140
   bytes, each field at its documented offset: the host's layout, which
   tests/check_protections.py reads field by field in each image.  in assembly, because the
   guard's counts and flags are the values of symbols that the linker defines */
__asm__(".section .rdata,\"dr\"\n"
        ".globl _load_config_used\n"
        ".p2align 3\n"
        "_load_config_used:\n"
        "\t.long 0x140\n"                          /* 0x00 Size */
        "\t.long 0\n"                              /* 0x04 TimeDateStamp */
        "\t.short 0, 0\n"                          /* 0x08 MajorVersion, MinorVersion */
        "\t.long 0, 0, 0\n"                        /* 0x0c GlobalFlagsClear, GlobalFlagsSet,
                                                           CriticalSectionDefaultTimeout */
        "\t.quad 0, 0, 0, 0, 0, 0\n"               /* 0x18 DeCommitFreeBlockThreshold ..
                                                           ProcessAffinityMask */
        "\t.long 0\n"                              /* 0x48 ProcessHeapFlags */
        "\t.short 0, 0\n"                          /* 0x4c CSDVersion, DependentLoadFlags */
        "\t.quad 0\n"                              /* 0x50 EditList */
        "\t.quad __stack_chk_guard\n"              /* 0x58 SecurityCookie */
        "\t.quad 0, 0\n"                           /* 0x60 SEHandlerTable, SEHandlerCount */
        "\t.quad __guard_check_icall_fptr\n"       /* 0x70 GuardCFCheckFunctionPointer */
        "\t.quad __guard_dispatch_icall_fptr\n"    /* 0x78 GuardCFDispatchFunctionPointer */
        "\t.quad __guard_fids_table\n"             /* 0x80 GuardCFFunctionTable */
        "\t.quad __guard_fids_count\n"             /* 0x88 GuardCFFunctionCount */
        "\t.long __guard_flags\n"                  /* 0x90 GuardFlags */
        "\t.short 0, 0\n"                          /* 0x94 CodeIntegrity: Flags, Catalog, */
        "\t.long 0, 0\n"                           /*      CatalogOffset, Reserved */
        "\t.quad __guard_iat_table\n"              /* 0xa0 GuardAddressTakenIatEntryTable */
        "\t.quad __guard_iat_count\n"              /* 0xa8 GuardAddressTakenIatEntryCount */
        "\t.quad __guard_longjmp_table\n"          /* 0xb0 GuardLongJumpTargetTable */
        "\t.quad __guard_longjmp_count\n"          /* 0xb8 GuardLongJumpTargetCount */
        /* 0xc0 .. 0x13f: dynamic relocations, hybrid metadata, return flow guard, hot
           patching, enclaves, volatile metadata, eh continuation, xfg, memcpy guard: none */
        "\t.fill 0x140 - 0xc0, 1, 0\n"
        ".text\n");
