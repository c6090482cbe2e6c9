// The notes vault: the note rule, the changes that save as they go, and the encrypted file in the
// private configuration directory, including a write cut short by the file-size limit.
#include "storage/notes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/audit_log.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/file_io.h"
#include "hollistern/paths.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/files.h"

namespace hollistern::enclave::storage {
namespace {

using enclave::testing::sample_answers;

// The pieces are joined without a separator, so repeat("x\n", 11) + "x" is exactly 12 lines, the
// last without a line feed.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Where the vault belongs: the configuration directory "hollistern", beside the audit log.
std::filesystem::path vault_path() {
  return std::filesystem::path(paths::env("XDG_CONFIG_HOME").value()) / "hollistern" / "vault.enc";
}

class NotesVault : public ::testing::Test {
 protected:
  // The vault file outlives a test, so it is removed first; a missing file is no failure here.
  void SetUp() override { ASSERT_TRUE(file_io::remove_if_present(vault_path())); }

  // The vault is encrypted under the set-up answers, so holding them in memory is enough to save
  // and load, with no unlock. ASSERT_TRUE needs a void function, and its failure leaves only this
  // helper, not the calling test.
  static void configure(EnclaveStorage& target) { ASSERT_TRUE(hold_passphrase_data(target, sample_answers())); }

  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

TEST(NoteRule, LimitsLinesAndCodePointsPerLine) {
  const std::string e_acute = "\u00E9";  // two bytes in UTF-8
  const std::string grinning = "\U0001F600";  // four bytes
  struct Case {
    const char* label;
    std::string note;
    const char* error;  // nullptr: accepted
  };
  // A final line feed ends the last line and does not open another: 12 times "x\n" passes, while
  // one more "\n" makes an empty 13th line. Length is counted in code points, so 64 four-byte
  // characters, 256 bytes, still fit. A CR is left out of the count only before a line feed; after
  // 64 characters a lone one is the 65th.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"12 lines", repeat("x\n", 11) + "x", nullptr},
      {"12 lines and a final line feed", repeat("x\n", 12), nullptr},
      {"13 lines", repeat("x\n", 12) + "x", "Note cannot exceed 12 lines"},
      {"12 lines and an empty 13th", repeat("x\n", 12) + "\n", "Note cannot exceed 12 lines"},
      {"64 two-byte characters", repeat(e_acute, 64), nullptr},
      {"64 four-byte characters before CR LF", repeat(grinning, 64) + "\r\n", nullptr},
      {"65 characters on line 3", "a\nb\n" + repeat(e_acute, 65), "Line 3 exceeds 64 characters"},
      {"a lone CR counts as a character", repeat("x", 64) + "\r", "Line 1 exceeds 64 characters"},
      {"the line count is checked first", repeat("x", 65) + repeat("\nx", 12), "Note cannot exceed 12 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto checked = validate_note(c.note);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(NoteRule, PutNoteStoresRemovesOrRefusesWithoutChange) {
  NotesMap notes{{"a.com#amy", "old"}};
  ASSERT_TRUE(put_note(notes, "a.com#bob", "new"));
  EXPECT_FALSE(put_note(notes, "a.com#amy", repeat("x", 65)));
  // The empty note satisfies the rule and means removal, so amy's key disappears instead of
  // holding an empty text, and bob's is the only one left.
  ASSERT_TRUE(put_note(notes, "a.com#amy", ""));
  EXPECT_EQ(notes, (NotesMap{{"a.com#bob", "new"}}));
  EXPECT_EQ(collect_map_keys(notes), std::vector<std::string>{"a.com#bob"});
}

TEST_F(NotesVault, SavedVaultIsAnEncryptedPrivateFileThatLoadsIntoAFreshStorage) {
  configure(storage);
  ASSERT_TRUE(set_note_and_save(storage, "a.com", "Amy", "door code\n\u00E9t\u00E9 1234"));
  ASSERT_TRUE(set_note_and_save(storage, "a.com", "bob", "to be replaced"));
  ASSERT_TRUE(set_note_and_save(storage, "a.com", "bob", "kept"));
  ASSERT_TRUE(set_note_and_save(storage, "b.com", "amy", "gone soon"));
  ASSERT_TRUE(delete_note(storage, "b.com", "amy"));
  // Thirteen lines break the rule, so "kept" must still be bob's note in the file loaded below.
  EXPECT_FALSE(set_note_and_save(storage, "a.com", "bob", repeat("x\n", 13)));

  struct stat info {};
  ASSERT_EQ(::stat(vault_path().c_str(), &info), 0);
  // The wider mask also takes in the set-user-ID, set-group-ID and sticky bits, so the mode must
  // be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(vault_path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(vault_path().parent_path(), audit_log_path().parent_path());
  EXPECT_FALSE(std::filesystem::exists(data_dir().value() / kVaultFile)) << "nothing in the data directory";
  auto bytes = file_io::read_if_present(vault_path());
  ASSERT_TRUE(bytes && *bytes && !(*bytes)->empty());
  EXPECT_EQ((*bytes)->front(), 0x01);  // a version-1 blob, not JSON
  // "door" opens Amy's note, so finding it in the file would mean that the text was stored
  // unencrypted.
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()).find("door"), std::string::npos);

