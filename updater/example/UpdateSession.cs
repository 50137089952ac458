// the update kit from c#: zentha_update_session.dll of the process's own bitness (the x64
// build, or the x86 one for a 32-bit process), loaded from the program's own folder only,
// so that no dll of that name elsewhere on the search path is ever taken instead
using System;
using System.Runtime.InteropServices;

static class UpdateSession
{
    const string Kit = "zentha_update_session.dll";

    // each returns ERROR_SUCCESS (0) or a win32 error code; the strings are utf-16
    [DllImport(Kit, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
    [DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory)]
    public static extern uint zentha_update_session_begin(string installDir, uint waitMs, out IntPtr session);

    [DllImport(Kit, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
    [DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory)]
    public static extern uint zentha_update_session_replace(IntPtr session, string name, string newFile, uint waitMs);

    [DllImport(Kit, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
    [DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory)]
    public static extern uint zentha_update_session_wait_unused(IntPtr session, string name, uint waitMs);

    // frees the session whatever it returns: never call it twice for one session
    [DllImport(Kit, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
    [DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory)]
    public static extern uint zentha_update_session_end(IntPtr session, uint waitMs);
}
