// The retirement script as the program carries it, its runner's command text, the signature query,
// and this platform's answers to the move's Windows-only steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_home.h"
#include "migration/products.h"
#include "migration/retire.h"
#include "platform/linux/services.h"
#include "recording_system.h"

namespace manager::migration {
namespace {

TEST(RetirementScript, IsCarriedByteForByteAndRunWithItsSwitchFirst) {
  const std::string file = testing::slurp(RETIRE_SCRIPT_FILE);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(kRetirementScript, file);

  testing::RecordingMigration system;
  ASSERT_TRUE(run_legacy_script(system, false).ok());
  ASSERT_TRUE(run_legacy_script(system, true).ok());
  ASSERT_EQ(system.commands().size(), 2u);
  EXPECT_EQ(system.commands()[0], "$RemoveLegacy=$false;\n" + file);
  EXPECT_EQ(system.commands()[1], "$RemoveLegacy=$true;\n" + file);

  // The script's last line retires only when the switch is exactly true.
  const std::string last = file.substr(file.rfind('\n', file.size() - 2) + 1);
  EXPECT_EQ(last, "Invoke-LegacyMigration ($RemoveLegacy -eq $true)\n");

  // What the script throws becomes the step's text.
  system.powershell = [](const std::string&) {
    return Status(
        fail("Exit the old Manager, including its tray icon, "
             "and try again."));
  };
  EXPECT_EQ(run_legacy_script(system, true).error(), "Exit the old Manager, including its tray icon, and try again.");
}

TEST(RetirementScript, CarriesEveryRefusalTheUserMaySee) {
  // The script's messages are what a user reads when a move stops; each must be there as written.
  const char* messages[] = {
      "The old Manager signature could not be verified (Windows status: $($sig.Status)). The old Manager has been "
      "kept.",
      "The old Manager has a valid signature from an unrecognized publisher. The old Manager has been kept. Contact "
      "support before retrying.",
      "The old Manager directory is not a folder.",
      "Linked folders cannot be migrated automatically.",
      "The old Manager contains a linked file or folder.",
      "The old Manager path is not the expected installation.",
      "A recovery backup already exists. Keep it and contact support.",
      "The migration recovery record does not match this installation.",
      "The recovery record contains an unexpected shortcut.",
      "The recovery record contains an unexpected startup program.",
      "Both Manager folders exist. Recovery has kept both for review.",
      "The old Manager installation location is invalid. Its files have been kept.",
      "The old Manager needs a dedicated TarnelManager folder. Its files have been kept.",
      "The old Manager location includes a user or system folder. Its files have been kept.",
      "The old Manager registration could not be verified. Its files have been kept.",
      "The migration recovery record could not be read. All files have been kept.",
      "The migration recovery record is invalid. All files have been kept.",
      "The old Manager location changed during recovery. All files have been kept.",
      "More than one old Manager installation or recovery folder was found. All files have been kept for support "
      "review.",
      "Reconnect the drive containing the old Manager, then retry your move.",
      "The previous migration needs support review.",
      "An interrupted cleanup was recovered. The old Manager, registration and shortcuts are restored. You can retry "
      "Finish migration.",
      "The old Manager registration does not match its installation. It has been kept.",
      "Exit the old Manager, including its tray icon, and try again.",
      "An old shortcut points elsewhere. It has been kept.",
  };
  for (const char* message : messages) {
    EXPECT_NE(kRetirementScript.find(message), std::string_view::npos) << message;
  }
}

TEST(RetirementScript, MovesTheFolderThatPassedItsChecks) {
  // PowerShell does not run here, so the script's one move is read from its text: it moves the
  // program folder that the checks ran on (the registration's install location when it names one)
  // and expects that same folder, never the default one in its place.
  const std::string_view script = kRetirementScript;
  std::vector<std::string> moves;
  for (std::size_t at = script.find("Move-MigrationTree "); at != std::string_view::npos;
       at = script.find("Move-MigrationTree ", at + 1)) {
    const std::size_t line_start = script.rfind('\n', at) + 1;
    const std::string_view line = script.substr(line_start, script.find('\n', at) - line_start);
    if (line.find("function ") == std::string_view::npos) moves.emplace_back(line.substr(line.find_first_not_of(' ')));
  }
  EXPECT_EQ(moves, std::vector<std::string>{"Move-MigrationTree $folder $folder $backup"});
  // The folder named there is the one the tree, registration and signature checks were given.
  EXPECT_NE(script.find("$folder = Assert-MigrationTree $folder\n"), std::string_view::npos);
  EXPECT_NE(script.find("$program = Join-Path $folder $script:ProgramName\n"), std::string_view::npos);
  EXPECT_NE(script.find("$backup = $folder + $script:BackupSuffix\n"), std::string_view::npos);
}

TEST(SignatureQuery, QuotesThePathSoItCannotEndTheLiteral) {
  testing::RecordingMigration system;
  ASSERT_TRUE(verify_signature(system, "C:\\Users\\o'Neil\\x'; Remove-Item C:\\ -Recurse; '.exe").ok());
  ASSERT_EQ(system.commands().size(), 1u);
  const std::string command = system.commands()[0];
  EXPECT_TRUE(command.starts_with(
      "$sig = Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\o''Neil\\x''; Remove-Item C:\\ -Recurse; ''.exe'; "))
      << command;
  EXPECT_NE(command.find("CN=(\"DarodeVev\"|DarodeVev)(\\s*,|$)"), std::string::npos) << command;
  EXPECT_TRUE(command.ends_with(
      "{ throw 'The installed program signature could not be verified. The old Manager has been kept.' }"))
      << command;
}

TEST(SignatureQuery, DoublesEveryCharacterThatEndsAPowerShellLiteral) {
  // PowerShell ends a single-quoted string at the ASCII quote and at four typographic ones.
  const std::pair<const char*, std::string> quotes[] = {
      {"U+0027", "'"},
      {"U+2018", "\xe2\x80\x98"},
      {"U+2019", "\xe2\x80\x99"},
      {"U+201A", "\xe2\x80\x9a"},
      {"U+201B", "\xe2\x80\x9b"},
  };
  for (const auto& [name, quote] : quotes) {
    SCOPED_TRACE(name);
    testing::RecordingMigration system;
    ASSERT_TRUE(verify_signature(system, "C:\\Apps\\x" + quote + "; Start-Process calc; #\\M.exe").ok());
    ASSERT_EQ(system.commands().size(), 1u);
    EXPECT_TRUE(system.commands()[0].starts_with("$sig = Get-AuthenticodeSignature -LiteralPath 'C:\\Apps\\x" + quote +
                                                 quote + "; Start-Process calc; #\\M.exe'; "))
        << system.commands()[0];
  }
  // A double quotation mark ends nothing inside single quotes and stays single.
  testing::RecordingMigration system;
  ASSERT_TRUE(verify_signature(system, "C:\\\xe2\x80\x9c" "A\xe2\x80\x9d\\M.exe").ok());
  EXPECT_TRUE(system.commands()[0].starts_with(
      "$sig = Get-AuthenticodeSignature -LiteralPath 'C:\\\xe2\x80\x9c" "A\xe2\x80\x9d\\M.exe'; "))
      << system.commands()[0];
}

TEST(ThisPlatform, AnswersTheWindowsStepsWithItsFixedRefusals) {
  const auto system = platform::make_migration_platform();
  EXPECT_EQ(system->run_powershell(legacy_script_command(true)).error(), "Migration is Windows only");
  EXPECT_EQ(verify_signature(*system, "C:\\x.exe").error(), "Migration is Windows only");
  EXPECT_TRUE(system->installed_apps().empty());
  EXPECT_EQ(system->prove_app("TarnelWxXP").error(), "The product installation is missing");
  auto own = system->own_program();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace manager::migration
