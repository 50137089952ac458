; the bench's baseline for the upgrade figure: the sample product's nsis installer
; (installers/sample/zentha-host-sample.nsi) as it is, but for the kit's steps.  the header
; installers/nsis/zentha-host.nsh is taken as it is, its run value included, and its begin
; and end of the update session are put out of the way, so that all that differs from the
; product's installer is the session: no dll in $PLUGINSDIR, no lock file, no agent ended,
; no wait for the executable to be free.  such an installer can replace the host only
; while no agent runs, and the bench runs it so.  the same variables as the sample's:
;
;   makensis -DVERSION=1.0.0 -DPAYLOAD=<folder> -DOUTFILE=<setup.exe>
;            -DZENTHA_UPDATE_SESSION_DLL=<dll> -DZENTHA_SAMPLE_NSI=<the sample's script>
;            bench/installers/sample-without-kit.nsi
;
; and as the sample's 32-bit installer, with -DTARGET=x86-unicode and the 32-bit dll.
; the sample's target, before the header, which asks for it
Unicode true
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Target ${TARGET}
; the sample's reason for debian's makensis, which the header asks for before it
!define ZENTHA_HOST_ACCEPT_OLD_MAKENSIS "the bench's installers are built only to be measured"
!addincludedir "${__FILEDIR__}/../../installers/nsis"
!include "zentha-host.nsh"

!macroundef ZenthaHostBegin
!macroundef ZenthaHostEnd
!macro ZenthaHostBegin
!macroend
; the header's variable, which its end alone reads, read here so that no warning says it
; is unused
!macro ZenthaHostEnd
  StrCpy $ZenthaHostSession ""
!macroend

!include "${ZENTHA_SAMPLE_NSI}"
