// what the host's image carries against a write into its memory or an overrun of its
// stack, seen in the real zenthaHost.exe while its agent runs, and in a program of the
// tests built with the same cookies; and the cookies of the session tool and the kit's
// dll, which run in installers.  wine enforces no control flow guard and no shadow
// stack: tests/check_protections.py reads what windows would do with them
#include "support/agent_fixture.h"
#include "support/modules.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// the slots that the agent's calls into user32 and shell32 go through
// (src/tray/tray_dlls.cpp); this program binds them the same way
extern "C" FARPROC __imp_DefWindowProcW;

using namespace harness;

namespace {

constexpr DWORD STATUS_STACK_BUFFER_OVERRUN_CODE = 0xC0000409;
constexpr unsigned long long UNSET_COOKIE = 0x00002B992DDFA232;
void* const BOUND_SLOT = static_cast<void*>(&__imp_DefWindowProcW);

const Module* module_named(const std::vector<Module>& modules, const wchar_t* name)
{
    for (const Module& module : modules) {
        if (module.name == name) {
            return &module;
        }
    }
    return nullptr;
}

template <typename T>
T read_from(HANDLE process, std::uintptr_t address)
{
    T value{};
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(address), &value, sizeof value,
                           &got) ||
        got != sizeof value) {
        ADD_FAILURE() << "cannot read the agent's memory at " << reinterpret_cast<const void*>(address);
    }
    return value;
}

bool writable(DWORD protection)
{
    return (protection & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                          PAGE_EXECUTE_WRITECOPY)) != 0;
}

// the agent's load config as its memory holds it; empty when it has none
std::vector<unsigned char> load_config_of(HANDLE process, const Module& image)
{
    const auto pe = read_from<LONG>(process, image.base + 0x3C);
    // IMAGE_NT_HEADERS64: the optional header's data directories start 0x88 bytes in
    const auto directory = read_from<IMAGE_DATA_DIRECTORY>(
        process, image.base + pe + 0x88 + IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG * sizeof(IMAGE_DATA_DIRECTORY));
    std::vector<unsigned char> config(directory.Size);
    SIZE_T got = 0;
    if (directory.VirtualAddress == 0 ||
        !ReadProcessMemory(process, reinterpret_cast<const void*>(image.base + directory.VirtualAddress),
                           config.data(), config.size(), &got)) {
        config.clear();
    }
    return config;
}

unsigned long long field_of(const std::vector<unsigned char>& config, size_t offset, size_t size)
{
    unsigned long long value = 0;
    std::memcpy(&value, config.data() + offset, size);
    return value;
}

// where an image's stack cookie lies: the one place, in a section the image may write,
// that holds the value it was linked with (tests/check_protections.py asserts there is
// one); 0 when there is none
std::uintptr_t linked_cookie_rva(const std::wstring& path)
{
    const std::string image = read_bytes(path);
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) {
        return 0;
    }
    IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, image.data(), sizeof dos);
    IMAGE_NT_HEADERS64 nt{};
    if (static_cast<size_t>(dos.e_lfanew) + sizeof nt > image.size()) {
        return 0;
    }
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    const size_t sections = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
    for (WORD n = 0; n < nt.FileHeader.NumberOfSections; ++n) {
        IMAGE_SECTION_HEADER section{};
        if (sections + (n + 1) * sizeof section > image.size()) {
            return 0;
        }
        std::memcpy(&section, image.data() + sections + n * sizeof section, sizeof section);
        if (!(section.Characteristics & IMAGE_SCN_MEM_WRITE)) {
            continue;
        }
        for (size_t at = 0; at + sizeof UNSET_COOKIE <= section.SizeOfRawData &&
                            section.PointerToRawData + at + sizeof UNSET_COOKIE <= image.size();
             at += sizeof UNSET_COOKIE) {
            unsigned long long value = 0;
            std::memcpy(&value, image.data() + section.PointerToRawData + at, sizeof value);
            if (value == UNSET_COOKIE) {
                return section.VirtualAddress + at;
            }
        }
    }
    return 0;
}

// the same program of the tests with the host's cookies, and with the session tool's
// and the kit's (updater/image/stack_guard.c)
constexpr const wchar_t* STACK_PROGRAMS[] = {L"stack-overrun.exe", L"stack-overrun-kit.exe"};

// one of them, run to its end
DWORD run_stack_program(const wchar_t* program, const std::wstring& arguments, const std::wstring& folder)
{
    Process started = start(build_dir() + program, arguments, folder, L"");
    return started.wait();
}

// where the write of a test went, when it faulted
const void* faulted_at = nullptr;

