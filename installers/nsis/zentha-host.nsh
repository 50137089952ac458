; zentha-host.nsh: what an nsis installer of a product with zenthaHost.exe does about the
; host's tray agents.  for a 64-bit installer (Target amd64-unicode) that runs with
; administrators' rights, and for its uninstaller; docs/updater.md has the order and why.
;
;   !define ZENTHA_UPDATE_SESSION_DLL "path\of\the 64-bit zentha_update_session.dll"
;   !include "zentha-host.nsh"
;
;   Section                                Section "Uninstall"
;     SetOutPath "$INSTDIR"                  !insertmacro ZenthaHostBegin
;     !insertmacro ZenthaHostBegin           Delete "$INSTDIR\zenthaHost.exe"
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
; longer in use; when it cannot, it says why and aborts, having changed nothing.  the
; session holds until ZenthaHostEnd, which does nothing when none holds, so that the
; failure callbacks may call it whatever failed.  the kit's dll is called straight from
; $PLUGINSDIR through the system plug-in, cdecl, no plug-in of its own: the session's
; handle stays in this process between the calls.  the agent is not started here: an
; installer that runs elevated would start it elevated; it starts at each user's next
; logon, from the run value
!ifndef ZENTHA_HOST_NSH
!define ZENTHA_HOST_NSH

!include "LogicLib.nsh"

!ifndef ZENTHA_UPDATE_SESSION_DLL
  !error "zentha-host.nsh: define ZENTHA_UPDATE_SESSION_DLL, the path of the 64-bit zentha_update_session.dll"
!endif
; the 64-bit dll loads only into a 64-bit installer, and the kit takes utf-16 names
!if ${NSIS_PTR_SIZE} <> 8
  !error "zentha-host.nsh: the installer's Target must be amd64-unicode"
!endif
!ifndef NSIS_UNICODE
  !error "zentha-host.nsh: the installer's Target must be amd64-unicode"
!endif

!define ZENTHA_HOST_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ZENTHA_HOST_RUN_VALUE "zentha Palvero Host"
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

!macro ZenthaHostBegin
  Push $0
  Push $1
  Push $2
  ; the dll comes from the installer itself, never from the folder that is being replaced
  InitPluginsDir
  File "/oname=$PLUGINSDIR\zentha_update_session.dll" "${ZENTHA_UPDATE_SESSION_DLL}"
  ; a first installation has no folder yet; the session's lock file goes into it
  CreateDirectory "$INSTDIR"
  StrCpy $2 "$INSTDIR"
  System::Call "$PLUGINSDIR\zentha_update_session.dll::zentha_update_session_begin(w r2, i ${ZENTHA_HOST_LOCK_WAIT_MS}, *p .r1) i .r0 ?c"
  ${If} $0 <> 0
    DetailPrint "no update session for $INSTDIR (error $0)"
    MessageBox MB_OK|MB_ICONSTOP "zentha Palvero Host in $INSTDIR is being updated by another installer or updater (error $0). Nothing was changed." /SD IDOK
    Pop $2
    Pop $1
    Pop $0
    Abort
  ${EndIf}
  StrCpy $ZenthaHostSession $1
  ; the agents end within a tick, but each takes a moment to be gone, and until then
  ; windows keeps the executable in use
  System::Call "$PLUGINSDIR\zentha_update_session.dll::zentha_update_session_wait_unused(p r1, w 'zenthaHost.exe', i ${ZENTHA_HOST_UNUSED_WAIT_MS}) i .r0 ?c"
  ${If} $0 <> 0
    DetailPrint "zenthaHost.exe in $INSTDIR stays in use (error $0)"
    System::Call "$PLUGINSDIR\zentha_update_session.dll::zentha_update_session_end(p r1, i ${ZENTHA_HOST_END_WAIT_MS}) i .r0 ?c"
    StrCpy $ZenthaHostSession ""
    MessageBox MB_OK|MB_ICONSTOP "zentha Palvero Host in $INSTDIR is still running and did not end. Nothing was changed." /SD IDOK
    Pop $2
    Pop $1
    Pop $0
    Abort
  ${EndIf}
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
    System::Call "$PLUGINSDIR\zentha_update_session.dll::zentha_update_session_end(p $ZenthaHostSession, i ${ZENTHA_HOST_END_WAIT_MS}) i .r0 ?c"
    StrCpy $ZenthaHostSession ""
    ${If} $0 <> 0
      DetailPrint "the update session's lock file stays in $INSTDIR (error $0)"
    ${EndIf}
    Pop $0
  ${EndIf}
!macroend

; each user's logon starts the agent, at that user's own rights, in that user's session
!macro ZenthaHostWriteRunValue
  WriteRegStr HKLM "${ZENTHA_HOST_RUN_KEY}" "${ZENTHA_HOST_RUN_VALUE}" '"$INSTDIR\zenthaHost.exe" --tray'
!macroend

!macro ZenthaHostDeleteRunValue
  DeleteRegValue HKLM "${ZENTHA_HOST_RUN_KEY}" "${ZENTHA_HOST_RUN_VALUE}"
!macroend

!endif
