# Tovi one-click environment set-up for Windows.
#
#   Setup.ps1 [-LogFile PATH] [-FromTovi] [-MachineSteps]
#
# Steps 1 and 2 change the whole machine (the winget source, the installed PowerShell) and run in
# an elevated copy of this script. Step 3 changes the current user's console and PowerShell
# profiles, so it runs here, in the user's own process: an elevated copy may run as another
# account (over-the-shoulder elevation) and would fix that account's profile instead.
param(
    [string]$LogFile = "",
    [switch]$FromTovi,
    # Set on the elevated copy: run the machine-wide steps only.
    [switch]$MachineSteps
)

$ErrorActionPreference = "Stop"
$UstcWingetSource = "https://mirrors.ustc.edu.cn/winget-source"
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)
$Utf8Bom = New-Object System.Text.UTF8Encoding($true)

function Write-Log([string]$Message) {
    Write-Host $Message
    if ($LogFile) {
        try { [System.IO.File]::AppendAllText($LogFile, $Message + "`r`n", $Utf8NoBom) } catch { }
    }
}

function Set-ConsoleUtf8 {
    try {
        chcp 65001 > $null
        [Console]::InputEncoding = $Utf8NoBom
        [Console]::OutputEncoding = $Utf8NoBom
        $global:OutputEncoding = $Utf8NoBom
    } catch { }
}

