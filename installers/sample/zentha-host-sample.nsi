; the sample product's nsis installer: zenthaHost.exe, its client and its core, and the
; steps of installers/nsis/zentha-host.nsh around them.  the build makes it twice, as
; version 1 and version 2 (installers/CMakeLists.txt):
;
;   makensis -DVERSION=1.0.0 -DPAYLOAD=<folder of the three files> -DOUTFILE=<setup.exe>
;            -DZENTHA_UPDATE_SESSION_DLL=<64-bit zentha_update_session.dll>
;            installers/sample/zentha-host-sample.nsi
;
; -DFAIL_AFTER_FILES makes a setup that aborts after its files are in place, as one whose
; own later step fails, for the tests.  silent: setup.exe /S; uninstall.exe /S (with
; _?=<folder> to wait for it)
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "WordFunc.nsh"
!addincludedir "${__FILEDIR__}/../nsis"
!include "zentha-host.nsh"

!define PRODUCT "zentha Palvero Host sample"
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
  SetOutPath "$INSTDIR"
  !insertmacro ZenthaHostBegin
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
