/*
 * Builds the text of PowerShell scripts. Every path or string goes through powerShellQuoted before
 * fmt::format inserts it, and powerShellScriptFile prefixes the result for writing. In the format
 * strings, doubled braces are literal braces of the script.
 */
#include "platform/powershell_scripts.h"

#include <fmt/format.h>

std::string powerShellQuoted(std::string_view text) {
  std::string out = "'";
  // A single-quoted PowerShell string expands nothing, and a doubled quote stands for one quote,
  // so a'b becomes 'a''b'.
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string powerShellScriptFile(std::string_view scriptText) { return "\xEF\xBB\xBF" + std::string(scriptText); }

std::string shortcutScriptText(const std::string& shortcutPath, const std::string& executable,
                               const std::string& workingFolder) {
  return fmt::format(
      "$ws = New-Object -ComObject WScript.Shell\n"
      "$sc = $ws.CreateShortcut({})\n"
      "$sc.TargetPath = {}\n"
      "$sc.WorkingDirectory = {}\n"
      "$sc.IconLocation = {}\n"
      "$sc.Save()",
      powerShellQuoted(shortcutPath), powerShellQuoted(executable), powerShellQuoted(workingFolder),
      powerShellQuoted(executable + ",0"));
}

std::string updaterScriptText(long pid, const std::string& packagePath, const std::string& launcherDir,
                              const std::string& executable, const std::string& scriptPath) {
  // The pid is a number and goes in unquoted. The package is removed whether or not Expand-Archive
  // succeeded, and the final half-second sleep comes before the script removes its own file.
  return fmt::format(
      "$targetPid = {}\n"
      "while (Get-Process -Id $targetPid -ErrorAction SilentlyContinue) {{\n"
      "    Start-Sleep -Milliseconds 500\n"
      "}}\n"
      "$success = $false\n"
      "try {{\n"
      "    Expand-Archive -LiteralPath {} -DestinationPath {} -Force\n"
      "    $success = $true\n"
      "}} catch {{}}\n"
      "Remove-Item -LiteralPath {} -Force -ErrorAction SilentlyContinue\n"
      "if ($success) {{ Start-Process -FilePath {} }}\n"
      "Start-Sleep -Milliseconds 500\n"
      "Remove-Item -LiteralPath {} -Force -ErrorAction SilentlyContinue",
      pid, powerShellQuoted(packagePath), powerShellQuoted(launcherDir), powerShellQuoted(packagePath),
      powerShellQuoted(executable), powerShellQuoted(scriptPath));
}
