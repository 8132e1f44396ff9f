; The installer of kp2-config for Windows: the exes in the user's programs
; folder (no administrator rights needed), a Start-menu folder whose entries
; are named in the installer's language (Russian, or English on a system in
; another language), on request kp2ctl on the user's PATH, and an
; uninstaller listed among the installed programs.
; makensis -INPUTCHARSET UTF8 -DVERSION=... -DSTAGE=<folder with the files> -DICON=... -DOUTFILE=...
; [-DWITH_WINDOW, -DWITH_DEMO when kp2-config.exe, kp2-config-demo.exe are in STAGE]
; A silent install (/S) puts kp2ctl on PATH when given /PATH as well.

; A 64-bit installer for 64-bit programs.
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "StrFunc.nsh"
!include "WinMessages.nsh"
${StrStr}
${UnStrRep}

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
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

; The Start-menu entries and the choices of the components page.
LangString NAME_WINDOW ${LANG_RUSSIAN} "kp2-config — настройка ручки"
LangString NAME_WINDOW ${LANG_ENGLISH} "kp2-config — handle configuration"
LangString NAME_DEMO ${LANG_RUSSIAN} "kp2-config — демо без ручки"
LangString NAME_DEMO ${LANG_ENGLISH} "kp2-config — demo without a handle"
LangString NAME_KP2CTL ${LANG_RUSSIAN} "kp2ctl — командная строка"
LangString NAME_KP2CTL ${LANG_ENGLISH} "kp2ctl — command line"
LangString NAME_README ${LANG_RUSSIAN} "Прочтите меня (README)"
LangString NAME_README ${LANG_ENGLISH} "README"
LangString NAME_UNINSTALL ${LANG_RUSSIAN} "Удалить kp2-config"
LangString NAME_UNINSTALL ${LANG_ENGLISH} "Uninstall kp2-config"
LangString NAME_PROGRAMS ${LANG_RUSSIAN} "Программы kp2-config"
LangString NAME_PROGRAMS ${LANG_ENGLISH} "The kp2-config programs"
LangString NAME_PATH ${LANG_RUSSIAN} "kp2ctl в PATH: команда kp2ctl в любой папке командной строки"
LangString NAME_PATH ${LANG_ENGLISH} "kp2ctl on PATH: the kp2ctl command in any folder of a command prompt"

; The user's own PATH (HKCU\Environment), read as it is stored.
!define ENVIRONMENT_KEY "Environment"

Section "$(NAME_PROGRAMS)" SECTION_PROGRAMS
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\kp2ctl.exe"
  File "${STAGE}\README.txt"
  File "/oname=kp2-config.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

!ifdef WITH_WINDOW
  File "${STAGE}\kp2-config.exe"
!endif
!ifdef WITH_DEMO
  File "${STAGE}\kp2-config-demo.exe"
!endif

  ; The window's programs start in the user's profile folder, not in this
  ; hidden one (their file dialogs start in the documents folder anyway).
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  SetOutPath "$PROFILE"
!ifdef WITH_WINDOW
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(NAME_WINDOW).lnk" "$INSTDIR\kp2-config.exe"
!endif
!ifdef WITH_DEMO
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(NAME_DEMO).lnk" "$INSTDIR\kp2-config-demo.exe"
!endif
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(NAME_README).lnk" "$INSTDIR\README.txt"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(NAME_UNINSTALL).lnk" "$INSTDIR\uninstall.exe"
  ; kp2ctl is a console program: its entry opens a command prompt in its folder.
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(NAME_KP2CTL).lnk" "$SYSDIR\cmd.exe" '/k kp2ctl --help' \
    "$INSTDIR\kp2-config.ico"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kp2-config.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; kp2ctl on the user's PATH (the user's own, which needs no administrator
; rights), for command prompts opened from now on. Off unless chosen.
Section /o "$(NAME_PATH)" SECTION_PATH
  ReadRegStr $0 HKCU "${ENVIRONMENT_KEY}" "Path"
  ${StrStr} $1 ";$0;" ";$INSTDIR;"
  StrCmp $1 "" 0 path_done
  StrCmp $0 "" 0 +3
    StrCpy $0 "$INSTDIR"
    Goto +2
    StrCpy $0 "$0;$INSTDIR"
  WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" "$0"
  SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
  path_done:
SectionEnd

; /PATH on the command line chooses kp2ctl on PATH (for a silent install).
Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH" $R1
  IfErrors path_chosen
    !insertmacro SelectSection ${SECTION_PATH}
  path_chosen:
FunctionEnd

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

  ; The program's folder leaves the user's PATH, the rest of it stays.
  ReadRegStr $0 HKCU "${ENVIRONMENT_KEY}" "Path"
  StrCmp $0 "" path_done
  ${UnStrRep} $1 ";$0;" ";$INSTDIR;" ";"
  StrCmp $1 ";$0;" path_done
  StrCpy $1 $1 "" 1
  StrCpy $2 $1 1 -1
  StrCmp $2 ";" 0 +2
    StrCpy $1 $1 -1
  StrCmp $1 "" 0 +3
    DeleteRegValue HKCU "${ENVIRONMENT_KEY}" "Path"
    Goto +2
    WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" "$1"
  SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
  path_done:
SectionEnd
