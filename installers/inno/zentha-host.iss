; zentha-host.iss: what an inno setup installer of a product with zenthaHost.exe does about
; the host's tray agents.  for an installer of the 64-bit host, in 64-bit mode, that runs with
; administrators' rights, and for its uninstaller; docs/updater.md has the order and why.
; included after the script's [Setup] section, whose settings it checks:
;
;   #define ZenthaUpdateSessionDll "path\of\the x86 zentha_update_session.dll"
;   #define ZenthaHostRunValue "Palvero Host of my product"   ; optional
;   #define ZenthaHostProduct "my product"                    ; optional, for messages
;   [Setup]
;   ArchitecturesAllowed=x64compatible
;   ArchitecturesInstallIn64BitMode=x64compatible
;   PrivilegesRequired=admin
;   ...
;   #include "zentha-host.iss"
;   [Files]
;   Source: "zenthaHost.exe"; DestDir: "{app}"; Flags: ignoreversion
;
; setup is a 32-bit program: it takes the x86 dll, cdecl, from its own temporary folder
; (files:), and the uninstaller a copy of it that it makes in its own temporary folder from
; the one installed into {app}.  the agents end in PrepareToInstall, before the first file,
; and the session ends after the last step of the installation, or when setup ends early
; (DeinitializeSetup); on removal the agents end before the first file goes and the session
; ends after the last.  the dll is unloaded at the end, so that setup's temporary folder goes
; whole.  the agent is not started here: an installer that runs elevated would start it
; elevated; it starts at each user's next logon, from the run value.  the script's own
; event functions stay its own: these are event attributes (inno setup 6)

#if Ver < EncodeVer(6, 0, 0)
  #error zentha-host.iss: compile with Inno Setup 6 or later, whose event attributes this file's code uses
#endif
#ifndef ZenthaUpdateSessionDll
  #error zentha-host.iss: define ZenthaUpdateSessionDll, the path of the x86 (32-bit) zentha_update_session.dll, before the include
#endif
#if !FileExists(ZenthaUpdateSessionDll)
  #error zentha-host.iss: ZenthaUpdateSessionDll names no file: the x86 zentha_update_session.dll (build/bin/x86)
#endif
; the host is a 64-bit program: its folder is the 64-bit Program Files, its run value in
; the 64-bit view of the registry, and both only in 64-bit mode
#if Pos("x64", SetupSetting("ArchitecturesInstallIn64BitMode")) == 0
  #error zentha-host.iss: the host is 64-bit: set ArchitecturesInstallIn64BitMode=x64compatible (and ArchitecturesAllowed=x64compatible) in [Setup], before the include
#endif
#if Pos("x64", SetupSetting("ArchitecturesAllowed")) == 0
  #error zentha-host.iss: the host is 64-bit: set ArchitecturesAllowed=x64compatible in [Setup], before the include
#endif
; the session's lock file and the run value are the machine's: an installer for one user
; can write neither
#if SetupSetting("PrivilegesRequired") != "" && LowerCase(SetupSetting("PrivilegesRequired")) != "admin"
  #error zentha-host.iss: the host is installed for all users: set PrivilegesRequired=admin in [Setup] (or leave it out)
#endif
#if SetupSetting("PrivilegesRequiredOverridesAllowed") != ""
  #error zentha-host.iss: the host is installed for all users: leave PrivilegesRequiredOverridesAllowed out of [Setup]
#endif
#if LowerCase(SetupSetting("CloseApplications")) == "yes" || LowerCase(SetupSetting("CloseApplications")) == "force"
  #error zentha-host.iss: leave CloseApplications out of [Setup]: the agents end through the update session, and the restart manager would end them otherwise
#endif

#ifndef ZenthaHostRunValue
  #define ZenthaHostRunValue "zentha Palvero Host"
#endif
#ifndef ZenthaHostProduct
  #define ZenthaHostProduct SetupSetting("AppName")
#endif
; how long the session asks for its lock (another updater's session), how long it waits for
; the agents' executable to be free (each agent ends within half a second, but a busy shell
; makes its end slower), and how long it waits at the end for someone who has its file open
#ifndef ZenthaHostLockWaitMs
  #define ZenthaHostLockWaitMs 5000