  // This storage has the same answers but no notes in memory, so whatever it shows after the load
  // came from the file.
  EnclaveStorage fresh(clock);
  configure(fresh);
  ASSERT_TRUE(load_notes_vault(fresh));
  EXPECT_EQ(*fresh.notes.lock(), (NotesMap{{"a.com#Amy", "door code\n\u00E9t\u00E9 1234"}, {"a.com#bob", "kept"}}));
  EXPECT_EQ(get_note(fresh, "a.com", "Amy"), "door code\n\u00E9t\u00E9 1234");
  EXPECT_EQ(get_note(fresh, "a.com", "amy"), std::nullopt);  // the username is used as given
}

TEST_F(NotesVault, DeleteSiteNotesRemovesOnlyThatSitesNotes) {
  configure(storage);
  *storage.notes.lock() = {{"a.com#amy", "1"}, {"a.com#bob", "2"}, {"a.com.evil#amy", "3"}, {"b.com#amy", "4"}};
  // Site and username are joined by "#", so a match on "a.com" alone would also take
  // "a.com.evil#amy". No save follows this call: the fresh storage below sees the result only
  // because the deletion saves by itself.
  ASSERT_TRUE(delete_site_notes(storage, "a.com"));

  EnclaveStorage fresh(clock);
  configure(fresh);
  ASSERT_TRUE(load_notes_vault(fresh));
  EXPECT_EQ(*fresh.notes.lock(), (NotesMap{{"a.com.evil#amy", "3"}, {"b.com#amy", "4"}}));
}

TEST_F(NotesVault, WithoutSetUpDataNothingIsSavedAndMemoryStaysAsItWas) {
  *storage.notes.lock() = {{"a.com#amy", "held"}};
  struct Case {
    const char* label;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    Status (*change)(EnclaveStorage&);
  };
  const Case cases[] = {
      {"save", [](EnclaveStorage& s) { return save_notes_or_fail(s); }},
      {"set", [](EnclaveStorage& s) { return set_note_and_save(s, "a.com", "bob", "new"); }},
      {"delete", [](EnclaveStorage& s) { return delete_note(s, "a.com", "amy"); }},
      {"delete site", [](EnclaveStorage& s) { return delete_site_notes(s, "a.com"); }},
  };
  // The cases share one storage, so a change that stayed in memory after its failed save would
  // show in the comparison of that same round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = c.change(storage);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Cannot save vault: no passphrase configured");
    EXPECT_FALSE(std::filesystem::exists(vault_path()));
    EXPECT_EQ(*storage.notes.lock(), (NotesMap{{"a.com#amy", "held"}}));
  }
}

TEST_F(NotesVault, LoadGivesAnEmptyVaultWithoutAFileAndKeepsMemoryOnAnUnreadableOne) {
  configure(storage);
  *storage.notes.lock() = {{"a.com#amy", "held"}};
  // Without a file the load succeeds and replaces the held note with an empty map.
  ASSERT_TRUE(load_notes_vault(storage));
  EXPECT_TRUE(storage.notes.lock()->empty());

  // A vault written under other set-up answers does not open under ours.
  PassphraseData other = sample_answers();
  // One different answer is enough to give another key. The writer saves to the same path, so the
  // file is now one that our answers cannot open.
  other.isbn = "978-0-00-000000-2";
  EnclaveStorage writer(clock);
  ASSERT_TRUE(hold_passphrase_data(writer, other));
  ASSERT_TRUE(set_note_and_save(writer, "a.com", "amy", "theirs"));

  *storage.notes.lock() = {{"a.com#amy", "held"}};
  auto loaded = load_notes_vault(storage);
  ASSERT_FALSE(loaded);
  // Only the start of the message is fixed here; the cause after the colon is left open.
  EXPECT_TRUE(loaded.error().message().starts_with("Failed to decrypt vault: ")) << loaded.error().message();
  EXPECT_EQ(*storage.notes.lock(), (NotesMap{{"a.com#amy", "held"}}));

  EnclaveStorage unconfigured(clock);
  loaded = load_notes_vault(unconfigured);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "No passphrase data configured");
}

