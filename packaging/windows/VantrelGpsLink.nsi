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
;   STAGE holds the files to install and the lists made from them: files.nsh (File lines) and
;   delete.nsh (Delete lines), and files32.nsh and delete32.nsh for the 32-bit ones;
;   packaging/windows/build-installer.sh makes all of it.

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

Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR"
  ; A service left running by an earlier installation holds its program file.
  IfFileExists "$INSTDIR\qxlinkd.exe" 0 +2
    ExecWait '"$INSTDIR\qxlinkd.exe" --stop'
  !include "${STAGE}/files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Where the Netscape-API plugin finds the device library.
  WriteRegStr HKLM "${INSTALLATION_KEY}" "InstPath" "$INSTDIR"

  ; The helper object, by the platform's own registration tool; the DLL's imports are found
  ; beside it.
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\QXPluginForIE.dll"' $0
  StrCmp $0 "0" +3
    DetailPrint "regsvr32 could not register QXPluginForIE.dll (exit code $0)."
    SetErrors

  ; Netscape-API browsers read the plugin's path and MIME type from here.
  WriteRegStr HKLM "${PLUGIN_KEY}" "Path" "$INSTDIR\npqxplugin.dll"
  WriteRegStr HKLM "${PLUGIN_KEY}" "ProductName" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Description" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Vendor" "Vantrel"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${PLUGIN_KEY}\MimeTypes\application/x-vantrelqx" "Description" "${PRODUCT}"

!ifdef WITH_32BIT
  ; The same for 32-bit browsers, in their own view of the registry.
  StrCpy $INSTDIR32 "$INSTDIR\x86"
  SetOutPath "$INSTDIR32"
  !include "${STAGE}/files32.nsh"
  SetRegView 32
  WriteRegStr HKLM "${INSTALLATION_KEY}" "InstPath" "$INSTDIR32"
  ExecWait '"$WINDIR\SysWOW64\regsvr32.exe" /s "$INSTDIR32\QXPluginForIE.dll"' $0
  StrCmp $0 "0" +3
    DetailPrint "The 32-bit regsvr32 could not register QXPluginForIE.dll (exit code $0)."
    SetErrors
  WriteRegStr HKLM "${PLUGIN_KEY}" "Path" "$INSTDIR32\npqxplugin.dll"
  WriteRegStr HKLM "${PLUGIN_KEY}" "ProductName" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Description" "${PRODUCT}"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Vendor" "Vantrel"
  WriteRegStr HKLM "${PLUGIN_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${PLUGIN_KEY}\MimeTypes\application/x-vantrelqx" "Description" "${PRODUCT}"
  SetRegView 64
  SetOutPath "$INSTDIR"
!endif

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vantrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  IfErrors 0 +2
    Abort "The installation did not complete."

  ; qxlinkd, for this user: from every logon on, and now. It has no window; a second copy
  ; started by the logon entry ends at once. Started from here it has the installer's rights
  ; until the next logon, whose entry starts it with the user's own.
  IfFileExists "$INSTDIR\qxlinkd.exe" 0 +3
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\qxlinkd.exe"'
    Exec '"$INSTDIR\qxlinkd.exe"'
SectionEnd

Section "Uninstall"
  SetRegView 64
  ; The service first: its program file cannot go while it runs, and its pages' transfers end
  ; before it does (qxlinkd --stop waits for that).
  IfFileExists "$INSTDIR\qxlinkd.exe" 0 +2
    ExecWait '"$INSTDIR\qxlinkd.exe" --stop'
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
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
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  RMDir /REBOOTOK "$PROGRAMFILES64\Vantrel"
SectionEnd
