/*
 * Drives the built launcher-inspect tool end to end through the shell, with one temporary folder
 * per test. Each test writes its inputs with file(), runs a subcommand with run(), and checks the
 * exit status, the JSON or text on stdout and the warnings on stderr. Both output streams go to
 * files named out and err in that folder, so each run replaces the previous run's output. The
 * tests expect exit 0 for success, 1 when the input or the work fails, and 2 for a usage error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "app/remote/version_signature.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "tests/support/signature_cases.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;

namespace {

// Outcome of one tool run; status stays -1 when the process did not exit normally, for example
// when a signal ended it.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

class LauncherInspectTest : public testing::Test {
 protected:
  // Runs the built tool with the arguments (plain words and paths of the temp folder, no quoting needed),
  // with `environment` ("NAME=value ...") set for it.
  ToolRun run(const std::string& args, const std::string& environment = "") {
    // The environment words come before the command, so the shell sets them for this one process
    // only; an empty environment just leaves a leading space.
    const std::string command = environment + " " + std::string(LAUNCHER_BINARY_DIR) + "/launcher-inspect " + args + " >" +
                                (dir.path() / "out").string() + " 2>" + (dir.path() / "err").string();
    ToolRun result;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: WEXITSTATUS unpacks it, and a run ended
    // by a signal is reported as -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // A missing output file reads as empty text instead of failing here; the assertions decide
    // what that means.
    result.out = readWholeFile(dir.path() / "out").value_or("");
    result.err = readWholeFile(dir.path() / "err").value_or("");
    return result;
  }
  // Writes the file into the temporary folder and returns its full path, ready to splice into an
  // argument string; writing the same name again replaces the content.
  std::string file(const std::string& name, const std::string& content) { return dir.write(name, content).string(); }

  TempDir dir;
};

TEST_F(LauncherInspectTest, VersionPrintsSectionsAndPartitions) {
  const auto r = run("version " + file("vrmt.txt", "[client]\nver=1.0\npackage=c.zip\n[s1]\nname=一区\nservers=W|Z|192.0.2.1|80\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Json j = Json::parse(r.out);
  // A file with no [launcher] section gives a null launcher, and a client with no md5 key shows
  // md5 as an empty string.
  EXPECT_TRUE(j["launcher"].is_null());
  EXPECT_EQ(j["client"], (Json{{"ver", "1.0"}, {"md5", ""}, {"package", "c.zip"}}));
  ASSERT_EQ(j["partitions"].size(), 1u);
  EXPECT_EQ(j["partitions"][0]["name"], "一区");
  EXPECT_EQ(j["partitions"][0]["servers"][0]["addr"], "192.0.2.1:80");
  EXPECT_EQ(r.err, "");  // no warnings without --check
}

TEST_F(LauncherInspectTest, CheckWarnsAboutWhatTheLauncherSkips) {
  struct Case {
    const char* section;
    std::vector<std::string> warnings;  // each must appear in stderr, in this order
  };
  // Each case is a whole version file. The first has a package with its md5 and must leave stderr
  // empty. The fifth has serverN keys next to a servers line: the servers line is reported as
  // ignored, and server2 is reported because it has only an address.
  const Case cases[] = {
      {"[s1]\nservers=W|Z|192.0.2.1|80\npackage1=a.zip\nmd51=m\n", {}},
      {"[s1]\nservers=W|Z|192.0.2.1|80\npackage1=a.zip\n", {"[s1] package \"a.zip\" has no md5"}},
      {"[s1]\nservers=W|Z|192.0.2.1|80\npackage_2=b.zip\npackage0=z.zip\n",
       {"[s1] key \"package0\" is not a package key", "[s1] key \"package_2\" is not a package key"}},
      {"[s1]\nservers=W|Z|192.0.2.1|80;W|Z|host|80\n", {"[s1] servers entry \"W|Z|host|80\" is not a valid server"}},
      {"[s1]\nserver1=W|Z|192.0.2.1|80\nserver2_addr=192.0.2.2\nservers=W|Z|192.0.2.1|80\n",
       {"[s1] key \"servers\" is ignored", "[s1] server 2 is not a valid server"}},
      {"[s2]\nname=二区\n", {"[s2] no valid server"}},
  };
  for (const auto& c : cases) {
    const auto r = run("version --check " + file("vrmt.txt", c.section));
    EXPECT_EQ(r.status, 0);
    // Each search starts at the previous match, so the listed warnings must appear in the order
    // given.
    size_t at = 0;
    for (const auto& warning : c.warnings) {
      const size_t found = r.err.find("warning: " + warning, at);
      EXPECT_NE(found, std::string::npos) << c.section << "\nmissing: " << warning << "\nstderr:\n" << r.err;
      if (found != std::string::npos) at = found;
    }
    // A case with no expected warnings must print nothing at all to stderr.
    if (c.warnings.empty()) EXPECT_EQ(r.err, "") << c.section;
  }
}

TEST_F(LauncherInspectTest, SvraddrPrintsTheValidServers) {
  const std::string text =
      "diraddr = \r\n{\r\n    {\r\n        worldname=\"龙腾\",\r\n        zonename = \"一区\",\r\n"
      "        addr = { \"192.0.2.10:7000\" },\r\n        zoneid = 101,\r\n    },\r\n}\r\n";
  // The svraddr input is stored GBK-encoded with CRLF line ends, as the tool reads it.
  const auto r = run("svraddr " + file("svraddr.txt", encodeGbk(text).value()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The parsed JSON is compared, so member order and spacing don't matter; zoneid must come out as
  // a number.
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([{"worldname":"龙腾","zonename":"一区","addr":"192.0.2.10:7000","zoneid":101}])"));
}

TEST_F(LauncherInspectTest, ExtractInstallsLikeTheLauncherOrSaysWhyNot) {
  const std::string good = file("good.zip", zipOfFiles({{"data/a.txt", "A"}, {"b.txt", "B"}}));
  const auto r = run("extract " + good + " " + (dir.path() / "dest").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readWholeFile(dir.path() / "dest/data/a.txt").value_or(""), "A");
  EXPECT_EQ(readWholeFile(dir.path() / "dest/b.txt").value_or(""), "B");
  // Progress goes to stderr and must reach 100.0%.
  EXPECT_NE(r.err.find("100.0%"), std::string::npos) << r.err;

  // An entry whose path climbs out of the destination makes the whole extract fail with 1. The
  // error names the entry, and nothing is written above dest2.
  const std::string hostile = file("hostile.zip", zipOfFiles({{"ok.txt", "ok"}, {"../evil.txt", "evil"}}));
  const auto refused = run("extract " + hostile + " " + (dir.path() / "dest2").string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("ZIP 包含非法路径: ../evil.txt"), std::string::npos) << refused.err;
  // Had "../" been followed from dest2, evil.txt would be in the temporary folder itself.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.txt"));
}

TEST_F(LauncherInspectTest, FailuresExitNonZeroWithAMessage) {
  const std::string missing = (dir.path() / "missing.txt").string();
  // A missing input file gives exit 1 and a message that names the path. Stdout stays empty, so no
  // partial JSON is printed.
  for (const std::string& command : {"version " + missing, "svraddr " + missing}) {
    const auto r = run(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("cannot read " + missing), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Usage errors exit 2: no subcommand, an unknown one, a missing file argument, or an extra
  // argument. --help is not an error and prints the usage on stdout.
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("unknown").status, 2);
  EXPECT_EQ(run("version").status, 2);
  EXPECT_EQ(run("svraddr a b").status, 2);
  const auto help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("version FILE [--check]"), std::string::npos);
}

TEST_F(LauncherInspectTest, VerifyGivesTheLaunchersVerdictForEveryCase) {
  // Each shared signature case carries a version file, a signature file and the verdict the
  // launcher reaches; the tool must agree on every one.
  const SignatureFixture fixture = makeSignatureFixture();
  const std::string key = base64Encode(fixture.publicKey);
  for (const auto& c : signatureCases(fixture)) {
    SCOPED_TRACE(c.name);
    const auto r = run("verify " + key + " " + file("v.txt", c.versionFile) + " " + file("v.sig", c.signatureFile));
    // Exit 0 only for a case without a problem; every other case exits 1 and still prints its JSON
    // verdict.
    const bool valid = c.problem == SignatureProblem::None;
    EXPECT_EQ(r.status, valid ? 0 : 1) << r.err;
    // serial and expires are null when the case has none, and reason is null exactly when the
    // signature is valid.
    const Json expected{{"valid", valid},
                        {"serial", c.serial ? Json(*c.serial) : Json(nullptr)},
                        {"expires", c.expires ? Json(*c.expires) : Json(nullptr)},
                        {"reason", valid ? Json(nullptr) : Json(c.reason)}};
    EXPECT_EQ(Json::parse(r.out), expected);
  }
  // Without SIG_FILE the file beside the version file is read.
  file("v.txt.sig", signVersionFile(fixture.pem, fixture.versionFile, 3, std::nullopt).value());
  EXPECT_EQ(run("verify " + key + " " + file("v.txt", fixture.versionFile)).status, 0);
  // There is no w.txt.sig, so the reason reports the failed open.
  const auto missing = run("verify " + key + " " + file("w.txt", fixture.versionFile));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Json::parse(missing.out)["reason"].get<std::string>().starts_with("缺少签名文件: open ")) << missing.out;
  // A key that does not decode is a usage error (2), not a verdict (1).
  EXPECT_EQ(run("verify notakey " + file("v.txt", fixture.versionFile)).status, 2);
}

TEST_F(LauncherInspectTest, KeygenAndSignMakeWhatOpensslVerifies) {
  const std::string keyPath = (dir.path() / "key.pem").string();
  const auto made = run("keygen " + keyPath);
  ASSERT_EQ(made.status, 0) << made.err;
  // The private key file must have mode 0600, readable and writable by its owner only.
  EXPECT_EQ(fs::status(keyPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pem = readWholeFile(keyPath).value();
  // Stdout carries only the base64 public key of the PEM just written, plus a newline.
  EXPECT_EQ(made.out, base64Encode(publicKeyOfPem(pem).value()) + "\n");
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
  // A second keygen to the same path fails with 1.
  const auto again = run("keygen " + keyPath);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(readWholeFile(keyPath).value(), pem) << "an existing key is never replaced";

  const std::string versionFile = file("vrmt.txt", "[s1]\nname=一区\nservers=W|Z|192.0.2.1|80\n");
  const auto signedRun = run("sign " + keyPath + " " + versionFile + " --serial 12 --expires 2999-01-01T00:00:00Z");
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  const std::string sig = readWholeFile(versionFile + ".sig").value();
  // The .sig file holds the signed text, then "signature=" and the base64 signature. cut splits
  // the two parts, and 10 is the length of "signature=".
  const size_t cut = sig.find("signature=");
  file("msg", sig.substr(0, cut));
  file("sig.b64", sig.substr(cut + 10));
  // Checks the signature with the openssl command-line tool, outside the launcher's own code:
  // decode the signature, derive the public key from key.pem, then verify the raw message bytes.
  const std::string verify = "cd " + dir.str() +
                             " && base64 -d sig.b64 > sig.bin && openssl pkey -in key.pem -pubout -out pub.pem"
                             " && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig.bin >/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  file("msg", sig.substr(0, cut - 3) + "1Z\n");  // one byte of the message changed
  // Adding 2>&1 after >/dev/null silences openssl's failure report as well.
  EXPECT_NE(std::system((verify + " 2>&1").c_str()), 0);

  // keygen's output minus its trailing newline is the key argument; with no SIG_FILE, the
  // versionFile.sig written by sign is read.
  const auto checked = run("verify " + made.out.substr(0, made.out.size() - 1) + " " + versionFile);
  EXPECT_EQ(checked.status, 0) << checked.out;
  // The serial given to sign with --serial 12 comes back as the number 12.
  EXPECT_EQ(Json::parse(checked.out)["serial"], 12);
}

TEST_F(LauncherInspectTest, SignRefusesAVersionFileWithWarningsUnlessForced) {
  const std::string keyPath = (dir.path() / "key.pem").string();
  ASSERT_EQ(run("keygen " + keyPath).status, 0);
  // package1 without md51 gives the same warning --check prints, and sign refuses the file.
  const std::string versionFile = file("vrmt.txt", "[s1]\nservers=W|Z|192.0.2.1|80\npackage1=a.zip\n");
  const auto refused = run("sign " + keyPath + " " + versionFile + " --serial 1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("warning: [s1] package \"a.zip\" has no md5"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(versionFile + ".sig"));
  EXPECT_EQ(run("sign " + keyPath + " " + versionFile + " --serial 1 --force").status, 0);
  EXPECT_TRUE(fs::exists(versionFile + ".sig"));

  // Each of these exits 2 even with --force: serial zero, a serial with a leading zero, a negative
  // serial, no serial at all, and an expiry date without a time.
  for (const std::string bad : {"--serial 0", "--serial 01", "--serial -1", "", "--serial 1 --expires 2030-01-01"}) {
    EXPECT_EQ(run("sign " + keyPath + " " + versionFile + " --force " + bad).status, 2) << bad;
  }
}

}  // namespace

namespace {

// The support desk's one command: the path, then the last 200 lines, reaching into the rotated file
// when the current one was just started.
TEST_F(LauncherInspectTest, LogPrintsThePathAndTheLast200Lines) {
  // The log folder the tool derives from XDG_STATE_HOME.
  const std::string folder = (dir.path() / "state" / "cangling-launcher").string();
  std::string older, current;
  // 300 lines in the rotated file and 50 in the current one: fewer than 200, so the tail reaches
  // back into launcher.1.log.
  for (int i = 0; i < 300; ++i) older += "old " + std::to_string(i) + "\n";
  for (int i = 0; i < 50; ++i) current += "new " + std::to_string(i) + "\n";
  file("state/cangling-launcher/launcher.1.log", older);
  file("state/cangling-launcher/launcher.log", current);

  const auto r = run("log", "XDG_STATE_HOME=" + (dir.path() / "state").string());
  ASSERT_EQ(r.status, 0) << r.err;
  // The first printed line is always the current log's path. Then come 200 lines: old 150 to old
  // 299 from the rotated file, then all 50 current lines.
  std::string expected = folder + "/launcher.log\n";
  for (int i = 150; i < 300; ++i) expected += "old " + std::to_string(i) + "\n";
  expected += current;
  EXPECT_EQ(r.out, expected);

  // The current file now has 301 lines and the last has no newline, so the rotated file is not
  // read. The tail is old 101 to old 299 plus that last line, printed without an added newline.
  file("state/cangling-launcher/launcher.log", older + "last line without a break");
  const auto whole = run("log", "XDG_STATE_HOME=" + (dir.path() / "state").string());
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(whole.out.starts_with(folder + "/launcher.log\nold 101\n")) << whole.out.substr(0, 100);
  EXPECT_TRUE(whole.out.ends_with("old 299\nlast line without a break"));

  // With no log file, the path is still printed on stdout before the read error and exit 1.
  const auto missing = run("log", "XDG_STATE_HOME=" + (dir.path() / "nowhere").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, (dir.path() / "nowhere" / "cangling-launcher" / "launcher.log").string() + "\n");
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace
