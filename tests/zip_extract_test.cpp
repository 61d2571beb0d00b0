/*
 * Exercises extractZipOverwriteProgress and extractZipOverwrite against archives built on the fly
 * with libzip. Some archives have header bytes patched afterwards to reach cases libzip will not
 * write. Each test extracts into "game", which lies beside "package.zip" in a temporary directory.
 * The extract helper records every progress value so tests can check that the first report is 0,
 * the last two are 100 and the values never fall. Covered are unsafe and GBK-encoded names,
 * symbolic links, permission bits, damaged data, which error is reported, duplicate names, links
 * on disk and free-space checks.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "app/updates/download.h"
#include "app/updates/zip_extract.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One entry of a fixture archive, with the parts of its header a test may set by hand.
struct Entry {
  std::string name;  // stored as these bytes; without the UTF-8 flag unless `utf8Name` (then valid UTF-8)
  std::string content;
  // Added with zip_dir_add, which ignores `content`.
  bool directory = false;
  std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes;  // host system and external attributes
  bool utf8Name = false;
  bool stored = false;  // no compression, so a test can corrupt the data in place
  zip_uint32_t deflateLevel = 0;  // 0: libzip's default
};

Entry unixEntry(std::string name, std::string content, unsigned mode) {
  // The Unix mode goes into the high 16 bits of the external attributes; 0100755 << 16 gives
  // 0x81ED0000.
  return {std::move(name), std::move(content), false, std::pair<zip_uint8_t, zip_uint32_t>{ZIP_OPSYS_UNIX, mode << 16}};
}

Entry dosEntry(std::string name, std::string content, zip_uint32_t attributes) {
  // DOS attributes are stored as given: 0x01 is read-only and 0x20 is archive, the bits the
  // permission tests rely on.
  return {std::move(name), std::move(content), false, std::pair<zip_uint8_t, zip_uint32_t>{ZIP_OPSYS_DOS, attributes}};
}

void check(bool ok, zip_t* archive, const char* what) {
  // zip_strerror gives the archive's last libzip error, so the exception names both the step and
  // its cause.
  if (!ok) throw std::runtime_error(std::string(what) + ": " + zip_strerror(archive));
}

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

uint16_t le16(const std::string& b, size_t at) {
  // Zip header fields are little-endian; each byte is made unsigned first so that a high byte
  // cannot sign-extend into the result.
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }

// Where entry `index`'s central directory header starts in an archive's bytes.
size_t centralHeaderAt(const std::string& bytes, size_t index) {
  // Without a comment the end-of-central-directory record is the last 22 bytes, and its offset 16
  // holds where the central directory starts.
  const size_t end = bytes.size() - 22;  // fixtures carry no archive comment
  size_t central = le32(bytes, end + 16);
  // Each central header is 46 fixed bytes followed by a name, an extra field and a comment, whose
  // lengths sit at offsets 28, 30 and 32; adding them up steps from entry to entry.
  for (size_t i = 0; i < index; ++i) central += 46 + le16(bytes, central + 28) + le16(bytes, central + 30) + le16(bytes, central + 32);
  return central;
}

// Sets or clears general-purpose bit 11 (name is UTF-8) of entry `index` in its central and local headers.
void setUtf8Flag(const fs::path& path, size_t index, bool on) {
  std::string bytes = readBytes(path);
  const size_t central = centralHeaderAt(bytes, index);
  // Offset 42 of a central header holds the offset of the entry's local header.
  const size_t local = le32(bytes, central + 42);
  // Bit 11 of the flags word is bit 3 of its high byte; the flags start at offset 8 in a central
  // header and 6 in a local one, hence mask 0x08 at offsets 9 and 7.
  for (const size_t at : {central + 9, local + 7}) bytes[at] = static_cast<char>(on ? bytes[at] | 0x08 : bytes[at] & ~0x08);
  writeBytes(path, bytes);
}

fs::path buildArchive(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    // CP437 stores the name bytes without the UTF-8 flag; GUESS lets libzip set the flag for names
    // that are valid UTF-8.
    const zip_flags_t encoding = e.utf8Name ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_CP437;
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), encoding);
    } else {
      // The final 0 keeps libzip from freeing the buffer, and the data is read only at zip_close,
      // so the entries must outlive this whole call.
      zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, encoding);
    }
    check(index >= 0, archive, e.name.c_str());
    if (e.attributes) {
      check(zip_file_set_external_attributes(archive, index, 0, e.attributes->first, e.attributes->second) == 0, archive, "attributes");
    }
    if (e.stored) check(zip_set_file_compression(archive, index, ZIP_CM_STORE, 0) == 0, archive, "compression");
    if (e.deflateLevel) check(zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, e.deflateLevel) == 0, archive, "level");
  }
  // Data is read and compressed here, so a failure in any entry surfaces at this point.
  check(zip_close(archive) == 0, archive, "zip_close");
  return path;
}

// An archive with no entries: just the end-of-central-directory record (libzip writes no empty archive).
fs::path buildEmptyArchive(const fs::path& path) {
  // The record is its four-byte signature followed by 18 zero bytes: no entries, an empty central
  // directory at offset 0 and no comment.
  writeBytes(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  return path;
}

struct Extraction {
  Result<> result;
  std::vector<double> reports;
};

Extraction extract(const fs::path& archive, const fs::path& destination) {
  Extraction run;
  // The callback captures `run` by reference, so reports are appended in the order they are made.
  run.result = extractZipOverwriteProgress(archive, destination, [&](double percent) { run.reports.push_back(percent); });
  return run;
}

// Every path under `root`, relative, sorted.
std::vector<std::string> listTree(const fs::path& root) {
  std::vector<std::string> found;
  // Entries are listed relative to `root`, so nested ones read like "a/dup1.txt"; sorting removes
  // the iterator's unspecified order.
  for (const auto& item : fs::recursive_directory_iterator(root)) found.push_back(fs::relative(item.path(), root).string());
  std::sort(found.begin(), found.end());
  return found;
}

unsigned permissions(const fs::path& path) {
  struct stat info{};
  ::lstat(path.c_str(), &info);
  // lstat reads a link's own mode rather than its target's; the mask drops the file-type bits.
  return info.st_mode & 07777;
}

// The archive lies beside the destination; nothing may appear next to them.
class ZipExtractTest : public testing::Test {
 protected:
  fs::path archivePath() const { return work.path() / "package.zip"; }
  fs::path destination() const { return work.path() / "game"; }
  // Anything in the work directory other than the archive and the destination counts as outside,
  // such as a file that escaped through a bad name.
  std::vector<std::string> outsideDestination() const {
    std::vector<std::string> outside;
    for (const auto& item : fs::directory_iterator(work.path())) {
      if (item.path() != destination() && item.path() != archivePath()) outside.push_back(item.path().string());
    }
    return outside;
  }

  TempDir work;
};

struct NameCase {
  const char* label;
  std::string name;
  // Illegal fails the whole extraction and names the path; Skipped yields nothing while its
  // neighbours extract; Extracted lands at extractedAs under the destination.
  enum { Illegal, Skipped, Extracted } outcome;
  std::string extractedAs;  // for Extracted
};

class HostileNameTest : public ZipExtractTest, public testing::WithParamInterface<NameCase> {};

TEST_P(HostileNameTest, IsRefusedSkippedOrKeptInside) {
  const NameCase& c = GetParam();
  // Neighbours before and after the tested name show that a refusal comes before the first entry
  // is written, and that a skipped entry does not stop later ones.
  buildArchive(archivePath(), {{"first.txt", "1"}, {c.name, "payload"}, {"last.txt", "3"}});

  const auto run = extract(archivePath(), destination());

  EXPECT_TRUE(outsideDestination().empty());
  switch (c.outcome) {
    case NameCase::Illegal:
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message, "ZIP 包含非法路径: " + c.name);
      EXPECT_FALSE(fs::exists(destination())) << "refused before any entry is written";
      break;
    case NameCase::Skipped:
      ASSERT_TRUE(run.result) << run.result.error().message;
      EXPECT_EQ(readBytes(destination() / "first.txt"), "1");
      EXPECT_EQ(listTree(destination()), (std::vector<std::string>{"first.txt", "last.txt"}));
      break;
    case NameCase::Extracted:
      ASSERT_TRUE(run.result) << run.result.error().message;
      EXPECT_EQ(readBytes(destination() / "first.txt"), "1");
      EXPECT_EQ(readBytes(destination() / c.extractedAs), "payload");
      EXPECT_EQ(readBytes(destination() / "last.txt"), "3");
      break;
  }
}

// Rooted names lose their root, and a ".." directly under the root vanishes in cleaning, so
// "/x.txt" and "/../x.txt" both become "x.txt"; "..." is an ordinary name.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    testing::Values(NameCase{"ParentFirst", "../x.txt", NameCase::Illegal, ""},
                    NameCase{"ParentAfterClean", "a/../../x.txt", NameCase::Illegal, ""},
                    NameCase{"ParentWithBackslash", "a\\..\\..\\x.txt", NameCase::Illegal, ""},
                    NameCase{"OnlyParent", "..", NameCase::Illegal, ""},
                    NameCase{"DriveRooted", "C:/x.txt", NameCase::Illegal, ""},
                    NameCase{"DriveRelative", "C:x.txt", NameCase::Illegal, ""},
                    NameCase{"NetworkShare", "\\\\server\\share\\x.txt", NameCase::Illegal, ""},
                    NameCase{"NetworkShareSlashes", "//server/share/x.txt", NameCase::Illegal, ""},
                    NameCase{"DotSlash", "./", NameCase::Skipped, ""},
                    NameCase{"UpAgain", "a/..", NameCase::Skipped, ""},
                    NameCase{"Empty", "", NameCase::Skipped, ""},
                    NameCase{"RootedWithoutDrive", "/x.txt", NameCase::Extracted, "x.txt"},
                    NameCase{"RootedParent", "/../x.txt", NameCase::Extracted, "x.txt"},
                    NameCase{"Backslash", "a\\b.txt", NameCase::Extracted, "a/b.txt"},
                    NameCase{"Untidy", "a//./b\\\\c.txt", NameCase::Extracted, "a/b/c.txt"},
                    NameCase{"ThreeDots", "...", NameCase::Extracted, "..."}),
    [](const auto& instance) { return std::string(instance.param.label); });

TEST_F(ZipExtractTest, GbkNamesDecodeWithOrWithoutTheUtf8Flag) {
  const std::string gbkName = "\xd6\xd0\xce\xc4/\xb2\xe2\xca\xd4.txt";  // 中文/测试.txt
  const std::string gbkAsUtf8 = "\xc3\x80.txt";                           // 脌 in GBK, but valid UTF-8 (À)
  buildArchive(archivePath(), {{gbkName, "gbk"},
                               {gbkAsUtf8, "valid", false, std::nullopt, true},
                               {"\xb2\xe2\xca\xd4-flagged.txt", "flagged"}});
  // Entry 1 was stored with the flag because it is valid UTF-8; with the flag cleared, its bytes
  // must still be taken as UTF-8.
  setUtf8Flag(archivePath(), 1, false);  // written on a Chinese Windows system: no flag
  // With the flag set on bytes that are not valid UTF-8, the name must still decode as GBK.
  setUtf8Flag(archivePath(), 2, true);   // a tool that flags GBK bytes as UTF-8 all the same

  const auto run = extract(archivePath(), destination());
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(readBytes(destination() / "中文" / "测试.txt"), "gbk");
  EXPECT_EQ(readBytes(destination() / "À.txt"), "valid");
  EXPECT_EQ(readBytes(destination() / "测试-flagged.txt"), "flagged");

  // The same names written as UTF-8 land on the same files.
  TempDir other;
  // The second extraction overwrites the file the first one wrote, which shows that both encodings
  // map to the same path.
  const fs::path utf8Archive = buildArchive(other.path() / "utf8.zip", {{"中文/测试.txt", "utf8", false, std::nullopt, true}});
  ASSERT_TRUE(extractZipOverwrite(utf8Archive, destination()));
  EXPECT_EQ(readBytes(destination() / "中文" / "测试.txt"), "utf8");
}

TEST_F(ZipExtractTest, BadNamesAreReportedDecoded) {
  buildArchive(archivePath(), {{"..\\\xb2\xe2\xca\xd4.txt", "x"}});
  const auto run = extract(archivePath(), destination());
  ASSERT_FALSE(run.result);
  // The message carries the decoded name, and the backslash is kept as it appears in the archive.
  EXPECT_EQ(run.result.error().message, "ZIP 包含非法路径: ..\\测试.txt");
}

TEST(DecodeZipFileNameTest, ValidUtf8AsIsOtherwiseGbk) {
  struct Case {
    std::string stored;
    // When false, the stored bytes come back untouched even if they are not valid UTF-8.
    bool nonUtf8;
    std::string expected;
  };
  const Case cases[] = {
      {"\xe4\xb8\xad.txt", true, "中.txt"},      // valid UTF-8 wins over the flag
      {"\xd6\xd0.txt", true, "中.txt"},          // GBK
      {"\xd6\xd0.txt", false, "\xd6\xd0.txt"},   // not flagged: as stored
      {"\x81\x20.txt", true, "\xef\xbf\xbd .txt"},  // no GBK character: U+FFFD
      {"plain", true, "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeZipFileName(c.stored, c.nonUtf8), c.expected) << c.stored;
}

TEST_F(ZipExtractTest, SymbolicLinkEntryRefusesTheWholeArchive) {
  // Mode 0120777 carries the Unix symbolic-link file type, and the content would be the link's
  // target.
  buildArchive(archivePath(), {{"before.txt", "b"}, unixEntry("link", "/etc/passwd", 0120777), {"after.txt", "a"}});
  const auto run = extract(archivePath(), destination());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "ZIP 包含不支持的符号链接: link");
  // The link refuses the archive before anything is written, including the entry that precedes it.
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ZipExtractTest, PermissionBitsComeFromTheHostAttributes) {
  struct Case {
    Entry entry;
    unsigned mode;
  };
  // Unix modes keep their owner bits but lose group and other write bits, and a zero mode falls
  // back to 0644; the DOS read-only bit gives 0444, and attributes from other host systems are
  // ignored.
  const Case cases[] = {
      {unixEntry("tool.sh", "#!/bin/sh\n", 0100755), 0755},
      {unixEntry("secret.txt", "s", 0100600), 0600},
      {unixEntry("shared.txt", "s", 0100666), 0644},  // never writable by group or others
      {unixEntry("none.txt", "s", 0100000), 0644},
      {dosEntry("normal.txt", "n", 0x20), 0644},
      {dosEntry("readonly.txt", "r", 0x21), 0444},
      {{"amiga.txt", "a", false, std::pair<zip_uint8_t, zip_uint32_t>{ZIP_OPSYS_AMIGA, 0xffffffff}}, 0644},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  buildArchive(archivePath(), entries);

  ASSERT_TRUE(extractZipOverwrite(archivePath(), destination()));
  for (const Case& c : cases) EXPECT_EQ(permissions(destination() / c.entry.name), c.mode) << c.entry.name;
}

TEST_F(ZipExtractTest, ReadOnlyTargetsAreOverwritten) {
  buildArchive(archivePath(), {dosEntry("readonly.txt", "first", 0x01)});
  ASSERT_TRUE(extractZipOverwrite(archivePath(), destination()));
  EXPECT_EQ(permissions(destination() / "readonly.txt"), 0444u);

  // The second run has to replace a file it made read-only and a file the test made
  // owner-read-only; "existing.txt" carries no attributes, so it ends at 0644.
  buildArchive(archivePath(), {dosEntry("readonly.txt", "second", 0x01), {"existing.txt", "new"}});
  const fs::path existing = destination() / "existing.txt";
  // Old content longer than the new shows that the file is truncated rather than overwritten from
  // its start.
  writeBytes(existing, "old and longer");
  fs::permissions(existing, fs::perms::owner_read);
  ASSERT_TRUE(extractZipOverwrite(archivePath(), destination()));
  EXPECT_EQ(readBytes(destination() / "readonly.txt"), "second");
  EXPECT_EQ(permissions(destination() / "readonly.txt"), 0444u);
  EXPECT_EQ(readBytes(existing), "new");
  EXPECT_EQ(permissions(existing), 0644u);
}

// Flips one byte of a stored entry's data in place, so that its CRC check fails at the end.
void corruptStoredContent(const fs::path& archive, const std::string& content) {
  std::string bytes = readBytes(archive);
  const size_t at = bytes.find(content);
  if (at == std::string::npos) throw std::runtime_error("content not stored as is");
  // Flipping the low bit of the last byte keeps the length unchanged, so only the CRC check at the
  // entry's end can notice.
  bytes[at + content.size() - 1] ^= 0x01;
  writeBytes(archive, bytes);
}

std::string patterned(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The seed shifts the sequence, so entries built with different seeds hold different bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return bytes;
}

// Makes entry `index`'s deflated data start with a block of the reserved type, which no inflater takes.
void corruptDeflatedStream(const fs::path& archive, size_t index) {
  std::string bytes = readBytes(archive);
  const size_t local = le32(bytes, centralHeaderAt(bytes, index) + 42);
  // A local header is 30 fixed bytes plus the name and extra lengths found at offsets 26 and 28; a
  // first data byte of 0x07 sets the final-block bit and block type 3.
  bytes[local + 30 + le16(bytes, local + 26) + le16(bytes, local + 28)] = 0x07;  // final block, type 3
  writeBytes(archive, bytes);
}

std::string numberedLines(size_t size) {
  std::string text;
  for (size_t line = 0; text.size() < size; ++line) text += "line " + std::to_string(line * 7919 % 100003) + "\n";
  // Truncating to the exact size may cut the last line short.
  text.resize(size);
  return text;
}

// An entry small enough to be inflated in memory is checked before its file is touched, so the file it
// would replace stays as it was; a larger one is streamed and leaves its partial file behind.
TEST_F(ZipExtractTest, ADamagedEntryIsTheReadersErrorAndOnlyALargeOneTouchesItsFile) {
  constexpr size_t kLarge = 33 * 1024 * 1024;  // more than all workers together hold in memory
  const struct {
    const char* label;
    std::string content;
    bool stored;
    const char* message;
    bool replacedFileKept;
  } cases[] = {
      {"SmallStoredWrongCrc", patterned(100000, 3), true, "CRC error", true},
      {"SmallDeflatedInvalidBlock", numberedLines(100000), false, "Compressed data invalid", true},
      {"LargeStoredWrongCrc", patterned(kLarge, 4), true, "CRC error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(destination());
    fs::create_directories(destination());
    writeBytes(destination() / "bad.bin", "the file before");
    // "good.txt" comes before "bad.bin" and must be written either way; c.stored decides whether
    // bad.bin is compressed.
    buildArchive(archivePath(), {{"good.txt", "g"}, {"bad.bin", c.content, false, std::nullopt, false, c.stored}});
    if (c.stored) {
      corruptStoredContent(archivePath(), c.content);
    } else {
      // Index 1 is bad.bin, since good.txt is entry 0.
      corruptDeflatedStream(archivePath(), 1);
    }

    const auto run = extract(archivePath(), destination());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, c.message);
    EXPECT_EQ(readBytes(destination() / "good.txt"), "g");
    // The comparison must equal the flag, so the small cases keep "the file before" and the large
    // case must have changed it.
    EXPECT_EQ(readBytes(destination() / "bad.bin") == "the file before", c.replacedFileKept);
  }
}

TEST_F(ZipExtractTest, EntriesTooLargeToHoldAreStreamedWhole) {
  const std::string lines = numberedLines(1024 * 1024);
  std::string large;
  // Forty copies of a 1 MiB text, each prefixed by its block number, make an entry of a little
  // over 40 MiB.
  for (int block = 0; block < 40; ++block) large += std::to_string(block) + lines;
  const std::string small = numberedLines(5000);
  Entry largeEntry{"large.txt", large};
  largeEntry.deflateLevel = 1;  // quick to build; inflating is the same work at any level
  ASSERT_TRUE(extractZipOverwrite(buildArchive(archivePath(), {{"small.txt", small}, largeEntry}), destination()));
  EXPECT_EQ(readBytes(destination() / "small.txt"), small);
  // EXPECT_TRUE on == rather than EXPECT_EQ avoids printing two 40 MiB strings on a failure.
  EXPECT_TRUE(readBytes(destination() / "large.txt") == large);
}

TEST_F(ZipExtractTest, OfSeveralFailingEntriesTheFirstInArchiveOrderIsReported) {
  // The later entry fails at once; the earlier one only at the end of its data, long after.
  const std::string big = patterned(4 * 1024 * 1024, 1);
  // A directory already standing at "taken" makes the file entry "taken" fail as soon as it is
  // opened.
  fs::create_directories(destination() / "taken" / "inside");
  std::vector<Entry> entries{{"big.bin", big, false, std::nullopt, false, true}, {"taken", "a file now"}};
  for (int i = 0; i < 20; ++i) entries.push_back({"small" + std::to_string(i) + ".txt", "s"});
  buildArchive(archivePath(), entries);

  // Before corruption, only the later entry "taken" fails, so its error is the one reported.
  const auto laterOnly = extractZipOverwrite(archivePath(), destination());
  ASSERT_FALSE(laterOnly);
  EXPECT_NE(laterOnly.error().message.find("Is a directory"), std::string::npos) << laterOnly.error().message;

  // After corruption, big.bin also fails, but only at the end of its 4 MiB; repeated rounds show
  // the earlier entry's error wins whatever the timing.
  corruptStoredContent(archivePath(), big);
  for (int round = 0; round < 3; ++round) {
    const auto both = extractZipOverwrite(archivePath(), destination());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "CRC error") << "round " << round;
  }
}

TEST_F(ZipExtractTest, AFailureStopsTheOtherWorkers) {
  const std::string bad(1000, 'z');
  std::vector<Entry> entries{{"bad.bin", bad, false, std::nullopt, false, true}};
  constexpr int kLater = 600;
  // 600 entries of 32 KiB after the bad one leave the workers plenty to do after the failure.
  for (int i = 0; i < kLater; ++i) entries.push_back({"later/" + std::to_string(i) + ".bin", patterned(32 * 1024, i)});
  buildArchive(archivePath(), entries);
  corruptStoredContent(archivePath(), bad);

  const auto run = extract(archivePath(), destination());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "CRC error");
  // "later" may not exist at all if no worker reached it before stopping.
  const size_t started = fs::exists(destination() / "later") ? listTree(destination() / "later").size() : 0;
  EXPECT_LT(started, static_cast<size_t>(kLater)) << "the workers went on after the failure";
  // Progress must not fall even when extraction stops early.
  for (size_t i = 1; i < run.reports.size(); ++i) EXPECT_GE(run.reports[i], run.reports[i - 1]);
}

TEST_F(ZipExtractTest, ManyEntriesLandWholeWithTheirModes) {
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i);
    // Names spread over 7 directories with 3 subdirectories each; sizes of i * 397 % 70000 range
    // from 0, at i = 0, up to 69999.
    entries.push_back(unixEntry(name, patterned(static_cast<size_t>(i * 397 % 70000), i), i % 2 ? 0100755 : 0100640));
  }
  // A directory entry with a trailing slash and no files beneath it must still be created.
  entries.push_back({"d1/empty/", "", true});
  const auto run = extract(buildArchive(archivePath(), entries), destination());
  ASSERT_TRUE(run.result) << run.result.error().message;

  for (const Entry& e : entries) {
    if (e.directory) continue;
    EXPECT_EQ(readBytes(destination() / e.name), e.content) << e.name;
    // Modes 0755 and 0640 come back unchanged because neither has group or other write bits.
    EXPECT_EQ(permissions(destination() / e.name), (e.attributes->second >> 16) & 0777) << e.name;
  }
  EXPECT_TRUE(fs::is_directory(destination() / "d1" / "empty"));
  ASSERT_GE(run.reports.size(), 3u);
  EXPECT_EQ(run.reports.front(), 0);
  EXPECT_EQ(run.reports[run.reports.size() - 2], 100);
  EXPECT_EQ(run.reports.back(), 100);
  for (size_t i = 1; i < run.reports.size(); ++i) EXPECT_GE(run.reports[i], run.reports[i - 1]);
}

TEST_F(ZipExtractTest, AFileNamedTwiceEndsWithTheLaterEntry) {
  // The earlier entry is large, so that written side by side it would finish last.
  buildArchive(archivePath(), {{"a/dup1.txt", patterned(2 * 1024 * 1024, 7)}, {"a/dup2.txt", "second"}, {"b/x.txt", "x"}});
  std::string bytes = readBytes(archivePath());
  // Every occurrence of "a/dup2.txt", in both the local and the central header, gets byte 5 turned
  // from '2' into '1', giving two entries named "a/dup1.txt" that libzip would not write itself.
  for (size_t at = bytes.find("a/dup2.txt"); at != std::string::npos; at = bytes.find("a/dup2.txt", at)) bytes[at + 5] = '1';
  writeBytes(archivePath(), bytes);

  const auto run = extract(archivePath(), destination());
  ASSERT_TRUE(run.result) << run.result.error().message;
  const std::string kept = readBytes(destination() / "a" / "dup1.txt");
  // The later, small entry must win even though the earlier large one would finish writing last;
  // the message reports only the size, to keep a 2 MiB string out of the output.
  EXPECT_TRUE(kept == "second") << "holds " << kept.size() << " bytes";
  EXPECT_EQ(listTree(destination()), (std::vector<std::string>{"a", "a/dup1.txt", "b", "b/x.txt"}));
}

TEST_F(ZipExtractTest, NotAnArchiveReportsNothingAndWritesNothing) {
  writeBytes(archivePath(), "this is no zip archive at all");
  const auto run = extract(archivePath(), destination());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "Not a zip archive");
  // A file that is not an archive produces no progress at all.
  EXPECT_TRUE(run.reports.empty());
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ZipExtractTest, EmptyArchiveReportsTwoHundreds) {
  const auto run = extract(buildEmptyArchive(archivePath()), destination());
  ASSERT_TRUE(run.result) << run.result.error().message;
  // With no entries there is no 0 report, only the two closing 100s, and the destination is never
  // created.
  EXPECT_EQ(run.reports, (std::vector<double>{100, 100}));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ZipExtractTest, DirectoriesOnlyReportByEntries) {
  std::vector<Entry> entries;
  for (const char* name : {"d1", "d2", "d2/inner", "d3"}) entries.push_back({name, "", true});
  const auto run = extract(buildArchive(archivePath(), entries), destination());
  ASSERT_TRUE(run.result) << run.result.error().message;
  // With four directories and no bytes, progress counts entries, 25 each, and ends with a repeated
  // 100.
  EXPECT_EQ(run.reports, (std::vector<double>{0, 25, 50, 75, 100, 100}));
  EXPECT_TRUE(fs::is_directory(destination() / "d2" / "inner"));
  EXPECT_EQ(permissions(destination() / "d1"), 0755u);
}

TEST_F(ZipExtractTest, ByteProgressRisesInBoundedStepsAndEndsWithTwoHundreds) {
  const std::string big = patterned(6 * 1024 * 1024, 0);
  const auto run = extract(buildArchive(archivePath(), {{"small.txt", "s"}, {"big.bin", big}}), destination());
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(readBytes(destination() / "big.bin"), big);

  ASSERT_GE(run.reports.size(), 4u);
  EXPECT_EQ(run.reports.front(), 0);
  EXPECT_EQ(run.reports[run.reports.size() - 2], 100);
  EXPECT_EQ(run.reports.back(), 100);
  // 6 MiB in 32 KiB writes is 192 writes; the 0.1-point rule lets most of them through but never
  // more than one per write plus one per entry.
  EXPECT_LE(run.reports.size(), 192u + 2 + 2);
  for (size_t i = 1; i < run.reports.size(); ++i) EXPECT_GE(run.reports[i], run.reports[i - 1]);
}

TEST_F(ZipExtractTest, LinksOnDiskNeverLeadOutOfTheDestination) {
  const fs::path outside = work.path() / "outside";
  fs::create_directories(outside);
  writeBytes(outside / "victim.txt", "untouched");
  fs::create_directories(destination() / "real");
  // "escape" points outside through a relative target, "victim.txt" links straight to a file
  // outside, and "alias" points to a directory inside.
  fs::create_directory_symlink("../outside", destination() / "escape");
  fs::create_symlink(outside / "victim.txt", destination() / "victim.txt");
  fs::create_directory_symlink("real", destination() / "alias");

  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // Each path through a link that leads out is refused with the name as stored, whether it names
  // an existing file, a new file or a directory entry.
  const Case cases[] = {
      {"escape/victim.txt", "ZIP 包含越界路径: escape/victim.txt"},
      {"escape/new/file.txt", "ZIP 包含越界路径: escape/new/file.txt"},
      {"escape/", "ZIP 包含越界路径: escape/"},
      {"victim.txt", "ZIP 包含越界路径: victim.txt"},
      {"alias/kept.txt", std::nullopt},  // a link that stays inside is followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A trailing slash makes the fixture a directory entry.
    const bool directory = c.name.ends_with('/');
    buildArchive(archivePath(), {{c.name, "payload", directory}});
    const auto result = extractZipOverwrite(archivePath(), destination());
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message;
    }
  }
  // Nothing outside changed and nothing was added there.
  EXPECT_EQ(readBytes(outside / "victim.txt"), "untouched");
  EXPECT_EQ(listTree(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(readBytes(destination() / "real" / "kept.txt"), "payload");
}

TEST_F(ZipExtractTest, RelativeDestinationIsTakenFromTheWorkingDirectory) {
  buildArchive(archivePath(), {{"sub/f.txt", "f"}});
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());
  const auto result = extractZipOverwrite("package.zip", "game");
  // The working directory is restored before the ASSERT, so a failure cannot leave it changed for
  // later tests.
  fs::current_path(previous);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(readBytes(destination() / "sub" / "f.txt"), "f");
}

TEST_F(ZipExtractTest, FileEntryWhereADirectoryStandsFailsWithoutHarmingIt) {
  fs::create_directories(destination() / "data" / "inside");
  buildArchive(archivePath(), {{"data", "file now"}});
  const auto result = extractZipOverwrite(archivePath(), destination());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Is a directory"), std::string::npos) << result.error().message;
  // The directory keeps its 0755 mode, so the failed entry did not touch it.
  EXPECT_EQ(permissions(destination() / "data"), 0755u);
}

// A destination on a 4 MiB tmpfs of its own, when the test may mount one (as root).
class SmallDiskTest : public ZipExtractTest {
 protected:
  void SetUp() override {
    fs::create_directories(mountPoint());
    // Mounting needs privileges; without them the test is skipped rather than failed.
    if (::mount("tmpfs", mountPoint().c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even while the mount is busy, which lets TempDir remove the directory
    // afterwards.
    if (mounted_) ::umount2(mountPoint().c_str(), MNT_DETACH);
  }
  fs::path mountPoint() const { return work.path() / "small"; }
  fs::path game() const { return mountPoint() / "game"; }

 private:
  bool mounted_ = false;
};

TEST_F(SmallDiskTest, AnArchiveThatCannotFitIsRefusedBeforeWriting) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* label;
    size_t existing;  // bytes of game/data.bin before, 0 for none
    size_t unpacked;  // bytes of data.bin in the archive
    std::optional<size_t> needed;  // in the refusal; nothing when it fits
  };
  const Case cases[] = {
      {"LargerThanTheDisk", 0, 8 * kMiB, 8 * kMiB},
      {"GrowsPastTheFreeSpace", 3 * kMiB, 5 * kMiB, 2 * kMiB},
      {"ReplacedFileFreesEnough", 3 * kMiB, 3 * kMiB + kMiB / 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(game());
    const std::string before(c.existing, 'o');
    if (c.existing != 0) {
      fs::create_directories(game());
      writeBytes(game() / "data.bin", before);
    }
    const std::string unpacked(c.unpacked, 'n');
    buildArchive(archivePath(), {{"readme.txt", "r"}, {"data.bin", unpacked}});
    // Free space is measured before extraction, because the refusal message must report that
    // figure.
    const double free = static_cast<double>(fs::space(mountPoint()).available);

    const auto result = extractZipOverwrite(archivePath(), game());
    if (c.needed) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, fmt::format("磁盘空间不足：解压需要 {}，{} 所在磁盘只剩 {}",
                                                    formatBytes(static_cast<double>(*c.needed)), game().string(),
                                                    formatBytes(free)));
      // readme.txt, the first entry, is absent, so the refusal came before any writing.
      EXPECT_FALSE(fs::exists(game() / "readme.txt"));
      if (c.existing != 0) {
        EXPECT_EQ(readBytes(game() / "data.bin"), before);
      }
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(readBytes(game() / "data.bin"), unpacked);
    }
  }
}

// A sink that takes `capacity` bytes and then fails.
class FillingSink : public ByteSink {
 public:
  explicit FillingSink(size_t capacity) : capacity_(capacity) {}
  WriteOutcome write(const char*, size_t size) override {
    // Writes take what still fits; once capacity reaches 0, each write takes nothing and fails.
    const size_t taken = std::min(size, capacity_);
    capacity_ -= taken;
    WriteOutcome outcome{taken, {}};
    if (taken < size) outcome.status = fail("write: no space left");
    return outcome;
  }

 private:
  size_t capacity_;
};

TEST(ExtractionProgressWriterTest, CountsWhatWasWrittenAlsoWhenAWriteFails) {
  FillingSink sink(10);
  std::vector<uint64_t> counts;
  // The callback is given the number of bytes actually taken by the sink.
  extractionProgressWriter writer{sink, [&](uint64_t n) { counts.push_back(n); }};
  const char data[8] = {};

  const WriteOutcome whole = writer.Write(data, 8);
  EXPECT_EQ(whole.written, 8u);
  EXPECT_TRUE(whole.status);
  const WriteOutcome partial = writer.Write(data, 8);
  EXPECT_EQ(partial.written, 2u);
  ASSERT_FALSE(partial.status);
  EXPECT_EQ(partial.status.error().message, "write: no space left");
  const WriteOutcome none = writer.Write(data, 8);
  EXPECT_EQ(none.written, 0u);
  EXPECT_FALSE(none.status);
  // The third write took nothing and produced no count, so only 8 and 2 are reported.
  EXPECT_EQ(counts, (std::vector<uint64_t>{8, 2}));

  // A null callback is accepted, and the sink's failure still comes through.
  extractionProgressWriter silent{sink, nullptr};
  EXPECT_FALSE(silent.Write(data, 1).status);
}

}  // namespace
