; zentha-host.nsh: what an nsis installer of a product with zenthaHost.exe does about the
; host's tray agents.  for a unicode installer that runs with administrators' rights, and
; for its uninstaller, of either target: amd64-unicode with the 64-bit kit dll, or
; x86-unicode (makensis' default target) with the 32-bit one, a 32-bit installer of the
; 64-bit host; docs/updater.md has the order, the command lines and why.
;
;   !define ZENTHA_UPDATE_SESSION_DLL "path\of\the zentha_update_session.dll of the target"
;   !define ZENTHA_HOST_RUN_VALUE "the product's own name"   (each product a value of its own)
;   !define ZENTHA_HOST_PRODUCT "the product's name in messages"
;   !include "zentha-host.nsh"
;
;   Section                                Section "Uninstall"
;     !insertmacro ZenthaHostBegin           !insertmacro ZenthaHostBegin
;     SetOutPath "$INSTDIR"                  Delete "$INSTDIR\zenthaHost.exe"
;     File "zenthaHost.exe"                  ...
;     File ...                               !insertmacro ZenthaHostEnd
;     !insertmacro ZenthaHostEnd             !insertmacro ZenthaHostDeleteRunValue
;     !insertmacro ZenthaHostWriteRunValue   RMDir "$INSTDIR"
;   SectionEnd                             SectionEnd
;
;   Function .onInstFailed                 Function un.onUninstFailed
;     !insertmacro ZenthaHostEnd             !insertmacro ZenthaHostEnd
;   FunctionEnd                            FunctionEnd
;
; ZenthaHostBegin ends every tray agent of $INSTDIR and waits until zenthaHost.exe is no
; longer in use; when it cannot, it says why and aborts, having changed nothing (a folder it
; made for the session's lock file goes again).  the session holds until ZenthaHostEnd,
; which does nothing when none holds, so that the failure callbacks may call it whatever
; failed.  the kit's dll is called straight from $PLUGINSDIR through the system plug-in,
; cdecl, no plug-in of its own: the session's handle stays in this process between the
; calls, and the last call of a session unloads the dll, so that the plug-ins folder goes
; with the installer and nothing waits for a reboot.  the agent is not started here: an
; installer that runs elevated would start it elevated; it starts at each user's next
; logon, from the run value.
;
; makensis before 3.12 writes installers that, run as SYSTEM, may make their plug-ins folder
; where a process of low integrity may write, and the kit's dll is loaded from there as the
; system plug-in is: this header refuses such a makensis unless the script defines
; ZENTHA_HOST_ACCEPT_OLD_MAKENSIS as its reason (an installer that never ships)
!ifndef ZENTHA_HOST_NSH
!define ZENTHA_HOST_NSH

!include "LogicLib.nsh"
!include "x64.nsh"

!ifndef ZENTHA_UPDATE_SESSION_DLL
  !error "zentha-host.nsh: define ZENTHA_UPDATE_SESSION_DLL, the path of the zentha_update_session.dll of the installer's target (the 64-bit one for amd64-unicode, the x86 one for x86-unicode)"
!endif
; the kit takes utf-16 names, and a dll loads only into a process of its own bitness
!ifndef NSIS_UNICODE
  !error "zentha-host.nsh: the installer must be a unicode one: put Unicode true before Target, and make the Target x86-unicode or amd64-unicode"
!endif
!if ${NSIS_PTR_SIZE} != 8
!if ${NSIS_PTR_SIZE} != 4
  !error "zentha-host.nsh: the installer's Target must be x86-unicode or amd64-unicode"
!endif
!endif

; the version of makensis, from its name: v3.08-3+deb12u1, v3.12 (a - put after it so that
; a name without a suffix parses too, and a 1 put before the minor number so that its
; leading 0 is not read as octal).  a name that does not parse is taken as too old
!searchparse /noerrors "${NSIS_VERSION}-" "v" ZENTHA_HOST_MAKENSIS_MAJOR "." ZENTHA_HOST_MAKENSIS_MINOR "-"
!ifndef ZENTHA_HOST_MAKENSIS_MINOR
  !define /redef ZENTHA_HOST_MAKENSIS_MAJOR 0
  !define ZENTHA_HOST_MAKENSIS_MINOR 0
!endif
!define /math ZENTHA_HOST_MAKENSIS_MINOR_NUMBER 1${ZENTHA_HOST_MAKENSIS_MINOR} - 100
!if ${ZENTHA_HOST_MAKENSIS_MAJOR} == 3
!if ${ZENTHA_HOST_MAKENSIS_MINOR_NUMBER} < 12
  !ifndef ZENTHA_HOST_ACCEPT_OLD_MAKENSIS
    !error "zentha-host.nsh: makensis ${NSIS_VERSION} is older than 3.12, whose installers may use a temporary folder of low integrity when run as SYSTEM (CVE-2026-42171), and this header loads the kit's dll from it: build with makensis 3.12 or later, or, for an installer that never ships, define ZENTHA_HOST_ACCEPT_OLD_MAKENSIS as the reason"
  !endif
  !if "${ZENTHA_HOST_ACCEPT_OLD_MAKENSIS}" == ""
    !error "zentha-host.nsh: ZENTHA_HOST_ACCEPT_OLD_MAKENSIS must say why makensis ${NSIS_VERSION}, older than 3.12, is good enough here"
  !endif
  !echo "zentha-host.nsh: makensis ${NSIS_VERSION}, older than 3.12, accepted: ${ZENTHA_HOST_ACCEPT_OLD_MAKENSIS}"
!endif
!else if ${ZENTHA_HOST_MAKENSIS_MAJOR} < 3
  !error "zentha-host.nsh: makensis ${NSIS_VERSION} is too old: build with makensis 3.12 or later"
!endif

!define ZENTHA_HOST_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; the run value is the product's: two products that include this header must not share one,
; or the removal of one takes the other's agent's start at logon with it
!ifndef ZENTHA_HOST_RUN_VALUE
  !define ZENTHA_HOST_RUN_VALUE "zentha Palvero Host"
!endif
!ifndef ZENTHA_HOST_PRODUCT
  !define ZENTHA_HOST_PRODUCT "zentha Palvero Host"
!endif
; how long the session asks for its lock (another updater's session), how long it waits for
; the agents' executable to be free (each agent ends within half a second, but a busy shell
; makes its end slower), and how long it waits at the end for someone who has its file open
!ifndef ZENTHA_HOST_LOCK_WAIT_MS
  !define ZENTHA_HOST_LOCK_WAIT_MS 5000
!endif
!ifndef ZENTHA_HOST_UNUSED_WAIT_MS
  !define ZENTHA_HOST_UNUSED_WAIT_MS 30000
!endif
!ifndef ZENTHA_HOST_END_WAIT_MS
  !define ZENTHA_HOST_END_WAIT_MS 5000
!endif

; the session between ZenthaHostBegin and ZenthaHostEnd, empty when none holds
Var ZenthaHostSession

; the kit's dll, called from the plug-ins folder: a function, its arguments and returns, and
; ?c (kept loaded, for the session's next call) or ?u (the last call: unloaded after it)
!define ZENTHA_HOST_DLL "$PLUGINSDIR\zentha_update_session.dll"

!macro ZenthaHostBegin
  Push $0
  Push $1
  Push $2
  Push $3
!if ${NSIS_PTR_SIZE} == 4
  ; a 32-bit installer of a 64-bit program: on a 32-bit windows there is nothing it could run
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${ZENTHA_HOST_PRODUCT} needs a 64-bit Windows. Nothing was changed." /SD IDOK
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    Abort
  ${EndIf}
!endif
  ; the dll comes from the installer itself, never from the folder that is being replaced
  InitPluginsDir
  File "/oname=${ZENTHA_HOST_DLL}" "${ZENTHA_UPDATE_SESSION_DLL}"
  ; a first installation has no folder yet, and the session's lock file goes into it: made
  ; here, and taken away again when no session begins
  StrCpy $3 ""
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $3 "made"
    CreateDirectory "$INSTDIR"
  ${EndIf}
  StrCpy $2 "$INSTDIR"
  System::Call "${ZENTHA_HOST_DLL}::zentha_update_session_begin(w r2, i ${ZENTHA_HOST_LOCK_WAIT_MS}, *p .r1) i .r0 ?c"
  ${If} $0 <> 0
    DetailPrint "no update session for $INSTDIR (error $0)"
    ; no session: this unloads the dll (an end without one fails at once)
    System::Call "${ZENTHA_HOST_DLL}::zentha_update_session_end(p 0, i 0) i ?u"
    ${If} $3 == "made"
      RMDir "$INSTDIR"
    ${EndIf}
    MessageBox MB_OK|MB_ICONSTOP "${ZENTHA_HOST_PRODUCT} in $INSTDIR is being updated by another installer or updater (error $0). Nothing was changed." /SD IDOK
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    Abort
  ${EndIf}
  StrCpy $ZenthaHostSession $1
  ; the agents end within a tick, but each takes a moment to be gone, and until then
  ; windows keeps the executable in use
  System::Call "${ZENTHA_HOST_DLL}::zentha_update_session_wait_unused(p r1, w 'zenthaHost.exe', i ${ZENTHA_HOST_UNUSED_WAIT_MS}) i .r0 ?c"
  ${If} $0 <> 0
    DetailPrint "zenthaHost.exe in $INSTDIR stays in use (error $0)"
    System::Call "${ZENTHA_HOST_DLL}::zentha_update_session_end(p r1, i ${ZENTHA_HOST_END_WAIT_MS}) i .r0 ?u"
    StrCpy $ZenthaHostSession ""
    MessageBox MB_OK|MB_ICONSTOP "${ZENTHA_HOST_PRODUCT} in $INSTDIR is still running and did not end. Nothing was changed." /SD IDOK
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    Abort
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
!macroend

; ends the session, if one holds: from then on an agent may start again.  a lock file that
; stays (someone holds it open) is closed to the agents' users until the next session, and
; is no reason to fail an installation that is in place
!macro ZenthaHostEnd
  ${If} $ZenthaHostSession != ""
    Push $0
    System::Call "${ZENTHA_HOST_DLL}::zentha_update_session_end(p $ZenthaHostSession, i ${ZENTHA_HOST_END_WAIT_MS}) i .r0 ?u"
    StrCpy $ZenthaHostSession ""
    ${If} $0 <> 0
      DetailPrint "the update session's lock file stays in $INSTDIR (error $0)"
    ${EndIf}
    Pop $0
  ${EndIf}
!macroend

; each user's logon starts the agent, at that user's own rights, in that user's session.
; the 64-bit view, whichever the installer's target: a 32-bit installer's own view is
; WOW6432Node, which is for 32-bit programs.  the script's view is as it was after it
!macro ZenthaHostWriteRunValue
  SetRegView 64
  WriteRegStr HKLM "${ZENTHA_HOST_RUN_KEY}" "${ZENTHA_HOST_RUN_VALUE}" '"$INSTDIR\zenthaHost.exe" --tray'
  SetRegView lastused
!macroend

!macro ZenthaHostDeleteRunValue
  SetRegView 64
  DeleteRegValue HKLM "${ZENTHA_HOST_RUN_KEY}" "${ZENTHA_HOST_RUN_VALUE}"
  SetRegView lastused
!macroend

!endif