function Test-Admin {
    $id = [Security.Principal.WindowsIdentity]::GetCurrent()
    return (New-Object Security.Principal.WindowsPrincipal($id)).IsInRole(
        [Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Assert-Winget {
    if (-not (Get-Command winget -ErrorAction SilentlyContinue)) {
        throw "winget not found. Install App Installer from Microsoft Store first."
    }
}

function Get-WingetVersion {
    $raw = (& winget --version) 2>$null
    $text = ("$raw").Trim().TrimStart("v")
    try { return [version]($text -replace "-.*$", "") } catch { return [version]"0.0" }
}

function Test-UstcSource {
    $list = (& winget source list) 2>$null | Out-String
    foreach ($line in ($list -split "`r?`n")) {
        if ($line -match "^\s*winget\s+" -and $line -match [regex]::Escape("mirrors.ustc.edu.cn")) {
            return $true
        }
    }
    return $false
}

function Step-WingetSource {
    Write-Log ""
    Write-Log "[1/3] Replace winget source with USTC mirror"
    Assert-Winget
    $version = Get-WingetVersion
    Write-Log "  winget $version"
    if (Test-UstcSource) {
        Write-Log "  USTC source already configured. Skip."
        return
    }
    & winget source remove winget 2>&1 | Out-Null
    $addArgs = @("source", "add", "winget", $UstcWingetSource)
    if ($version -ge [version]"1.8.0") { $addArgs += @("--trust-level", "trusted") }
    & winget @addArgs --accept-source-agreements --disable-interactivity 2>&1 | ForEach-Object { Write-Log "  $_" }
    $code = $LASTEXITCODE
    if ($code -ne 0) {
        & winget @addArgs --accept-source-agreements 2>&1 | ForEach-Object { Write-Log "  $_" }
        $code = $LASTEXITCODE
    }
    if ($code -ne 0) { throw "Failed to add USTC winget source. Exit code: $code" }
    & winget source update 2>&1 | ForEach-Object { Write-Log "  $_" }
    if (-not (Test-UstcSource)) { throw "USTC source was not applied. Run: winget source list" }
    Write-Log "  Done. USTC source is active."
}

function Get-PwshPath {
    $cmd = Get-Command pwsh -ErrorAction SilentlyContinue
    if ($cmd) { return $cmd.Source }
    $default = Join-Path $env:ProgramFiles "PowerShell\7\pwsh.exe"
    if (Test-Path $default) { return $default }
    return $null
}

function Step-PowerShell {
    Write-Log ""
    Write-Log "[2/3] Update PowerShell to latest (winget)"
    Assert-Winget
    $pwsh = Get-PwshPath
    if ($pwsh) {
        Write-Log ("  Current pwsh: " + (& $pwsh -NoLogo -NoProfile -Command '$PSVersionTable.PSVersion.ToString()'))
    } else {
        Write-Log "  pwsh is not installed."
    }
    $noUpdate = -1978335189  # 0x8A15002B: no applicable update
    $listed = (& winget list --id Microsoft.PowerShell --exact --accept-source-agreements) 2>$null | Out-String
    if ($listed -notmatch "Microsoft\.PowerShell") {
        Write-Log "  Installing Microsoft.PowerShell ..."
        & winget install --id Microsoft.PowerShell --exact --accept-package-agreements --accept-source-agreements --disable-interactivity 2>&1 | ForEach-Object { Write-Log "  $_" }
        $code = $LASTEXITCODE
    } else {
        $upgrades = (& winget upgrade --id Microsoft.PowerShell --exact --accept-source-agreements) 2>&1 | Out-String
        if ($LASTEXITCODE -ne 0 -and $upgrades -match "argument|option|参数") {
            # Older winget without the filter: read the general upgrade table.
            $upgrades = (& winget upgrade --accept-source-agreements) 2>&1 | Out-String
        }
        if ($upgrades -match "Microsoft\.PowerShell\s") {
            Write-Log "  Upgrading Microsoft.PowerShell ..."
            & winget upgrade --id Microsoft.PowerShell --exact --accept-package-agreements --accept-source-agreements --disable-interactivity 2>&1 | ForEach-Object { Write-Log "  $_" }
            $code = $LASTEXITCODE
        } else {
            Write-Log "  Already latest. Skip upgrade."
            $code = 0
        }
    }
    if ($code -ne 0 -and $code -ne $noUpdate) { throw "winget exited with code $code" }
    $pwsh = Get-PwshPath
    if (-not $pwsh) { throw "pwsh.exe still not found after install/upgrade." }
    Write-Log ("  pwsh: " + (& $pwsh -NoLogo -NoProfile -Command '$PSVersionTable.PSVersion.ToString()'))
}

$BlockBegin = "# >>> tovi-utf8-fix BEGIN"
$BlockEnd = "# <<< tovi-utf8-fix END"
$OldBegin = "# >>> qam-utf8-fix BEGIN"
$OldEnd = "# <<< qam-utf8-fix END"
$Block = @"
$BlockBegin
try {
    `$__utf8 = New-Object System.Text.UTF8Encoding(`$false)
    [Console]::InputEncoding = `$__utf8
    [Console]::OutputEncoding = `$__utf8
    `$OutputEncoding = `$__utf8
    if (`$Host.Name -eq 'ConsoleHost') { chcp 65001 > `$null }
} catch { }
$BlockEnd
"@

function Get-ProfilePaths {
    $docs = [Environment]::GetFolderPath("MyDocuments")
    $paths = @(
        (Join-Path $docs "PowerShell\profile.ps1"),
        (Join-Path $docs "PowerShell\Microsoft.PowerShell_profile.ps1"),
        (Join-Path $docs "WindowsPowerShell\profile.ps1"),
        (Join-Path $docs "WindowsPowerShell\Microsoft.PowerShell_profile.ps1"),
        $PROFILE.CurrentUserAllHosts,
        $PROFILE.CurrentUserCurrentHost
    )
    $pwsh = Get-PwshPath
    if ($pwsh) {
        $reported = & $pwsh -NoLogo -NoProfile -Command '$PROFILE.CurrentUserAllHosts; $PROFILE.CurrentUserCurrentHost'
        $paths += $reported
    }
    $seen = @{}
    $out = @()
    foreach ($p in $paths) {
        if (-not $p) { continue }
        $key = $p.ToLowerInvariant()
        if ($seen.ContainsKey($key)) { continue }
        $seen[$key] = $true
        $out += $p
    }
    return $out
}

function Set-ProfileBlock([string]$Path) {
    $dir = Split-Path -Parent $Path
    if (-not (Test-Path $dir)) { New-Item -ItemType Directory -Path $dir -Force | Out-Null }
    $text = ""
    if (Test-Path $Path) { $text = [System.IO.File]::ReadAllText($Path) }
    $updated = $false
    foreach ($pair in @(@($BlockBegin, $BlockEnd), @($OldBegin, $OldEnd))) {
        $pattern = "(?s)" + [regex]::Escape($pair[0]) + ".*?" + [regex]::Escape($pair[1])
        if ($text -match $pattern) {
            $text = [regex]::Replace($text, $pattern, [System.Text.RegularExpressions.MatchEvaluator]{ param($m) $Block }, 1)
            $updated = $true
            break
        }
    }
    if (-not $updated) {
        if ($text.Trim().Length -gt 0) { $text = $text.TrimEnd() + "`r`n`r`n" }
        $text += $Block
    }
    $text = $text.TrimEnd() + "`r`n"
    [System.IO.File]::WriteAllText($Path, $text, $Utf8Bom)
    if ($updated) { Write-Log "  已更新: $Path" } else { Write-Log "  已写入: $Path" }
}

function Step-Utf8 {
    Write-Log ""
    Write-Log "[3/3] 修复终端中文乱码（UTF-8）"
    try {
        New-Item -Path "HKCU:\Console" -Force -ErrorAction SilentlyContinue | Out-Null
        New-ItemProperty -Path "HKCU:\Console" -Name "CodePage" -PropertyType DWord -Value 65001 -Force | Out-Null
    } catch {
        Write-Log ("  注册表写入失败: " + $_.Exception.Message)
        throw
    }
    $profiles = Get-ProfilePaths
    Write-Log ("  将配置 " + $profiles.Count + " 个 PowerShell Profile")
    foreach ($p in $profiles) { Set-ProfileBlock $p }
    Set-ConsoleUtf8
    Write-Log "  测试：中文显示正常"
}

function Invoke-Elevated {
    Write-Log "Requesting Administrator (UAC)..."
    $argList = @("-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "`"$PSCommandPath`"", "-FromTovi", "-MachineSteps")
    if ($LogFile) { $argList += @("-LogFile", "`"$LogFile`"") }
    try {
        $p = Start-Process -FilePath "powershell.exe" -ArgumentList $argList -Verb RunAs -WindowStyle Hidden -Wait -PassThru
        return $p.ExitCode
    } catch {
        Write-Log ("ERROR: " + $_.Exception.Message)
        return 1
    }
}

$exitCode = 0
try {
    if ($LogFile -and -not (Test-Path $LogFile)) {
        [System.IO.File]::WriteAllText($LogFile, "", $Utf8NoBom)
    }
    Set-ConsoleUtf8
    if ($MachineSteps) {
        Write-Log ("=" * 40)
        Write-Log " 一键环境配置"
        Write-Log ("=" * 40)
        Write-Log "已取得管理员权限。"
        Step-WingetSource
        Step-PowerShell
    } else {
        if (Test-Admin) {
            Write-Log ("=" * 40)
            Write-Log " 一键环境配置"
            Write-Log ("=" * 40)
            Write-Log "已取得管理员权限。"
            Step-WingetSource
            Step-PowerShell
        } else {
            $code = Invoke-Elevated
            if ($code -ne 0) { exit $code }
        }
        Step-Utf8
        Write-Log ""
        Write-Log "全部完成。"
        Write-Log "若新开终端仍乱码，请关闭后重新打开终端窗口。"
    }
} catch {
    Write-Log ("错误: " + $_.Exception.Message)
    Write-Log $_.ScriptStackTrace
    $exitCode = 1
}
if (-not $FromTovi) { Read-Host "按 Enter 退出" | Out-Null }
exit $exitCode