// Exit codes of the child below.
constexpr int kChildSawTheWriteFail = 0;
// The child is meant to fail its save, so a save that succeeds is an error of the test and needs a
// code other than zero.
constexpr int kChildSaveSucceeded = 1;
constexpr int kChildMemoryChanged = 2;
constexpr int kChildSetupFailed = 3;
constexpr int kChildFailedOtherwise = 4;

TEST_F(NotesVault, AWriteStoppedBeforeTheRenameLeavesTheOldVaultReadable) {
  configure(storage);
  ASSERT_TRUE(set_note_and_save(storage, "a.com", "amy", "old note"));
  const auto old_size = std::filesystem::file_size(vault_path());
  // Twelve lines of 64 characters, each with its line feed, give 780 bytes: as long as the rule
  // allows for one-byte characters.
  const std::string big_note = repeat(repeat("y", 64) + "\n", 12);
  // This guards the set-up: the new vault must be larger than the old one, or the limit would
  // never stop the write.
  ASSERT_GT(big_note.size(), 2 * old_size);

  // The size limit cannot be confined to one call, so a child process takes it and the parent
  // keeps its own limits. The child also works on a copy of the storage, so the check of the notes
  // in memory has to happen there.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only this process may write files no larger than the old vault, so the new one cannot be
    // written whole; the write then fails with EFBIG instead of killing the process.
    const rlimit limit{old_size, old_size};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(kChildSetupFailed);
    auto saved = set_note_and_save(storage, "a.com", "amy", big_note);
    // _exit ends the child at once, without running exit handlers or flushing buffers copied from
    // the parent; returning instead would let the child go on with the test run.
    if (saved) ::_exit(kChildSaveSucceeded);
    if (!saved.error().message().starts_with("Failed to write ")) ::_exit(kChildFailedOtherwise);
    if (get_note(storage, "a.com", "amy") != "old note") ::_exit(kChildMemoryChanged);
    ::_exit(kChildSawTheWriteFail);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only when the child ended by itself, so a death by signal must be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kChildSawTheWriteFail);

  // The parent's storage still holds the old note in memory, so only a fresh load shows what the
  // file contains.
  EnclaveStorage fresh(clock);
  configure(fresh);
  ASSERT_TRUE(load_notes_vault(fresh));
  EXPECT_EQ(*fresh.notes.lock(), (NotesMap{{"a.com#amy", "old note"}}));
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(vault_path().parent_path())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kVaultFile});  // no temporary file left behind
}

}  // namespace
}  // namespace hollistern::enclave::storage
