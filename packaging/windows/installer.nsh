; KV3 Bridge's own part of the installer, included by NSIS.template.in: the
; data folder's rights, the firewall rule, start at sign-in, and no install or
; uninstall while a KV3 Bridge program (the window, the headless bridge or the
; simulator) runs.
; KV3_STARTUP_PROGRAM comes from CPACK_NSIS_DEFINES (cmake/packaging.cmake).
!include LogicLib.nsh
!include FileFunc.nsh

; The uninstall entry's key (CPACK_PACKAGE_INSTALL_REGISTRY_KEY): it goes with
; the installation, and so does what is recorded in it.
!define KV3_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KV3 Bridge"
!define KV3_FIREWALL_RULE "Kestrova3 Bridge"
!define KV3_API_PORT 5001
!define KV3_STARTUP_LINK "KV3 Bridge.lnk"
; netsh and icacls by full path, not through PATH: the installer runs elevated.
; (The test puts stand-ins in Wine's system folder instead.)
!define KV3_NETSH '"$SYSDIR\netsh.exe" advfirewall firewall'

; What Explorer's Properties show of the installer itself, as of the programs.
VIProductVersion "${KV3_VERSION_QUAD}"
VIFileVersion "${KV3_VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Kestrova3 Bridge"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Orlenby"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "KV3 Bridge installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${KV3_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${KV3_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright Orlenby. All rights reserved."

Section "-Data folder"
  ; Every account saves its config.json and channels.xml there, also when an
  ; elevated run made them: the Users group (by SID, the same in every
  ; language) may change what is in it, now and later.
  SetShellVarContext all
  ClearErrors
  CreateDirectory "$APPDATA\Orlenby\Kestrova3 Bridge"
  ${If} ${Errors}
    DetailPrint "Could not make the data folder $APPDATA\Orlenby\Kestrova3 Bridge"
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\Orlenby\Kestrova3 Bridge" /grant *S-1-5-32-545:(OI)(CI)M /T'
  Pop $0
  ${If} $0 != "0"
    DetailPrint "Could not let Users change the data folder (icacls: $0): accounts other than this one may not save their settings"
  ${EndIf}
SectionEnd

Section "Allow watches through Windows Firewall" KV3SecFirewall
  ; On private and domain networks only: a boat's own network is one, a
  ; marina's public network is not. A rule of that name left from before goes first.
  nsExec::ExecToLog '${KV3_NETSH} delete rule name="${KV3_FIREWALL_RULE}"'
  Pop $0  ; no such rule is not a fault
  nsExec::ExecToLog '${KV3_NETSH} add rule name="${KV3_FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=${KV3_API_PORT} profile=private,domain'
  Pop $0
  ${If} $0 != "0"
    DetailPrint "Could not add the firewall rule $\"${KV3_FIREWALL_RULE}$\" (netsh: $0): allow TCP port ${KV3_API_PORT} by hand"
  ${EndIf}
SectionEnd

Section /o "Start KV3 Bridge when I sign in" KV3SecStartup
  SetShellVarContext all
  CreateShortcut "$SMSTARTUP\${KV3_STARTUP_LINK}" "$INSTDIR\bin\${KV3_STARTUP_PROGRAM}"
SectionEnd

Section "-Installed size"
  ; Settings → Apps shows it; taken from what is in place, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${KV3_UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; What the components page says of them. (CPack's own descriptions would need
; CPack components, which this installer has none of.)
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${KV3SecFirewall} \
    "An inbound Windows Firewall rule for TCP port ${KV3_API_PORT} on private and domain networks, so the watches reach the bridge. The uninstaller removes it."
  !insertmacro MUI_DESCRIPTION_TEXT ${KV3SecStartup} \
    "A shortcut in the Startup folder of every account: KV3 Bridge starts when anyone signs in."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "-un.KV3 Bridge"
  ; By its name, whoever made it: the installer, or the Tools menu after an
  ; install without it. netsh fails when there is none, which is no fault.
  nsExec::ExecToLog '${KV3_NETSH} delete rule name="${KV3_FIREWALL_RULE}"'
  Pop $0
  ${If} $0 == "0"
    DetailPrint "Removed the firewall rule $\"${KV3_FIREWALL_RULE}$\""
  ${Else}
    DetailPrint "No firewall rule $\"${KV3_FIREWALL_RULE}$\" removed (netsh: $0): there was none, or remove it by hand"
  ${EndIf}
  SetShellVarContext all
  Delete "$SMSTARTUP\${KV3_STARTUP_LINK}"
SectionEnd

; /NOFIREWALL and /STARTATSIGNIN choose for a silent install (/S) what the
; components page lets a user choose.
Function KV3ReadOptions
  Push $0
  Push $1
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOFIREWALL" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${KV3SecFirewall}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/STARTATSIGNIN" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${KV3SecStartup}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro KV3_RUNNING_FUNCTIONS UN
; $0: the name of a KV3 Bridge program that runs, in any session, or "".
; The process list through Toolhelp: it works under Wine too, where tasklist
; lists nothing, and a running program's files are not locked.
Function ${UN}KV3FindRunning
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 ""
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'  ; TH32CS_SNAPPROCESS
  ; PROCESSENTRY32W as 64-bit Windows lays it out: 568 bytes, the name at 44.
  System::Alloc 568
  Pop $2
  System::Call '*$2(i 568)'
  System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
  ${DoWhile} $3 <> 0
    System::Call '*$2(&v44, &w260 .r4)'
    ; Every program the installer replaces or removes: a running one keeps its
    ; file, and the upgrade would end half-way or leave it beside new files.
    ${If} $4 == "KV3_Bridge.exe"
    ${OrIf} $4 == "kv3_bridged.exe"
    ${OrIf} $4 == "expedition_sim.exe"
      StrCpy $0 $4
      ${Break}
    ${EndIf}
    System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
  ${Loop}
  System::Free $2
  System::Call 'kernel32::CloseHandle(p r1)'
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Quits with exit code 2 while a KV3 Bridge program runs and the user does not
; retry after closing it; silently (/S) at once, having changed nothing.
Function ${UN}KV3RefuseWhileRunning
  Push $0
  ${Do}
    Call ${UN}KV3FindRunning
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$0 is running.$\n$\nClose KV3 Bridge and try again." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
  Pop $0
FunctionEnd
!macroend
!insertmacro KV3_RUNNING_FUNCTIONS ""
!insertmacro KV3_RUNNING_FUNCTIONS "un."
