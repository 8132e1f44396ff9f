; The installer of kp2-config for Windows: the exes in the user's programs
; folder (no administrator rights needed), a Start-menu folder, and an
; uninstaller listed among the installed programs.
; makensis -DVERSION=... -DSTAGE=<folder with the files> -DICON=... -DOUTFILE=...
; [-DWITH_WINDOW, -DWITH_DEMO when kp2-config.exe, kp2-config-demo.exe are in STAGE]

; A 64-bit installer for 64-bit programs.
Target amd64-unicode
!include "MUI2.nsh"

!define PRODUCT "kp2-config"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

Section
  SetOutPath "$INSTDIR"
  File "${STAGE}\kp2ctl.exe"
  File "${STAGE}\README.txt"
  File "/oname=kp2-config.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
!ifdef WITH_WINDOW
  File "${STAGE}\kp2-config.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\kp2-config.lnk" "$INSTDIR\kp2-config.exe"
!endif
!ifdef WITH_DEMO
  File "${STAGE}\kp2-config-demo.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\kp2-config (demo).lnk" "$INSTDIR\kp2-config-demo.exe"
!endif
  ; kp2ctl is a console program: its entry opens a command prompt in its folder.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\kp2ctl.lnk" "$SYSDIR\cmd.exe" '/k kp2ctl --help' \
    "$INSTDIR\kp2-config.ico"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\README.lnk" "$INSTDIR\README.txt"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kp2-config.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The backups in %LOCALAPPDATA%\kp2-config stay: they are the user's data.
Section "Uninstall"
  Delete "$INSTDIR\kp2-config.exe"
  Delete "$INSTDIR\kp2-config-demo.exe"
  Delete "$INSTDIR\kp2ctl.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\kp2-config.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
