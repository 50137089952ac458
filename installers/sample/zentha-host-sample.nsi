; the sample product's nsis installer: zenthaHost.exe, its client and its core, and the
; steps of installers/nsis/zentha-host.nsh around them.  the build makes it twice, as
; version 1 and version 2 (installers/CMakeLists.txt):
;
;   makensis -DVERSION=1.0.0 -DPAYLOAD=<folder of the three files> -DOUTFILE=<setup.exe>
;            -DZENTHA_UPDATE_SESSION_DLL=<64-bit zentha_update_session.dll>
;            installers/sample/zentha-host-sample.nsi
;
; and as a 32-bit installer of the same 64-bit files, with -DTARGET=x86-unicode and the
; 32-bit dll (x86/zentha_update_session.dll).
;
; -DFAIL_AFTER_FILES makes a setup that aborts after its files are in place, as one whose
; own later step fails, for the tests.  silent: setup.exe /S; uninstall.exe /S (with
; _?=<folder> to wait for it)
Unicode true
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Target ${TARGET}
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "WordFunc.nsh"
!define PRODUCT "zentha Palvero Host sample"
; (each only where no script that includes this one has set it: the bench's does)
!ifndef ZENTHA_HOST_PRODUCT
  !define ZENTHA_HOST_PRODUCT "${PRODUCT}"
!endif
; debian 12 and 13 have makensis 3.08 and 3.11: good enough for installers that only the
; tests run, under wine.  a product's shipped installer is built with 3.12 or later
!ifndef ZENTHA_HOST_ACCEPT_OLD_MAKENSIS
  !define ZENTHA_HOST_ACCEPT_OLD_MAKENSIS "the sample product's installers are built only for the tests"
!endif
!addincludedir "${__FILEDIR__}/../nsis"
!include "zentha-host.nsh"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Palvero Host"
; an upgrade goes where the installed version is
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  ; never over a newer version: it stays as it is, its agents running
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 == 1
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} $0 is installed, newer than ${VERSION}." /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  ; the folder is made once a session holds: a refused one leaves none behind
  !insertmacro ZenthaHostBegin
  SetOutPath "$INSTDIR"
  File "${PAYLOAD}\zenthaHost.exe"
  File "${PAYLOAD}\zenthaHost-ui.exe"
  File "${PAYLOAD}\libtandrel.dll"
!ifdef FAIL_AFTER_FILES
  DetailPrint "a later step of the installation failed"
  Abort
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro ZenthaHostEnd
  !insertmacro ZenthaHostWriteRunValue
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "zentha"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function .onInstFailed
  !insertmacro ZenthaHostEnd
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  !insertmacro ZenthaHostBegin
  Delete "$INSTDIR\zenthaHost.exe"
  Delete "$INSTDIR\zenthaHost-ui.exe"
  Delete "$INSTDIR\libtandrel.dll"
  Delete "$INSTDIR\uninstall.exe"
  !insertmacro ZenthaHostEnd
  !insertmacro ZenthaHostDeleteRunValue
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  RMDir "$INSTDIR"
SectionEnd

Function un.onUninstFailed
  !insertmacro ZenthaHostEnd
FunctionEnd
