; Installer of the TARVEX collector for Windows, built on Linux with
; makensis (packaging/windows/Installer.cmake passes the defines).
;   VERSION  the four-part version
;   BIN      the folder with the built programs
;   OUTFILE  the installer to write
Unicode true
!include "FileFunc.nsh"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Name "TARVEX Collector ${VERSION}"
OutFile "${OUTFILE}"
; 32-bit programs: on 64-bit Windows this is "Program Files (x86)".
InstallDir "$PROGRAMFILES\Tarvex"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "TARVEX Collector"
VIAddVersionKey "CompanyName" "Halvorn"
VIAddVersionKey "LegalCopyright" "Halvorn"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "TARVEX Collector installer"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvex"

Section "Install"
  SetOutPath "$INSTDIR"
  ; An older copy runs: stop it before its files are replaced.
  nsExec::Exec 'net stop tarvex'
  File "${BIN}/tarvexcollectorservice.exe"
  File "${BIN}/tarvexctl.exe"
  File "${BIN}/tarvexevents.dll"
  File "${BIN}/tarvexsettings.exe"
  ; The settings application for every user of the machine; it asks for
  ; elevation itself (its manifest). The settings stay in the registry, so
  ; an upgrade keeps them.
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Tarvex"
  CreateShortcut "$SMPROGRAMS\Tarvex\Tarvex Collector Settings.lnk" "$INSTDIR\tarvexsettings.exe"
  ; Puts a checked update of the service's own program in place.
  File "${BIN}/tarvexagent.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "TARVEX Collector"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Halvorn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; Registers the service (automatic start, recovery actions), its event-log
  ; source and the settings key's access list; over an older installation it
  ; updates the registration and the settings stay as they are.
  nsExec::ExecToLog '"$INSTDIR\tarvexcollectorservice.exe" -install -silent'
  nsExec::Exec 'net start tarvex'
SectionEnd

Section "Uninstall"
  nsExec::Exec 'net stop tarvex'
  nsExec::ExecToLog '"$INSTDIR\tarvexcollectorservice.exe" -uninstall -silent'
  ; The settings stay for a later installation unless asked otherwise:
  ; /REMOVESETTINGS on the command line, or Yes to the question. The Log
  ; tree stays in any case: it holds data not yet delivered.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  IfErrors 0 remove_settings
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove the collector's settings as well?" /SD IDNO IDNO keep_settings
  remove_settings:
    DeleteRegKey HKLM "Software\Halvorn\TARVEX"
    Delete "$INSTDIR\comport*.ini"
  keep_settings:
  Delete "$INSTDIR\tarvexcollectorservice.exe"
  Delete "$INSTDIR\tarvexctl.exe"
  Delete "$INSTDIR\tarvexevents.dll"
  Delete "$INSTDIR\tarvexsettings.exe"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tarvex\Tarvex Collector Settings.lnk"
  RMDir "$SMPROGRAMS\Tarvex"
  Delete "$INSTDIR\tarvexagent.exe"
  Delete "$INSTDIR\$$$$oldver.exe"
  Delete "$INSTDIR\*-newupdate.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; Last: whoever waits for the uninstallation sees its entry go.
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
