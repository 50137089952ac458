; the update kit from an inno setup script: a setup is a 32-bit program, so it takes the
; x86 build of zentha_update_session.dll, whose functions are cdecl.  the product's script
; carries the dll in its [Files] twice, once with "Flags: dontcopy", which setup loads from
; its own temporary folder, and once into {app}, which the uninstaller loads from there, and
; includes this file in [Code] (#include "update_session.iss").
; the agents end before the files are installed and the session ends after them, or when
; setup ends early: a session never outlives its installer

function zentha_update_session_begin(InstallDir: String; WaitMs: Cardinal; var Session: Longint): Cardinal;
  external 'zentha_update_session_begin@files:zentha_update_session.dll cdecl setuponly';
function zentha_update_session_wait_unused(Session: Longint; Name: String; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_wait_unused@files:zentha_update_session.dll cdecl setuponly';
function zentha_update_session_end(Session: Longint; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_end@files:zentha_update_session.dll cdecl setuponly';
{ for a script that puts a file of its own in place, not through [Files] }
function zentha_update_session_replace(Session: Longint; Name: String; NewFile: String; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_replace@files:zentha_update_session.dll cdecl setuponly';

function uninstall_session_begin(InstallDir: String; WaitMs: Cardinal; var Session: Longint): Cardinal;
  external 'zentha_update_session_begin@{app}\zentha_update_session.dll cdecl uninstallonly';
function uninstall_session_wait_unused(Session: Longint; Name: String; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_wait_unused@{app}\zentha_update_session.dll cdecl uninstallonly';
function uninstall_session_end(Session: Longint; WaitMs: Cardinal): Cardinal;
  external 'zentha_update_session_end@{app}\zentha_update_session.dll cdecl uninstallonly';

var
  UpdateSession: Longint;

{ a first installation has no folder yet, and so no agents to end }
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  Error: Cardinal;
begin
  Result := '';
  if not DirExists(ExpandConstant('{app}')) then
    Exit;
  Error := zentha_update_session_begin(ExpandConstant('{app}'), 30000, UpdateSession);
  if Error = 0 then
    Error := zentha_update_session_wait_unused(UpdateSession, 'zenthaHost.exe', 30000);
  if Error <> 0 then
  begin
    if UpdateSession <> 0 then
      zentha_update_session_end(UpdateSession, 5000);
    UpdateSession := 0;
    Result := 'The running zentha Palvero Host agents could not be ended (error ' + IntToStr(Error) + ').';
  end;
end;

procedure EndUpdateSession();
begin
  if UpdateSession <> 0 then
    zentha_update_session_end(UpdateSession, 5000);
  UpdateSession := 0;
end;

procedure CurStepChanged(CurStep: TSetupStep);
begin
  if CurStep = ssPostInstall then
    EndUpdateSession();
end;

procedure DeinitializeSetup();
begin
  EndUpdateSession();
end;

{ removal: the agents end before the files go.  the dll is in the folder that is being
  removed, so the session ends before the uninstaller deletes the files, once the host is
  free; nothing starts an agent after that, as the run value goes with the rest }
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
var
  Session: Longint;
begin
  if CurUninstallStep <> usUninstall then
    Exit;
  Session := 0;
  if uninstall_session_begin(ExpandConstant('{app}'), 30000, Session) = 0 then
  begin
    uninstall_session_wait_unused(Session, 'zenthaHost.exe', 30000);
    uninstall_session_end(Session, 5000);
  end;
  UnloadDLL(ExpandConstant('{app}\zentha_update_session.dll'));
end;
