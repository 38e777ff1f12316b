; The launcher's installer: a per-user install without administrator rights, a Start-menu
; shortcut, and the launcher's own entry in the list of installed programs with an
; uninstaller. Russian texts. scripts/package-windows passes the defines:
;   VERSION, STAGE (the folder to install), OUTFILE, ICON, TEST_PACKAGE for a test build,
;   WITH_LOADER when WebView2Loader.dll is shipped, and SIGN_COMMAND, a program that signs the
;   file it is given in place (the uninstaller is signed as it is written into the installer).
; 64-bit, like the launcher it installs.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define PRODUCT "DV Rodu Vudivi"
!define PUBLISHER "Drevanta Games"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DVRoduVudivi"
!define LAUNCHER "dvlauncher.exe"
!ifdef TEST_PACKAGE
  !define DISPLAY_NAME "${PRODUCT} (тестовый пакет)"
!else
  !define DISPLAY_NAME "${PRODUCT}"
!endif

!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${PRODUCT}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "© ${PUBLISHER}"

; Per-user folders: the current user's Start menu.
Function .onInit
  SetShellVarContext current
FunctionEnd
Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "${PRODUCT}" MainSection
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\${LAUNCHER}"
!ifdef WITH_LOADER
  File "${STAGE}\WebView2Loader.dll"
!else
  ; A loader left by an earlier package would still be preferred to the installed runtime.
  Delete "$INSTDIR\WebView2Loader.dll"
!endif
!ifdef TEST_PACKAGE
  File "${STAGE}\TEST-PACKAGE.txt"
!endif
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${LAUNCHER}$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; The game's uninstall entry and its "DV Varer" links start this launcher; once it is gone they
; would point nowhere, and Windows could no longer remove the game. So they go with it, and the
; player chooses whether the game's files go too: Yes runs the game's own quiet uninstall (the
; player's profile stays), No keeps them for a launcher installed later. A silent uninstall keeps
; them; /GAME=remove or /GAME=keep gives the answer without asking. An entry that names another
; copy of the launcher belongs to that copy and stays, with its links.
!define GAME_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DVVarer"
Function un.ReleaseGame
  ReadRegStr $0 HKCU "${GAME_KEY}" "UninstallString"
  StrLen $1 '"$INSTDIR\${LAUNCHER}"'
  StrCpy $2 $0 $1
  StrCmp $2 '"$INSTDIR\${LAUNCHER}"' 0 done
  ${un.GetParameters} $3
  ClearErrors
  ${un.GetOptions} $3 "/GAME=" $4
  StrCmp $4 "remove" remove
  StrCmp $4 "keep" release
  MessageBox MB_YESNO|MB_ICONQUESTION \
    "Удалить также игру DV Varer с этого компьютера?$\n$\nДа — файлы игры будут удалены (профиль игрока сохранится).$\nНет — файлы игры останутся на диске." \
    /SD IDNO IDYES remove
  Goto release
remove:
  ReadRegStr $5 HKCU "${GAME_KEY}" "QuietUninstallString"
  StrCmp $5 "" release
  ExecWait $5
release:
  DeleteRegKey HKCU "${GAME_KEY}"
  Delete "$DESKTOP\DV Varer.lnk"
  RMDir /r "$SMPROGRAMS\DV Varer"
done:
FunctionEnd

; Only what the installer put there: the folder may have been chosen by hand, so nothing else
; in it is removed. The launcher's settings stay.
Section "Uninstall"
  Call un.ReleaseGame
  Delete "$INSTDIR\${LAUNCHER}"
  Delete "$INSTDIR\${LAUNCHER}.new"
  Delete "$INSTDIR\${LAUNCHER}.old"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\TEST-PACKAGE.txt"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