#endif
#ifndef ZenthaHostUnusedWaitMs
  #define ZenthaHostUnusedWaitMs 30000
#endif
#ifndef ZenthaHostEndWaitMs
  #define ZenthaHostEndWaitMs 5000
#endif

[Setup]
; inno setup's own restart manager use would end the agents unasked, in the installer's
; session only, and start none again; the session ends every one
CloseApplications=no

[Files]
; setup loads the dll from its temporary folder, never from the folder being replaced; the
; uninstaller takes the copy in {app}
Source: "{#ZenthaUpdateSessionDll}"; Flags: dontcopy
Source: "{#ZenthaUpdateSessionDll}"; DestDir: "{app}"; Flags: ignoreversion

[Registry]
; each user's logon starts the agent, at that user's own rights, in that user's session
Root: HKLM64; Subkey: "Software\Microsoft\Windows\CurrentVersion\Run"; ValueType: string; ValueName: "{#ZenthaHostRunValue}"; ValueData: """{app}\zenthaHost.exe"" --tray"; Flags: uninsdeletevalue

[Code]
function zentha_update_session_begin(InstallDir: String; WaitMs: Cardinal; var Session: Longint): Cardinal;
  external 'zentha_update_session_begin@files:zentha_update_session.dll cdecl setuponly';
function zentha_update_session_wait_unused(Session: Longint; Name: String; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_wait_unused@files:zentha_update_session.dll cdecl setuponly';
function zentha_update_session_end(Session: Longint; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_end@files:zentha_update_session.dll cdecl setuponly';
function zentha_update_session_replace(Session: Longint; Name: String; NewFile: String; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_replace@files:zentha_update_session.dll cdecl setuponly';

{ loaded at the first call, once InitializeUninstall has put the copy there }
function ZenthaHostUninstallBegin(InstallDir: String; WaitMs: Cardinal; var Session: Longint): Cardinal;
  external 'zentha_update_session_begin@{tmp}\zentha_update_session.dll cdecl uninstallonly delayload';
function ZenthaHostUninstallWaitUnused(Session: Longint; Name: String; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_wait_unused@{tmp}\zentha_update_session.dll cdecl uninstallonly delayload';
function ZenthaHostUninstallEnd(Session: Longint; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_end@{tmp}\zentha_update_session.dll cdecl uninstallonly delayload';

var
  { the session between begin and end, 0 when none holds }
  ZenthaHostSession: Longint;
  ZenthaHostDllCopied: Boolean;

{ a first installation has no folder, and so no agents to end: nothing is made before the
  session holds, so that a refused one leaves nothing behind }
<event('PrepareToInstall')>
function ZenthaHostPrepareToInstall(var NeedsRestart: Boolean): String;
var
  Folder: String;
  Error: Cardinal;
begin
  Result := '';
  Folder := ExpandConstant('{app}');
  if not DirExists(Folder) then
    Exit;
  ZenthaHostSession := 0;
  Error := zentha_update_session_begin(Folder, {#ZenthaHostLockWaitMs}, ZenthaHostSession);
  if Error <> 0 then
  begin
    ZenthaHostSession := 0;
    Log(Format('no update session for %s (error %d)', [Folder, Error]));
    Result := '{#ZenthaHostProduct} in ' + Folder + ' is being updated by another installer or updater (error ' + IntToStr(Error) + '). Nothing was changed.';
    Exit;
  end;
  { the agents end within a tick, but each takes a moment to be gone, and until then
    windows keeps the executable in use }
  Error := zentha_update_session_wait_unused(ZenthaHostSession, 'zenthaHost.exe', {#ZenthaHostUnusedWaitMs});
  if Error <> 0 then
  begin
    Log(Format('zenthaHost.exe in %s stays in use (error %d)', [Folder, Error]));
    zentha_update_session_end(ZenthaHostSession, {#ZenthaHostEndWaitMs});
    ZenthaHostSession := 0;
    Result := '{#ZenthaHostProduct} in ' + Folder + ' is still running and did not end (error ' + IntToStr(Error) + '). Nothing was changed.';
  end;
end;

{ a lock file that stays (someone holds it open) is closed to the agents' users until the
  next session, and is no reason to fail an installation that is in place }
procedure ZenthaHostEndSession();
var
  Error: Cardinal;
begin
  if ZenthaHostSession = 0 then
    Exit;
  Error := zentha_update_session_end(ZenthaHostSession, {#ZenthaHostEndWaitMs});
  ZenthaHostSession := 0;
  if Error <> 0 then
    Log(Format('the update session''s lock file stays in %s (error %d)', [ExpandConstant('{app}'), Error]));
end;

{ after the files, the registry and the uninstaller: from then on an agent may start again }
<event('CurStepChanged')>
procedure ZenthaHostCurStepChanged(CurStep: TSetupStep);
begin
  if CurStep = ssPostInstall then
    ZenthaHostEndSession();
end;

{ every end of setup, a failed or cancelled installation's too: no session outlives it, and
  the dll goes with setup's temporary folder }
<event('DeinitializeSetup')>
procedure ZenthaHostDeinitializeSetup();
begin
  ZenthaHostEndSession();
  UnloadDLL(ExpandConstant('{tmp}\zentha_update_session.dll'));
end;

{ the uninstaller runs the dll from a copy of its own: the one in the folder is removed
  with the rest, which a loaded one could not be }
<event('InitializeUninstall')>
function ZenthaHostInitializeUninstall(): Boolean;
begin
  Result := True;
  ZenthaHostSession := 0;
  ZenthaHostDllCopied := FileCopy(ExpandConstant('{app}\zentha_update_session.dll'),
                                  ExpandConstant('{tmp}\zentha_update_session.dll'), False);
  if not ZenthaHostDllCopied then
  begin
    SuppressibleMsgBox('{#ZenthaHostProduct}: zentha_update_session.dll is missing from ' + ExpandConstant('{app}') +
                       ', so its running agents cannot be ended. Nothing was changed.', mbCriticalError, MB_OK, IDOK);
    Result := False;
  end;
end;

{ the agents end before the first file goes; the session ends after the last, and then the
  folder, which held the lock file until then, goes too }
<event('CurUninstallStepChanged')>
procedure ZenthaHostCurUninstallStepChanged(CurUninstallStep: TUninstallStep);
var
  Folder: String;
  Error: Cardinal;
begin
  Folder := ExpandConstant('{app}');
  if CurUninstallStep = usUninstall then
  begin
    Error := ZenthaHostUninstallBegin(Folder, {#ZenthaHostLockWaitMs}, ZenthaHostSession);
    if Error <> 0 then
    begin
      ZenthaHostSession := 0;
      Log(Format('no update session for %s (error %d)', [Folder, Error]));
      RaiseException('{#ZenthaHostProduct} in ' + Folder + ' is being updated by another installer or updater (error ' + IntToStr(Error) + '). Nothing was changed.');
    end;
    Error := ZenthaHostUninstallWaitUnused(ZenthaHostSession, 'zenthaHost.exe', {#ZenthaHostUnusedWaitMs});
    if Error <> 0 then
    begin
      Log(Format('zenthaHost.exe in %s stays in use (error %d)', [Folder, Error]));
      ZenthaHostUninstallEnd(ZenthaHostSession, {#ZenthaHostEndWaitMs});
      ZenthaHostSession := 0;
      RaiseException('{#ZenthaHostProduct} in ' + Folder + ' is still running and did not end (error ' + IntToStr(Error) + '). Nothing was changed.');
    end;
  end
  else if CurUninstallStep = usPostUninstall then
  begin
    if ZenthaHostSession <> 0 then
    begin
      Error := ZenthaHostUninstallEnd(ZenthaHostSession, {#ZenthaHostEndWaitMs});
      ZenthaHostSession := 0;
      if Error <> 0 then
        Log(Format('the update session''s lock file stays in %s (error %d)', [Folder, Error]));
    end;
    RemoveDir(Folder);
  end;
end;

<event('DeinitializeUninstall')>
procedure ZenthaHostDeinitializeUninstall();
begin
  if ZenthaHostSession <> 0 then
    ZenthaHostUninstallEnd(ZenthaHostSession, {#ZenthaHostEndWaitMs});
  ZenthaHostSession := 0;
  if ZenthaHostDllCopied then
    UnloadDLL(ExpandConstant('{tmp}\zentha_update_session.dll'));
end;
