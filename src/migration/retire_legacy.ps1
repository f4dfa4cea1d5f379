# Retires the older DarodeVev Manager (TarnelManager) once a user's setup has moved to the new one.
#
# Inputs: $RemoveLegacy ($true retires; anything else only runs the checks) and
# $MigrationFunctionsOnly (when set, the functions are defined and nothing runs).
# Output: nothing on success; on failure a thrown message, which the new Manager shows as it is.
#
# Nothing is deleted: the program folder is moved to "<folder>.migration-backup", and before
# anything is touched an undo record is saved beside the default program folder. A run that finds
# that record still "prepared" (a crash, or a failure half-way) puts everything back first. The old
# Manager's own uninstaller is never run.

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$script:AppName = 'TarnelManager'
$script:ProgramName = 'TarnelManager.exe'
$script:ShortcutName = 'TarnelManager.lnk'
$script:UninstallKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnelManager'
$script:RunKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
$script:DisplayName = 'DarodeVev Manager'
$script:Publisher = 'DarodeVev'
$script:MakerCompany = 'DarodeVev'
# The distinguished name the older Manager was signed with before the maker signed it itself.
$script:EarlierSigner = 'CN=TarnelWx Software Ltd, O=TarnelWx Software Ltd, L=Bristol, C=GB'
$script:BackupSuffix = '.migration-backup'
$script:ReceiptName = 'darodevev-migration-receipt.json'
$script:RegistrationCopyName = 'migration-registration.json'
$script:IgnoreCase = [System.StringComparison]::OrdinalIgnoreCase

function Get-RecordValue($Record, [string]$Name) {
    # Strict mode refuses a missing property; a record from disk may lack any of them.
    if ($null -eq $Record) { return $null }
    $property = $Record.PSObject.Properties[$Name]
    if ($null -eq $property) { return $null }
    return $property.Value
}

