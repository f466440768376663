; The Windows installer of Vantrel GPS Link: the qxlink command, the qxlinkd service for today's
; browsers, the device library, both browser adapters and the runtime libraries they load, under
; Program Files. qxlinkd starts with the installing user's logon (the user's Run entry) and at
; once; the uninstaller stops it before it removes the files. It writes the
; installation directory where the Netscape-API plugin looks for it, registers the Internet
; Explorer helper object with regsvr32, registers the plugin where Netscape-API browsers look
; for plugins (HKLM\SOFTWARE\MozillaPlugins), and adds an uninstaller, listed in the control
; panel, that removes exactly what the installer added.
;
; With WITH_32BIT defined it also installs the 32-bit device library and adapters into x86\ and
; registers them in the 32-bit registry view, where 32-bit browsers (Internet Explorer's tabs,
; most Netscape-API browsers) look: SysWOW64's regsvr32, MozillaPlugins and InstPath there.
;
; makensis -DSTAGE=<dir> [-DWITH_32BIT] -DOUTFILE=<file> VantrelGpsLink.nsi
;   STAGE holds the files to install and the lists made from them: files.nsh (one InstallFile
;   line each) and delete.nsh (one RemoveInstalledFile line each), and files32.nsh and
;   delete32.nsh for the 32-bit ones; packaging/windows/build-installer.sh makes all of it.
;
; Files in use: a browser with a plugin loaded holds its DLLs (and the device library and ICU
; they load), and Windows refuses to overwrite or delete them. Installing over such a copy
; writes the new file beside the old one and has Windows move it into place at the next
; restart; uninstalling deletes it at the next restart. qxlinkd is stopped first, so its files
; are replaced at once unless it did not end. Either way the user is told that a restart is
; needed, and a silent run ends with 3010 (ERROR_SUCCESS_REBOOT_REQUIRED) instead of 0.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "Vantrel GPS Link"
!define VERSION "1.0.0.1"
!define INSTALLATION_KEY "SOFTWARE\Vantrel\QXWeb"
!define PLUGIN_KEY "SOFTWARE\MozillaPlugins\@vantrel/GPSLink,version=${VERSION}"
!define UNINSTALL_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VantrelGpsLink"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Vantrel GPS Link"
!define RUNONCE_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce"
!define REGISTER_AFTER_RESTART_VALUE "Vantrel GPS Link, the Internet Explorer adapter"
!define REGISTER_AFTER_RESTART_VALUE32 "Vantrel GPS Link, the 32-bit Internet Explorer adapter"
; The suffix of a new file that waits beside the one in use for the next restart.
!define PENDING_SUFFIX ".update"
; What a silent run that needs a restart ends with, as Windows Installer's own runs do.
!define EXIT_RESTART_NEEDED 3010

!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Vantrel\GPS Link"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "Vantrel"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Vantrel"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!ifdef WITH_32BIT
Var INSTDIR32
!endif
; 1 once a step of the installation failed (each failure says which in the details).
Var INCOMPLETE

; Installs one file into $OUTDIR. If a running program holds the old one, the new one is
; written beside it and Windows moves it into place at the next restart (Rename /REBOOTOK:
; MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT, which also sets the reboot flag).
!macro InstallFile SOURCE NAME
  SetOverwrite try
  ClearErrors
  File "/oname=$OUTDIR\${NAME}" "${SOURCE}"
  ${If} ${Errors}
    SetOverwrite on
    ClearErrors
    File "/oname=$OUTDIR\${NAME}${PENDING_SUFFIX}" "${SOURCE}"
    Push "${NAME}"
    Call ReplaceAtRestart
  ${Else}
    ; An earlier installation's copy still waiting for a restart would undo this one then.
    Delete "$OUTDIR\${NAME}${PENDING_SUFFIX}"
  ${EndIf}
  SetOverwrite on
!macroend

