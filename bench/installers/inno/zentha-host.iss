; the bench's stand-in for installers/inno/zentha-host.iss, for the upgrade figure's
; baseline: the sample's inno setup script (installers/sample/zentha-host-sample.iss) is
; copied beside it by bench/CMakeLists.txt, so that the sample's include of
; "../inno/zentha-host.iss" takes this file.  what the include puts into the installation is
; here as it is there, the restart manager off, the dll in the folder and the run value, but
; no session: no dll called, no lock file, no agent ended, no wait for the executable to be
; free.  such an installer can replace the host only while no agent runs, and the bench runs
; it so

#ifndef ZenthaHostRunValue
  #define ZenthaHostRunValue "zentha Palvero Host"
#endif

[Setup]
CloseApplications=no

[Files]
Source: "{#ZenthaUpdateSessionDll}"; DestDir: "{app}"; Flags: ignoreversion

[Registry]
Root: HKLM64; Subkey: "Software\Microsoft\Windows\CurrentVersion\Run"; ValueType: string; ValueName: "{#ZenthaHostRunValue}"; ValueData: """{app}\zenthaHost.exe"" --tray"; Flags: uninsdeletevalue
