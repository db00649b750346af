; The per-user installer: no administrator rights, into %LOCALAPPDATA%\Programs\Vantorelle, with a
; Start-menu shortcut and an entry in the user's installed programs. scripts/windows.sh passes
; VERSION, ICON, OUTFILE and LISTS_DIR, where it writes files.nsh and unfiles.nsh from the folder
; it installs: the uninstaller removes exactly what was installed, never a folder the user may
; have put other files in.
; 64-bit, as the programs it installs.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!addincludedir "${LISTS_DIR}"
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Vantorelle"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Where the app keeps "Remember me" (QSettings) and the backend its accounts.
!define SETTINGS_KEY "Software\Vantorelle"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "Vantorelle developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\vantorelle.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_WELCOMEPAGE_TEXT "Setup will install ${PRODUCT} ${VERSION} for you alone: it needs no administrator rights and changes nothing for other users of this computer.$\r$\n$\r$\nA running ${PRODUCT} is closed first. Your remembered sign-in stays.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "The program is removed. Your remembered sign-in and the host accounts stay for a later install unless you tick the box below."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends the running programs of this install: files in use could not be replaced or removed. A
; process is ended only when its image is the installed file (in this user's own folder), never a
; program of the same name elsewhere or of another user. $R0: the image's file name.
!macro EndInstalledFunction un
Function ${un}EndInstalled
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1' ; TH32CS_SNAPPROCESS
    ${If} $1 P<> -1
        ; PROCESSENTRY32W of a 64-bit program, its padding spelled out (the plugin packs):
        ; size, usage, pid, pad, heap id, module id, threads, parent, priority, flags, name, pad.
        System::Call '*(i 568, i, i, i, l, i, i, i, i, i, &w260, i) p .r2'
        System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
        ${DoWhile} $3 <> 0
            System::Call '*$2(i, i, i .r4, i, l, i, i, i, i, i, &w260 .r5)'
            ${If} $5 == $R0
                ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
                System::Call 'kernel32::OpenProcess(i 0x1001, i 0, i r4) p .r6'
                ${If} $6 P<> 0
                    System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r3'
                    ${If} $5 == "$INSTDIR\$R0"
                        System::Call 'kernel32::TerminateProcess(p r6, i 1)'
                        System::Call 'kernel32::WaitForSingleObject(p r6, i 5000)'
                    ${EndIf}
                    System::Call 'kernel32::CloseHandle(p r6)'
                ${EndIf}
            ${EndIf}
            System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
        ${Loop}
        System::Free $2
        System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
FunctionEnd
!macroend
!insertmacro EndInstalledFunction ""
!insertmacro EndInstalledFunction "un."

!macro EndPrograms un
    StrCpy $R0 "vantorelle.exe"
    Call ${un}EndInstalled
    StrCpy $R0 "VantorelleBackend.exe"
    Call ${un}EndInstalled
!macroend

Function .onInit
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Section "Program" SecProgram
    SectionIn RO
    !insertmacro EndPrograms ""
    !include "files.nsh"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\vantorelle.exe" "" "$INSTDIR\vantorelle.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Vantorelle developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vantorelle.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Section "un.Program" UnSecProgram
    SectionIn RO
    !insertmacro EndPrograms "un."
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    !include "unfiles.nsh"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.My settings and accounts" UnSecData
    DeleteRegKey HKCU "${SETTINGS_KEY}"
    RMDir /r "$APPDATA\VantorelleBackend"
    RMDir /r "$LOCALAPPDATA\VantorelleBackend"
    ; The password and pairing code "Remember me" keeps in the Credential Manager (generic
    ; credentials, type 1).
    System::Call 'advapi32::CredDeleteW(w "Vantorelle/host.password", i 1, i 0) i .r1'
    System::Call 'advapi32::CredDeleteW(w "Vantorelle/host.authorization", i 1, i 0) i .r1'
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "Also removes the account remembered by Remember me, its password and pairing code, and the backend's registered host accounts."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
