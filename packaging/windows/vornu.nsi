; The Windows installer: a per-user install (no administrator rights) under the user's local
; programs folder, a Start-menu entry, an uninstaller, and a passive mode for updates.
;
; makensis -DPRODUCT=Vornu -DIDENTIFIER=com.kestranlabs.vornu -DVERSION=0.4.8 -DEXE=path\vornu.exe
;          -DICON=vornu.ico -DNOTICES=THIRD-PARTY-NOTICES.txt -DOUTFILE=vornu-0.4.8-setup.exe vornu.nsi
; (the build gives the name, identifier and version of config/build.hpp)
;
; Modes: interactive (no argument); /P, passive, shows its progress and asks nothing (how the
; program runs it for an update: it then starts the installed program again when the update left
; its relaunch marker); /S is silent.

; 64-bit, as the program: the installer runs where the program does (a 64-bit-only wine too).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define SCHEME "vornu"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "InternalName" "${IDENTIFIER}"
VIAddVersionKey "LegalCopyright" "Kestran Labs"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\vornu.exe"
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

Var Passive

; Passive only for a word that is exactly /P (as NSIS's own /S, case-sensitive): the prefix
; match of GetOptions would take /PASSIVE, /Path=… or /p for it as well.
Function .onInit
  StrCpy $Passive 0
  ${GetParameters} $0
  StrCpy $1 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 1 $2
    ${If} $3 == " "
    ${OrIf} $3 == ""
      ${If} $1 S== "/P"
        StrCpy $Passive 1
      ${EndIf}
      StrCpy $1 ""
    ${Else}
      StrCpy $1 "$1$3"
    ${EndIf}
    ${IfThen} $3 == "" ${|} ${Break} ${|}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; The program that started an update ends right after starting this installer: its file can
; be replaced once it has gone (at most half a minute).
Function WaitForTheProgramToEnd
  StrCpy $R0 0
  ${DoWhile} ${FileExists} "$INSTDIR\vornu.exe"
    ClearErrors
    FileOpen $R1 "$INSTDIR\vornu.exe" a
    ${IfNot} ${Errors}
      FileClose $R1
      ${Break}
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 > 150
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd

Section "Vornu"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  Call WaitForTheProgramToEnd
  SetOverwrite on
  File "/oname=vornu.exe" "${EXE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\vornu.exe" "" "$INSTDIR\vornu.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Kestran Labs"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\vornu.exe$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; An update asked for the program to come back: its marker is read (and removed) by the
  ; program itself at that start.
  ${If} $Passive == 1
  ${AndIf} ${FileExists} "$LOCALAPPDATA\${IDENTIFIER}\relaunch.json"
    Exec '"$INSTDIR\vornu.exe"'
  ${EndIf}
SectionEnd

; What the program registered for itself goes with it; the user's settings, logs and recordings
; (the identifier's folders under the roaming and local application data) stay.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
  ; The program writes its entry under the machine hive when that is allowed (an administrator):
  ; without the rights these fail and change nothing.
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKLM "${APPROVED_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "Software\Classes\${SCHEME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete /REBOOTOK "$INSTDIR\vornu.exe"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
SectionEnd
