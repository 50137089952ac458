; the sample product's inno setup installer: zenthaHost.exe, its client and its core, and the
; steps of installers/inno/zentha-host.iss around them.  the build makes it twice, as version 1
; and version 2 (installers/CMakeLists.txt), with inno setup's compiler under wine:
;
;   wine ISCC.exe /Q /DVersion=1.0.0 /DPayload=<folder of the three files>
;                 /DZenthaUpdateSessionDll=<x86 zentha_update_session.dll>
;                 /O<output folder> /F<output name> installers\sample\zentha-host-sample.iss
;
; /DFailAfterFiles makes a setup that fails once the files are in place, as one whose own
; later step fails, for the tests.  silent: setup.exe /VERYSILENT
; /SUPPRESSMSGBOXES /NORESTART; unins000.exe the same
; /DOtherProduct makes another product with the host, of its own name, folder and run
; value, for the tests: the two installed side by side keep their own agents' starts.
#ifdef OtherProduct
  #define Product "Another product with the host"
  #define Folder "Another Palvero Host"
  #define ZenthaHostRunValue "Another product's Palvero Host"
#else
  #define Product "zentha Palvero Host sample"
  #define Folder "Palvero Host"
#endif

[Setup]
AppId={#Product}
AppName={#Product}
AppVersion={#Version}
AppPublisher=zentha
DefaultDirName={autopf}\{#Folder}
DisableDirPage=auto
DisableProgramGroupPage=yes
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
PrivilegesRequired=admin
Compression=lzma2
SolidCompression=yes
Uninstallable=yes
SetupLogging=yes

#include "../inno/zentha-host.iss"

[Files]
Source: "{#Payload}\zenthaHost.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Payload}\zenthaHost-ui.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Payload}\libtandrel.dll"; DestDir: "{app}"; Flags: ignoreversion
#ifdef FailAfterFiles
; a step of the product's own after the files that fails: a file that setup looks for
; beside itself, and which is not there.  silent, setup takes the abort that its message box
; offers, and rolls back
Source: "{src}\a file that is not there"; DestDir: "{app}"; Flags: external
#endif

[Code]
{ never over a newer version: it stays as it is, its agents running }
function InitializeSetup(): Boolean;
var
  Installed: String;
begin
  Result := True;
  if RegQueryStringValue(HKLM64, 'Software\Microsoft\Windows\CurrentVersion\Uninstall\{#SetupSetting("AppId")}_is1',
                         'DisplayVersion', Installed) and (CompareStr(Installed, '{#Version}') > 0) then
  begin
    SuppressibleMsgBox('{#Product} ' + Installed + ' is installed, newer than {#Version}.', mbCriticalError, MB_OK, IDOK);
    Result := False;
  end;
end;
