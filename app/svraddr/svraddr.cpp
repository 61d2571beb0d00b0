/*
 * Reads, compares and rewrites the game client's server list. Reading decodes the bytes, scans for
 * brace blocks that open with worldname and close after a zoneid, and takes four fields from each
 * block using expressions that are compiled once. Writing renders CR LF text, encodes it in GBK
 * and swaps it in through a temporary file and a rename. App::syncPartitionServerAddr writes only
 * when the partition's servers differ from those already on disk.
 */
#include "app/svraddr/svraddr.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <re2/re2.h>

#include "app/app.h"
#include "app/remote/partition_servers.h"
#include "app/remote/version_file.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// The expressions run in Latin-1 mode, byte by byte. A non-ASCII character can only meet ".", [^"] or
// [^"\\], which take each of its bytes just as they would take the whole character in UTF-8 mode, so
// the matches are the same; and a text kept as raw bytes (neither UTF-8 nor GBK) is still matched.
RE2::Options latin1Options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The field expression: "(?m)", the field's name, then this tail.
std::string fieldExpression(std::string_view field) {
  // Captures the value with its escapes intact: a backslash takes the next byte, so an escaped
  // quote does not end the value; worldname = "a\"b" captures a\"b, which is unescaped later to
  // a"b.
  return "(?m)" + std::string(field) + R"re(\s*=\s*"((\\.|[^"\\])*)")re";
}

struct SvrAddrPatterns {
  // (?s) lets the lazy .*? cross lines, so a block runs from a brace followed by worldname to the
  // first zoneid followed by an optional comma and a closing brace; the outer diraddr brace never
  // matches.
  RE2 block{R"re((?s)\{\s*worldname\s*=.*?zoneid\s*=\s*-?\d+\s*,?\s*\})re", latin1Options()};
  // Only the first quoted entry in the addr braces is taken, exactly as written.
  RE2 addr{R"re((?m)addr\s*=\s*\{\s*"([^"]+)")re", latin1Options()};
  RE2 zoneId{R"re((?m)zoneid\s*=\s*(-?\d+))re", latin1Options()};
  RE2 worldName{fieldExpression("worldname"), latin1Options()};
  RE2 zoneName{fieldExpression("zonename"), latin1Options()};
};

const SvrAddrPatterns& patterns() {
  static const SvrAddrPatterns compiled;
  return compiled;
}

// Copies the text between non-overlapping matches from left to right, then appends the tail once
// find fails; inserted text is never rescanned.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(from, start);
    out.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    out.append(to);
    start = at + from.size();
  }
}

std::string unescapeSvrAddrString(std::string_view text) {
  // Quotes are restored first, then backslashes: a\"b\\c becomes a"b\c, and other escapes such as
  // \n stay as written.
  return replaceAll(replaceAll(text, "\\\"", "\""), "\\\\", "\\");
}

// Each field comes from its first match in the block, and all four are required; the zone id must
// be a non-negative number that parseDecimal accepts.
std::optional<PartitionServer> parseBlock(const re2::StringPiece& block) {
  std::string worldName, zoneName, addr, zoneIdText;
  const SvrAddrPatterns& re = patterns();
  if (!RE2::PartialMatch(block, re.worldName, &worldName) || !RE2::PartialMatch(block, re.zoneName, &zoneName) ||
      !RE2::PartialMatch(block, re.addr, &addr) || !RE2::PartialMatch(block, re.zoneId, &zoneIdText)) {
    return std::nullopt;
  }
  worldName = unescapeSvrAddrString(worldName);
  zoneName = unescapeSvrAddrString(zoneName);
  if (worldName.empty() || zoneName.empty()) return std::nullopt;
  const auto zoneId = parseDecimal(zoneIdText);
  if (!zoneId || *zoneId < 0) return std::nullopt;
  return makePartitionServer(ServerParts{worldName, zoneName, "", "", *zoneId, addr, zoneIdText});
}

// Removes the temporary file when the write ends, whatever the outcome.
struct TempFileRemover {
  std::string path;
  ~TempFileRemover() { ::unlink(path.c_str()); }
};

Result<> writeAll(int fd, std::string_view bytes, const fs::path& path) {
  // write may take fewer bytes than offered, so the rest is resubmitted; a call interrupted with
  // EINTR is retried.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> replaceFile(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  // Taken before remove can change errno; it is the error reported if the target cannot be
  // removed.
  const Error firstError = systemError("rename", temp);
  // remove() takes a file or an empty folder out of the way.
  if (::remove(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(firstError);
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(systemError("rename", temp));
  return {};
}

}  // namespace

std::string decodeSvrAddrText(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  auto decoded = decodeGbk(bytes);
  return decoded ? *decoded : std::string(bytes);
}

std::vector<PartitionServer> parseSvrAddrText(std::string_view text) {
  std::vector<PartitionServer> servers;
  const re2::StringPiece input(text.data(), text.size());
  size_t position = 0;
  re2::StringPiece block;
  // Each search resumes where the previous block ended; a block is never empty, so the position
  // always advances.
  while (position < input.size() && patterns().block.Match(input, position, input.size(), RE2::UNANCHORED, &block, 1)) {
    if (auto server = parseBlock(block)) servers.push_back(std::move(*server));
    position = static_cast<size_t>(block.data() - input.data()) + block.size();
  }
  return servers;
}

Result<std::vector<PartitionServer>> readSvrAddrFile(const fs::path& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) {
    // A missing file reads as an empty list, which differs from any configured list and so leads
    // to a write.
    if (bytes.error().notFound) return std::vector<PartitionServer>{};
    return std::unexpected(bytes.error().error);
  }
  return parseSvrAddrText(decodeSvrAddrText(*bytes));
}

bool partitionServersEqual(const std::vector<PartitionServer>& a, const std::vector<PartitionServer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (trimSpace(a[i].WorldName) != trimSpace(b[i].WorldName) || trimSpace(a[i].ZoneName) != trimSpace(b[i].ZoneName) ||
        trimSpace(a[i].Addr) != trimSpace(b[i].Addr) || a[i].ZoneID != b[i].ZoneID) {
      return false;
    }
  }
  return true;
}

std::string escapeSvrAddrString(std::string_view text) { return replaceAll(replaceAll(text, "\\", "\\\\"), "\"", "\\\""); }

std::string svrAddrFileText(const std::vector<PartitionServer>& servers) {
  std::string text = "diraddr = \r\n{\r\n";
  for (const auto& server : servers) {
    text += "    {\r\n";
    text += fmt::format("        worldname=\"{}\",\r\n", escapeSvrAddrString(server.WorldName));
    text += fmt::format("        zonename = \"{}\",\r\n", escapeSvrAddrString(server.ZoneName));
    text += fmt::format("        addr = {{ \"{}\" }},\r\n", escapeSvrAddrString(server.Addr));
    text += fmt::format("        zoneid = {},\r\n", server.ZoneID);
    text += "    },\r\n";
  }
  text += "}\r\n";
  return text;
}

Result<> writeSvrAddrFile(const fs::path& path, const std::vector<PartitionServer>& servers) {
  // An empty list is refused, so the file is never emptied this way.
  if (servers.empty()) return fail("服务器列表为空");
  const auto encoded = encodeGbk(svrAddrFileText(servers));
  if (!encoded) return wrap("服务器名称无法转换为 GBK", encoded.error());

  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary file sits beside the target so the rename stays in one folder; mkstemps fills
  // the six X's and keeps the four-character .tmp suffix.
  std::string tempName = (folder / ".svraddr-XXXXXX.tmp").string();
  const int fd = ::mkstemps(tempName.data(), 4);
  if (fd < 0) return std::unexpected(systemError("create", tempName));
  const TempFileRemover remover{tempName};
  ::fchmod(fd, 0644);  // the temporary file's own mode is owner-only

  const auto written = writeAll(fd, *encoded, tempName);
  // The file is closed even after a failed write, and a write error is reported ahead of a close
  // error.
  const bool closed = ::close(fd) == 0;
  if (!written) return written;
  if (!closed) return std::unexpected(systemError("close", tempName));
  return replaceFile(tempName, path);
}

Result<> App::syncPartitionServerAddr(const PartitionInfo& partition) {
  const auto servers = parsePartitionServerConfig(partition);
  if (!servers) return std::unexpected(servers.error());
  const fs::path path = fs::path(gameDir()) / "svraddr.txt";
  const auto current = readSvrAddrFile(path);
  if (!current) return wrap("读取本地 svraddr.txt 失败", current.error());
  if (partitionServersEqual(*current, *servers)) return {};
  if (auto written = writeSvrAddrFile(path, *servers); !written) return wrap("写入 svraddr.txt 失败", written.error());
  return {};
}