; Stack: the name of a file in $OUTDIR whose new copy, NAME.update, was just written (the error
; flag set if it could not be).
Function ReplaceAtRestart
  Exch $0
  ${If} ${Errors}
    DetailPrint "$0 is in use and its new copy could not be written beside it in $OUTDIR."
    StrCpy $INCOMPLETE 1
  ${Else}
    ClearErrors
    Rename /REBOOTOK "$OUTDIR\$0${PENDING_SUFFIX}" "$OUTDIR\$0"
    ${If} ${Errors}
      DetailPrint "$0 is in use and Windows would not replace it at the next restart."
      StrCpy $INCOMPLETE 1
    ${Else}
      DetailPrint "$0 is in use; its new copy takes its place when Windows restarts."
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Registers the helper object in DIRECTORY with the regsvr32 of its architecture. While its new
; copy waits for a restart, the one in place is registered now (COM finds the DLL by the same
; path either way) and the new one again after the restart, from the machine's RunOnce entries
; that the next logon runs, since a new version may register more than the old one did.
!macro RegisterHelperObject REGSVR32 DIRECTORY RUNONCE_VALUE
  ExecWait '"${REGSVR32}" /s "${DIRECTORY}\QXPluginForIE.dll"' $0
  ${If} $0 != "0"
    DetailPrint "${REGSVR32} could not register ${DIRECTORY}\QXPluginForIE.dll (exit code $0)."
    StrCpy $INCOMPLETE 1
  ${EndIf}
  ${If} ${FileExists} "${DIRECTORY}\QXPluginForIE.dll${PENDING_SUFFIX}"
    SetRegView 64
    WriteRegStr HKLM "${RUNONCE_KEY}" "${RUNONCE_VALUE}" '"${REGSVR32}" /s "${DIRECTORY}\QXPluginForIE.dll"'
    SetRegView lastused
  ${EndIf}
!macroend

Function .onInstSuccess
  ${If} ${RebootFlag}
    MessageBox MB_YESNO|MB_ICONQUESTION "${PRODUCT} is installed, but some of its files were in use \
        (a browser window may have had the plugin loaded); their new copies take their place when \
        Windows restarts. Restart now?" /SD IDNO IDNO +2
      Reboot
  ${EndIf}
FunctionEnd

Section "Install"
  StrCpy $INCOMPLETE 0
  SetRegView 64
  SetOutPath "$INSTDIR"
  ; A service left running by an earlier installation holds its program file and the
  ; libraries it loaded; it waits for its pages' transfers, then ends. If it does not, its
  ; files are replaced at the next restart like a browser's.
  IfFileExists "$INSTDIR\qxlinkd.exe" 0 +2
    ExecWait '"$INSTDIR\qxlinkd.exe" --stop'
  !include "${STAGE}/files.nsh"
!ifdef WITH_32BIT
  StrCpy $INSTDIR32 "$INSTDIR\x86"
  SetOutPath "$INSTDIR32"
  !include "${STAGE}/files32.nsh"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Where the Netscape-API plugin finds the device library.
  WriteRegStr HKLM "${INSTALLATION_KEY}" "InstPath" "$INSTDIR"

  ; The helper object, by the platform's own registration tool; the DLL's imports are found
  ; beside it.
  !insertmacro RegisterHelperObject "$SYSDIR\regsvr32.exe" "$INSTDIR" "${REGISTER_AFTER_RESTART_VALUE}"

  ; Netscape-API browsers read the plugin's path and MIME type from here.
  WriteRegStr HKLM "${PLUGIN_KEY}" "Path" "$INSTDIR\npqxplugin.dll"
  WriteRegStr HKLM "${PLUGIN_KEY}" "ProductName" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Description" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Vendor" "Vantrel"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${PLUGIN_KEY}\MimeTypes\application/x-vantrelqx" "Description" "${PRODUCT}"

!ifdef WITH_32BIT
  ; The same for 32-bit browsers, in their own view of the registry.
  SetRegView 32
  WriteRegStr HKLM "${INSTALLATION_KEY}" "InstPath" "$INSTDIR32"
  !insertmacro RegisterHelperObject "$WINDIR\SysWOW64\regsvr32.exe" "$INSTDIR32" \
      "${REGISTER_AFTER_RESTART_VALUE32}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Path" "$INSTDIR32\npqxplugin.dll"
  WriteRegStr HKLM "${PLUGIN_KEY}" "ProductName" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Description" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Vendor" "Vantrel"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${PLUGIN_KEY}\MimeTypes\application/x-vantrelqx" "Description" "${PRODUCT}"
  SetRegView 64
