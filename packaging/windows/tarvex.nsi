; Installer of the TARVEX collector for Windows, built on Linux with
; makensis (packaging/windows/Installer.cmake passes the defines).
;   VERSION  the four-part version
;   BIN      the folder with the built programs
;   OUTFILE  the installer to write
Unicode true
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
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "TARVEX Collector"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Halvorn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; Registers the service (automatic start) and its event-log source; an
  ; installation over an older one finds the service registered already.
  nsExec::ExecToLog '"$INSTDIR\tarvexcollectorservice.exe" -install -silent'
  nsExec::Exec 'net start tarvex'
SectionEnd

Section "Uninstall"
  nsExec::Exec 'net stop tarvex'
  nsExec::ExecToLog '"$INSTDIR\tarvexcollectorservice.exe" -uninstall -silent'
  Delete "$INSTDIR\tarvexcollectorservice.exe"
  Delete "$INSTDIR\tarvexctl.exe"
  Delete "$INSTDIR\tarvexevents.dll"
  Delete "$INSTDIR\tarvexsettings.exe"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tarvex\Tarvex Collector Settings.lnk"
  RMDir "$SMPROGRAMS\Tarvex"
  Delete "$INSTDIR\uninstall.exe"
  ; The Log tree and comport<n>.ini stay: they hold data and settings.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