function Get-TrimmedFullPath([string]$Path) {
    return ([System.IO.Path]::GetFullPath($Path)).TrimEnd('\', '/')
}

function Test-SamePath([string]$First, [string]$Second) {
    return (Get-TrimmedFullPath $First).Equals((Get-TrimmedFullPath $Second), $script:IgnoreCase)
}

# Whether $Inner is $Outer or lies inside it.
function Test-PathWithin([string]$Inner, [string]$Outer) {
    $innerFull = Get-TrimmedFullPath $Inner
    $outerFull = Get-TrimmedFullPath $Outer
    if ($innerFull.Equals($outerFull, $script:IgnoreCase)) { return $true }
    return $innerFull.StartsWith($outerFull + '\', $script:IgnoreCase)
}

function Resolve-LegacyManagerRoot([string]$Path) {
    # A local drive path only: no share, no device path, no stream names.
    if ([string]::IsNullOrWhiteSpace($Path) -or $Path -notmatch '^[A-Za-z]:[\\/]' -or
        $Path.Substring(2).Contains(':')) {
        throw 'The old Manager installation location is invalid. Its files have been kept.'
    }
    $full = Get-TrimmedFullPath $Path
    if ($full -match '^[A-Za-z]:$') {
        throw 'The old Manager installation location is invalid. Its files have been kept.'
    }
    if (-not ([System.IO.Path]::GetFileName($full)).Equals($script:AppName, $script:IgnoreCase)) {
        throw 'The old Manager needs a dedicated TarnelManager folder. Its files have been kept.'
    }
    $protected = @($env:USERPROFILE, $env:APPDATA, $env:LOCALAPPDATA, $env:windir, $env:SystemRoot) |
        Where-Object { -not [string]::IsNullOrEmpty($_) }
    foreach ($folder in $protected) {
        if (Test-PathWithin $folder $full) {
            throw 'The old Manager location includes a user or system folder. Its files have been kept.'
        }
    }
    return $full
}

function Test-IsLink([System.IO.FileSystemInfo]$Item) {
    return (($Item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0)
}

function Assert-MigrationTree([string]$Path) {
    if (-not (Test-Path -LiteralPath $Path -PathType Container)) {
        throw 'The old Manager directory is not a folder.'
    }
    $root = Get-Item -LiteralPath $Path -Force
    $walk = $root
    while ($null -ne $walk) {
        if (Test-IsLink $walk) { throw 'Linked folders cannot be migrated automatically.' }
        $walk = $walk.Parent
    }
    # One level at a time, never into a link: a link anywhere in the tree could make the move
    # take or leave files outside the old Manager's own folder.
    $pending = New-Object 'System.Collections.Generic.Queue[System.IO.DirectoryInfo]'
    $pending.Enqueue($root)
    while ($pending.Count -gt 0) {
        $folder = $pending.Dequeue()
        foreach ($child in $folder.EnumerateFileSystemInfos()) {
            if (Test-IsLink $child) { throw 'The old Manager contains a linked file or folder.' }
            if ($child -is [System.IO.DirectoryInfo]) { $pending.Enqueue($child) }
        }
    }
    return $root.FullName.TrimEnd('\', '/')
}

function Assert-LegacyManagerSignature([string]$Program) {
    $sig = Get-AuthenticodeSignature -LiteralPath $Program
    if ($sig.Status -ne 'Valid') {
        throw "The old Manager signature could not be verified (Windows status: $($sig.Status)). The old Manager has been kept."
    }
    $subject = [string]$sig.SignerCertificate.Subject
    $commonName = $null
    foreach ($part in ($subject -split ',\s*')) {
        if ($part.StartsWith('CN=')) {
            $commonName = $part.Substring(3).Trim('"')
            break
        }
    }
    if ($commonName -cne $script:MakerCompany -and $subject -cne $script:EarlierSigner) {
        throw 'The old Manager has a valid signature from an unrecognized publisher. The old Manager has been kept. Contact support before retrying.'
    }
}

function Move-MigrationTree([string]$Folder, [string]$Expected, [string]$Backup) {
    $full = Assert-MigrationTree $Folder
    $backupFull = Get-TrimmedFullPath $Backup
    $sameParent = ([System.IO.Path]::GetDirectoryName($full)).Equals(
        [System.IO.Path]::GetDirectoryName($backupFull), $script:IgnoreCase)
    if (-not (Test-SamePath $full $Expected) -or -not $sameParent -or
        -not $backupFull.Equals($full + $script:BackupSuffix, $script:IgnoreCase)) {
        throw 'The old Manager path is not the expected installation.'
    }
    if (Test-Path -LiteralPath $backupFull) {
        throw 'A recovery backup already exists. Keep it and contact support.'
    }
    Move-Item -LiteralPath $full -Destination $backupFull
}

function Save-MigrationTransaction([string]$Path, $State) {
    $text = $State | ConvertTo-Json -Depth 8
    $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($text)
    $temp = $Path + '.tmp'
    $stream = [System.IO.File]::Open($temp, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write,
        [System.IO.FileShare]::None)
    try {
        $stream.Write($bytes, 0, $bytes.Length)
        $stream.Flush($true)
    } finally {
        $stream.Dispose()
    }
    if (Test-Path -LiteralPath $Path) {
        [System.IO.File]::Replace($temp, $Path, $Path + '.previous')
    } else {
        [System.IO.File]::Move($temp, $Path)
    }
}

function Read-MigrationTransaction([string]$Path) {
    try {
        $record = [System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
    } catch {
        throw 'The migration recovery record could not be read. All files have been kept.'
    }
    $phase = [string](Get-RecordValue $record 'phase')
    if ((Get-RecordValue $record 'version') -ne 1 -or @('prepared', 'rolled-back') -cnotcontains $phase -or
        [string]::IsNullOrEmpty([string](Get-RecordValue $record 'original'))) {
        throw 'The migration recovery record is invalid. All files have been kept.'
    }
    return $record
}

function Get-ShortcutPaths {
    return @(
        (Join-Path ([Environment]::GetFolderPath('Programs')) $script:ShortcutName),
        (Join-Path ([Environment]::GetFolderPath('Desktop')) $script:ShortcutName)
    )
}

function Get-ShortcutTarget([string]$Path) {
    $shell = New-Object -ComObject WScript.Shell
    return [string]$shell.CreateShortcut($Path).TargetPath
}

# A start-up value that starts the program: its path, the path in double quotes, or the quoted
# path followed by a blank and arguments.
function Test-StartupValue([string]$Value, [string]$Program) {
    if ($Value.Equals($Program, $script:IgnoreCase)) { return $true }
    $quoted = '"' + $Program + '"'
    if ($Value.Equals($quoted, $script:IgnoreCase)) { return $true }
    return $Value.StartsWith($quoted + ' ', $script:IgnoreCase)
}

# The values of a registry key as {name, kind, value}; binary data as Base64.
function Get-RegistryValues([string]$KeyPath) {
    $key = Get-Item -LiteralPath $KeyPath
    $values = @()
    foreach ($name in $key.GetValueNames()) {
        $kind = $key.GetValueKind($name).ToString()
        $raw = $key.GetValue($name, $null, 'DoNotExpandEnvironmentNames')
        if ($kind -eq 'Binary') { $raw = [Convert]::ToBase64String([byte[]]$raw) }
        $values += [pscustomobject]@{ name = $name; kind = $kind; value = $raw }
    }
    return , $values
}

function ConvertFrom-RecordedValue($Entry) {
    switch ([string](Get-RecordValue $Entry 'kind')) {
        'Binary' { return , [Convert]::FromBase64String([string](Get-RecordValue $Entry 'value')) }
        'MultiString' { return , [string[]]@(Get-RecordValue $Entry 'value') }
        'DWord' { return [int](Get-RecordValue $Entry 'value') }
        'QWord' { return [long](Get-RecordValue $Entry 'value') }
        default { return [string](Get-RecordValue $Entry 'value') }
    }
}

function Restore-MigrationTransaction($Record, [string]$Folder, [string]$TransactionPath) {
    $backup = $Folder + $script:BackupSuffix
    if ((Get-RecordValue $Record 'version') -ne 1 -or [string](Get-RecordValue $Record 'original') -cne $Folder -or
        -not $backup.Equals((Get-TrimmedFullPath $Folder) + $script:BackupSuffix, $script:IgnoreCase)) {
        throw 'The migration recovery record does not match this installation.'
    }
    $program = Join-Path $Folder $script:ProgramName
    $links = @(Get-RecordValue $Record 'links' | Where-Object { $null -ne $_ })
    $startup = @(Get-RecordValue $Record 'startup' | Where-Object { $null -ne $_ })
    $registration = @(Get-RecordValue $Record 'registration' | Where-Object { $null -ne $_ })
    $allowed = Get-ShortcutPaths
    foreach ($link in $links) {
        if ($allowed -notcontains [string](Get-RecordValue $link 'path')) {
            throw 'The recovery record contains an unexpected shortcut.'
        }
    }
    foreach ($value in $startup) {
        if (-not (Test-StartupValue ([string](Get-RecordValue $value 'value')) $program)) {
            throw 'The recovery record contains an unexpected startup program.'
        }
    }

    $folderExists = Test-Path -LiteralPath $Folder
    $backupExists = Test-Path -LiteralPath $backup
    if ($folderExists -and $backupExists) {
        throw 'Both Manager folders exist. Recovery has kept both for review.'
    }
    $source = if ($backupExists) { $backup } else { $Folder }
    $source = Assert-MigrationTree $source
    Assert-LegacyManagerSignature (Join-Path $source $script:ProgramName)
    if ($backupExists) { Move-Item -LiteralPath $backup -Destination $Folder }

    if ($registration.Count -gt 0) {
        if (-not (Test-Path -LiteralPath $script:UninstallKey)) {
            New-Item -Path $script:UninstallKey -Force | Out-Null
        }
        foreach ($entry in $registration) {
            New-ItemProperty -LiteralPath $script:UninstallKey -Name ([string](Get-RecordValue $entry 'name')) `
                -PropertyType ([string](Get-RecordValue $entry 'kind')) -Value (ConvertFrom-RecordedValue $entry) `
                -Force | Out-Null
        }
    }
    foreach ($link in $links) {
        [System.IO.File]::WriteAllBytes([string](Get-RecordValue $link 'path'),
            [Convert]::FromBase64String([string](Get-RecordValue $link 'bytes')))
    }
    foreach ($value in $startup) {
        New-ItemProperty -LiteralPath $script:RunKey -Name ([string](Get-RecordValue $value 'name')) `
            -PropertyType ([string](Get-RecordValue $value 'kind')) -Value (ConvertFrom-RecordedValue $value) `
            -Force | Out-Null
    }
    $Record.phase = 'rolled-back'
    Save-MigrationTransaction $TransactionPath $Record
}

function Read-Registration {
    if (-not (Test-Path -LiteralPath $script:UninstallKey)) { return $null }
    $registration = Get-ItemProperty -LiteralPath $script:UninstallKey
    if ([string](Get-RecordValue $registration 'DisplayName') -cne $script:DisplayName -or
        [string](Get-RecordValue $registration 'Publisher') -cne $script:Publisher) {
        throw 'The old Manager registration could not be verified. Its files have been kept.'
    }
    return $registration
}

function Read-Receipt([string]$Path) {
    try {
        return [System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
    } catch {
        throw 'The previous migration needs support review.'
    }
}

function Invoke-LegacyMigration([bool]$Remove) {
    if ([string]::IsNullOrEmpty($env:LOCALAPPDATA)) {
        throw 'The old Manager installation location is invalid. Its files have been kept.'
    }
    $default = Resolve-LegacyManagerRoot (Join-Path $env:LOCALAPPDATA $script:AppName)
    $transactionPath = $default + '.migration-transaction.json'
    $registration = Read-Registration

    $folder = $default
    if ($null -ne $registration) {
        $location = [string](Get-RecordValue $registration 'InstallLocation')
        if (-not [string]::IsNullOrEmpty($location)) { $folder = Resolve-LegacyManagerRoot $location }
    }

    $record = $null
    if (Test-Path -LiteralPath $transactionPath) {
        $record = Read-MigrationTransaction $transactionPath
        $original = [string](Get-RecordValue $record 'original')
        $resolved = Resolve-LegacyManagerRoot $original
        if ($resolved -cne $original -or ($null -ne $registration -and -not (Test-SamePath $resolved $folder))) {
            throw 'The old Manager location changed during recovery. All files have been kept.'
        }
        $folder = $resolved
    }

    $backup = $folder + $script:BackupSuffix
    if (-not (Test-SamePath $folder $default) -and
        ((Test-Path -LiteralPath $default) -or (Test-Path -LiteralPath ($default + $script:BackupSuffix)))) {
        throw 'More than one old Manager installation or recovery folder was found. All files have been kept for support review.'
    }

    $folderExists = Test-Path -LiteralPath $folder
    $backupExists = Test-Path -LiteralPath $backup
    if (-not $folderExists -and -not $backupExists -and $null -eq $record) {
        if (-not (Test-Path -LiteralPath ([System.IO.Path]::GetPathRoot($folder)))) {
            throw 'Reconnect the drive containing the old Manager, then retry your move.'
        }
        return
    }

    $receiptPath = Join-Path $backup $script:ReceiptName
    if (-not $folderExists -and $null -eq $registration -and (Test-Path -LiteralPath $receiptPath)) {
        $receipt = Read-Receipt $receiptPath
        if ((Get-RecordValue $receipt 'complete') -eq $true -and
            [string](Get-RecordValue $receipt 'original') -ceq $folder) {
            return
        }
        throw 'The previous migration needs support review.'
    }

    if ($null -ne $record -and [string](Get-RecordValue $record 'phase') -ceq 'prepared') {
        Restore-MigrationTransaction $record $folder $transactionPath
        throw 'An interrupted cleanup was recovered. The old Manager, registration and shortcuts are restored. You can retry Finish migration.'
    }

    if (-not $folderExists) {
        throw 'The previous migration needs support review.'
    }
    $folder = Assert-MigrationTree $folder
    $program = Join-Path $folder $script:ProgramName
    if ($null -eq $registration) {
        throw 'The old Manager registration could not be verified. Its files have been kept.'
    }
    $location = [string](Get-RecordValue $registration 'InstallLocation')
    if (-not [string]::IsNullOrEmpty($location) -and -not (Test-SamePath (Resolve-LegacyManagerRoot $location) $folder)) {
        throw 'The old Manager registration does not match its installation. It has been kept.'
    }
    Assert-LegacyManagerSignature $program
    $running = @(Get-Process -Name $script:AppName -ErrorAction SilentlyContinue)
    if ($running.Count -gt 0) {
        throw 'Exit the old Manager, including its tray icon, and try again.'
    }

    $shortcuts = @(Get-ShortcutPaths | Where-Object { Test-Path -LiteralPath $_ })
    foreach ($shortcut in $shortcuts) {
        if (-not (Test-SamePath (Get-ShortcutTarget $shortcut) $program)) {
            throw 'An old shortcut points elsewhere. It has been kept.'
        }
    }

    if (-not $Remove) { return }

    $startup = @()
    if (Test-Path -LiteralPath $script:RunKey) {
        $startup = @(Get-RegistryValues $script:RunKey | Where-Object { Test-StartupValue ([string]$_.value) $program })
    }
    $undo = [pscustomobject]@{
        version      = 1
        original     = $folder
        phase        = 'prepared'
        registration = @(Get-RegistryValues $script:UninstallKey)
        links        = @($shortcuts | ForEach-Object {
                [pscustomobject]@{ path = $_; bytes = [Convert]::ToBase64String([System.IO.File]::ReadAllBytes($_)) }
            })
        startup      = $startup
    }
    # Written before anything changes, so that a crash from here on is undone by the next run.
    Save-MigrationTransaction $transactionPath $undo

    # The folder that passed the checks above (the registration's install location when it names
    # one), not the default folder: the undo record is saved by now, so a refusal here would come
    # back on every run.
    Move-MigrationTree $folder $folder $backup

    try {
        $copy = Get-ItemProperty -LiteralPath $script:UninstallKey |
            Select-Object -Property * -ExcludeProperty PSPath, PSParentPath, PSChildName, PSDrive, PSProvider
        [System.IO.File]::WriteAllText((Join-Path $backup $script:RegistrationCopyName),
            ($copy | ConvertTo-Json -Depth 8), (New-Object System.Text.UTF8Encoding($false)))
        foreach ($shortcut in $shortcuts) { Remove-Item -LiteralPath $shortcut -Force }
        foreach ($value in $startup) { Remove-ItemProperty -LiteralPath $script:RunKey -Name $value.name }
        Remove-Item -LiteralPath $script:UninstallKey -Recurse -Force
        $receipt = [pscustomobject]@{ complete = $true; original = $folder }
        [System.IO.File]::WriteAllText((Join-Path $backup $script:ReceiptName), ($receipt | ConvertTo-Json),
            (New-Object System.Text.UTF8Encoding($false)))
    } catch {
        $failure = $_.Exception.Message
        Restore-MigrationTransaction (Read-MigrationTransaction $transactionPath) $folder $transactionPath
        throw $failure
    }
}

if ($null -ne (Get-Variable -Name MigrationFunctionsOnly -ValueOnly -ErrorAction SilentlyContinue)) { return }
Invoke-LegacyMigration ($RemoveLegacy -eq $true)