!endif

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vantrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} $INCOMPLETE == 1
    Abort "The installation did not complete."
  ${EndIf}
  ${If} ${RebootFlag}
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${EndIf}

  ; qxlinkd, for this user: from every logon on, and now. It has no window; a second copy
  ; started by the logon entry ends at once. Started from here it has the installer's rights
  ; until the next logon, whose entry starts it with the user's own.
  IfFileExists "$INSTDIR\qxlinkd.exe" 0 +3
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\qxlinkd.exe"'
    Exec '"$INSTDIR\qxlinkd.exe"'
SectionEnd

; Stack: the full path of an installed file. A file in use is first moved aside under a new
; name in its folder (Windows lets a loaded DLL be renamed, not deleted), and that name is
; deleted at the next restart: a later installation's new copy under the old name must not be
; what the restart deletes. A new copy still waiting beside it for a restart goes too.
Function un.RemoveInstalledFile
  Exch $0
  Push $1
  Push $2
  Delete "$0${PENDING_SUFFIX}"
  Delete "$0"
  ${If} ${FileExists} "$0"
    ${GetParent} "$0" $2
    GetTempFileName $1 "$2"
    Delete "$1"
    ClearErrors
    Rename "$0" "$1"
    ${If} ${Errors}
      StrCpy $1 "$0"
    ${EndIf}
    Delete /REBOOTOK "$1"
    DetailPrint "$0 is in use; it is deleted when Windows restarts."
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

!macro RemoveInstalledFile PATH
  Push "${PATH}"
  Call un.RemoveInstalledFile
!macroend

Function un.onUninstSuccess
  ${If} ${RebootFlag}
    SetErrorLevel ${EXIT_RESTART_NEEDED}
    MessageBox MB_YESNO|MB_ICONQUESTION "${PRODUCT} is removed, but some of its files were in use \
        (a browser window may have had the plugin loaded); they are deleted when Windows \
        restarts. Restart now?" /SD IDNO IDNO +2
      Reboot
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  ; The service first: its program file cannot go while it runs, and its pages' transfers end
  ; before it does (qxlinkd --stop waits for that).
  IfFileExists "$INSTDIR\qxlinkd.exe" 0 +2
    ExecWait '"$INSTDIR\qxlinkd.exe" --stop'
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ; A registration waiting for the restart would find its DLL gone.
  DeleteRegValue HKLM "${RUNONCE_KEY}" "${REGISTER_AFTER_RESTART_VALUE}"
  DeleteRegValue HKLM "${RUNONCE_KEY}" "${REGISTER_AFTER_RESTART_VALUE32}"
!ifdef WITH_32BIT
  StrCpy $INSTDIR32 "$INSTDIR\x86"
  SetRegView 32
  ExecWait '"$WINDIR\SysWOW64\regsvr32.exe" /s /u "$INSTDIR32\QXPluginForIE.dll"' $0
  DeleteRegKey HKLM "${PLUGIN_KEY}"
  DeleteRegKey /ifempty HKLM "SOFTWARE\MozillaPlugins"
  DeleteRegValue HKLM "${INSTALLATION_KEY}" "InstPath"
  DeleteRegKey /ifempty HKLM "${INSTALLATION_KEY}"
  DeleteRegKey /ifempty HKLM "SOFTWARE\Vantrel"
  SetRegView 64
  ; Files still loaded by a running browser go at the next reboot.
  !include "${STAGE}/delete32.nsh"
  RMDir /REBOOTOK "$INSTDIR32"
!endif
  ; The helper object's registration goes while its DLL is still there to say what it wrote.
  ExecWait '"$SYSDIR\regsvr32.exe" /s /u "$INSTDIR\QXPluginForIE.dll"' $0
  DeleteRegKey HKLM "${PLUGIN_KEY}"
  DeleteRegKey /ifempty HKLM "SOFTWARE\MozillaPlugins"
  DeleteRegValue HKLM "${INSTALLATION_KEY}" "InstPath"
  DeleteRegKey /ifempty HKLM "${INSTALLATION_KEY}"
  DeleteRegKey /ifempty HKLM "SOFTWARE\Vantrel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  !include "${STAGE}/delete.nsh"
  !insertmacro RemoveInstalledFile "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  RMDir /REBOOTOK "$PROGRAMFILES64\Vantrel"
SectionEnd