LONG CALLBACK note_write_fault(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
        record.ExceptionInformation[0] != 1) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto* address = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
    if (address != BOUND_SLOT) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    faulted_at = address;
    // the test goes on: the page takes this one write, and is sealed again after it
    DWORD sealed = 0;
    VirtualProtect(BOUND_SLOT, sizeof __imp_DefWindowProcW, PAGE_READWRITE, &sealed);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// the compiler calls user32 and shell32 through these slots without checking where they
// point, trusting them as it trusts an import table the loader made read-only.  so no page
// of the agent's image that it may write holds an address in either; the slots hold them,
// in pages it may only read
TEST_F(AgentWithClient, NoPageOfItsImageThatItMayWriteHoldsAnAddressInUser32OrShell32)
{
    const std::vector<Module> modules = modules_of(agent().process.id);
    ASSERT_FALSE(modules.empty()) << "the agent's modules cannot be listed";
    const Module& image = modules.front();
    ASSERT_EQ(image.name, L"zenthahost.exe");
    const Module* user32 = module_named(modules, L"user32.dll");
    const Module* shell32 = module_named(modules, L"shell32.dll");
    ASSERT_NE(user32, nullptr) << "the agent has not loaded user32";
    ASSERT_NE(shell32, nullptr) << "the agent has not loaded shell32";

    std::vector<std::string> in_writable_pages;
    size_t in_read_only_pages = 0;
    for (std::uintptr_t page = image.base; page < image.base + image.size;) {
        MEMORY_BASIC_INFORMATION region{};
        ASSERT_NE(VirtualQueryEx(agent().process.handle, reinterpret_cast<const void*>(page),
                                 &region, sizeof region),
                  0u);
        std::vector<std::uintptr_t> words(region.RegionSize / sizeof(std::uintptr_t));
        SIZE_T got = 0;
        if (region.State == MEM_COMMIT && !(region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) &&
            ReadProcessMemory(agent().process.handle, reinterpret_cast<const void*>(page),
                              words.data(), region.RegionSize, &got)) {
            for (size_t at = 0; at < got / sizeof(std::uintptr_t); ++at) {
                if (!user32->holds(words[at]) && !shell32->holds(words[at])) {
                    continue;
                }
                if (writable(region.Protect)) {
                    char offset[32];
                    std::snprintf(offset, sizeof offset, "image offset %#zx",
                                  static_cast<size_t>(page - image.base + at * sizeof words[0]));
                    in_writable_pages.emplace_back(offset);
                } else {
                    ++in_read_only_pages;
                }
            }
        }
        page += region.RegionSize;
    }
    EXPECT_EQ(in_writable_pages, std::vector<std::string>{})
        << "addresses in user32 or shell32 that a write into the agent could change";
    // what is looked for is found: the agent's bound calls
    EXPECT_GE(in_read_only_pages, 2u) << "the agent's bound calls were not found at all";
}

// the slots are read-only in this program too, which binds them as the agent does: a
// write to one faults, at that slot
TEST(BoundSlots, AWriteToOneFaults)
{
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(BOUND_SLOT, &region, sizeof region), 0u);
    EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READONLY));

    void* watch = AddVectoredExceptionHandler(1, note_write_fault);
    ASSERT_NE(watch, nullptr);
    faulted_at = nullptr;
    volatile FARPROC* slot = &__imp_DefWindowProcW;
    const FARPROC bound = *slot;
    // the address it holds already: the agent's calls go on as they were
    *slot = bound;
    RemoveVectoredExceptionHandler(watch);
    DWORD opened = 0;
    VirtualProtect(BOUND_SLOT, sizeof __imp_DefWindowProcW, PAGE_READONLY, &opened);
    EXPECT_EQ(faulted_at, BOUND_SLOT)
        << "a write to a bound slot went through";
}

// each start has a cookie of its own: neither the value the image was linked with, nor
// another start's
TEST(StackCookie, EachStartHasItsOwn)
{
    Install install;
    for (const wchar_t* program : STACK_PROGRAMS) {
        SCOPED_TRACE(narrow(program));
        std::vector<unsigned long long> cookies;
        for (const wchar_t* name : {L"first.txt", L"second.txt"}) {
            const std::wstring file = install.dir + program + name;
            ASSERT_EQ(run_stack_program(program, L"cookie " + quoted(file), install.dir), 0u);
            cookies.push_back(std::strtoull(read_bytes(file).c_str(), nullptr, 16));
        }
        EXPECT_NE(cookies[0], UNSET_COOKIE);
        EXPECT_NE(cookies[0], 0u);
        EXPECT_NE(cookies[0], cookies[1]);
    }
}

// a function that overruns its local buffer does not return: the process ends with the
// cookie's own status, whether or not a handler is there to catch an exception
TEST(StackCookie, AnOverrunEndsTheProgramAtTheReturn)
{
    struct Case {
        unsigned long bytes;
        DWORD exit_code;
    };
    const Case cases[] = {
        {16, 0},                                  // the whole buffer, and no more
        {64, STATUS_STACK_BUFFER_OVERRUN_CODE},  // over the cookie and the return address
    };
    Install install;
    for (const wchar_t* program : STACK_PROGRAMS) {
        for (const Case& c : cases) {
            EXPECT_EQ(run_stack_program(program, L"copy " + std::to_wstring(c.bytes), install.dir), c.exit_code)
                << narrow(program) << ": " << c.bytes << " bytes into a buffer of 16";
        }
    }
}

// the running agent's cookie, where its load config says it lies: the loader's, or the
// host's own, but not the value the image was linked with
TEST_F(AgentWithClient, ItsStackCookieIsNotTheLinkedOne)
{
#ifndef ZENTHA_GUARDED_HOST
    GTEST_SKIP() << "gnu ld makes no load config that would say where the cookie lies";
#endif
    const std::vector<Module> modules = modules_of(agent().process.id);
    ASSERT_FALSE(modules.empty()) << "the agent's modules cannot be listed";
    const std::vector<unsigned char> config = load_config_of(agent().process.handle, modules.front());
    ASSERT_GE(config.size(), 0x60u) << "the agent's image has no load config";
    const auto value = read_from<unsigned long long>(agent().process.handle,
                                                     static_cast<std::uintptr_t>(field_of(config, 0x58, 8)));
    EXPECT_NE(value, UNSET_COOKIE);
    EXPECT_NE(value, 0u);
}

// the kit's dll links no runtime, so its entry gives it its cookie: loaded as an installer
// loads it, the dll holds neither the linked cookie nor none
TEST(StackCookie, TheKitDllHasOneOfItsOwnOnceLoaded)
{
    const std::wstring path = build_dir() + L"zentha_update_session.dll";
    const std::uintptr_t at = linked_cookie_rva(path);
    ASSERT_NE(at, 0u) << "the dll holds no linked cookie";
    HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(dll, nullptr) << "error " << GetLastError();
    // read in the branch that has the dll, which clang's analyser follows where it does not
    // follow the assertion's return
    unsigned long long cookie = 0;
    if (dll != nullptr) {
        cookie = *reinterpret_cast<const volatile unsigned long long*>(reinterpret_cast<std::uintptr_t>(dll) + at);
        FreeLibrary(dll);
    }
    EXPECT_NE(cookie, UNSET_COOKIE);
    EXPECT_NE(cookie, 0u);
}

// the session tool's holder, which runs through an installer's steps as SYSTEM, holds a
// cookie of its own, seen from outside while the session holds
TEST(StackCookie, TheSessionToolsHolderHasOneOfItsOwn)
{
    if (!runs_as_administrator()) {
        GTEST_SKIP() << "zentha-update-session needs administrators' rights: run the tests elevated";
    }
    const std::wstring tool = build_dir() + L"zentha-update-session.exe";
    const std::uintptr_t at = linked_cookie_rva(tool);
    ASSERT_NE(at, 0u) << "the tool holds no linked cookie";
    Install install;
    const std::wstring folder = quoted(install.dir.substr(0, install.dir.size() - 1));
    const Process begin = start(tool, L"begin " + folder, install.root, install.root + L"begin.txt");
    ASSERT_EQ(begin.wait(60000), 0u) << read_bytes(install.root + L"begin.txt");
    // the holder: the tool's image among the test's processes that still run
    std::vector<unsigned long long> cookies;
    for (DWORD id : job_processes()) {
        const std::vector<Module> modules = modules_of(id);
        if (modules.empty() || modules.front().name != L"zentha-update-session.exe") {
            continue;
        }
        const std::unique_ptr<void, decltype(&CloseHandle)> process(
            OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, id), &CloseHandle);
        ASSERT_NE(process, nullptr) << "error " << GetLastError();
        cookies.push_back(read_from<unsigned long long>(process.get(), modules.front().base + at));
    }
    const Process end = start(tool, L"end " + folder, install.root, install.root + L"end.txt");
    EXPECT_EQ(end.wait(60000), 0u) << read_bytes(install.root + L"end.txt");
    ASSERT_EQ(cookies.size(), 1u) << "not one holder runs the session";
    EXPECT_NE(cookies[0], UNSET_COOKIE);
    EXPECT_NE(cookies[0], 0u);
}
