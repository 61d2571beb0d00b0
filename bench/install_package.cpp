// Installing a package the launcher's way (download with MD5, extraction, flush to disk) against the tools a
// user would pick instead (curl -o, md5sum, unzip -o -q), on the same archive from the same loopback
// server in the same run. Reports the ratio of wall times, the launcher's peak memory, and the floor
// figures of the same run: the MD5 of the archive alone, and inflating every entry (CRC checked,
// nothing written) on one core and on all of them.
//
//   bench_install_package [--size-mib N] [--rounds N] [--dir FOLDER]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <httplib.h>

#include "app/updates/download.h"
#include "app/updates/zip_archive.h"
#include "app/updates/zip_entry_reader.h"
#include "app/updates/zip_extract.h"
#include "platform/files.h"
#include "platform/zip_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A small, fast, deterministic generator for the fixture's content.
struct XorShift {
  // The generator must start from a nonzero state: with every bit clear, each shift and xor leaves
  // zero and every call returns zero.
  uint64_t state;
  // Three xor-shifts (13 left, 7 right, 17 left) over the 64-bit state; the new state itself is
  // the returned value, so the next call continues from it.
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Text-like content that deflates to roughly a third, or random bytes that do not deflate at all.
std::string content(XorShift& rng, size_t size, bool compressible) {
  std::string out;
  out.reserve(size + 16);
  // Words are picked by the low bits of the generator (`% 16` over the sixteen entries) and
  // appended until the size is reached; the resize then cuts the last word short, so the result is
  // exactly `size` bytes.
  if (compressible) {
    static const char* const kWords[] = {"partition ", "server ", "zone ", "world ", "package ", "update ",
                                         "client ",    "launcher ", "mirror ", "version ", "\n", "0x3f2a ",
                                         "texture ",   "model ",    "sound ",  "map "};
    while (out.size() < size) out += kWords[rng.next() % 16];
    out.resize(size);
  } else {
    // Random bytes come eight at a time from each generator value and are trimmed the same way;
    // the reserve of size + 16 covers the overshoot of either branch, at most eight bytes here and
    // under the longest word there.
    while (out.size() < size) {
      const uint64_t v = rng.next();
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    out.resize(size);
  }
  return out;
}

// About `totalMiB` of files in a few levels of folders, half text-like and half random.
void buildPackage(const fs::path& archive, size_t totalMiB, size_t& fileCount) {
  // A fixed seed gives the same entry sizes, names and contents on every run, so rounds and runs
  // compare the same archive.
  XorShift rng{0x9e3779b97f4a7c15ull};
  std::vector<ZipEntryToWrite> entries;
  const size_t target = totalMiB * 1024 * 1024;
  size_t total = 0;
  while (total < target) {
    const size_t index = entries.size();
    // Each entry is 1 KiB plus up to just under 360 KiB, but never more than what is left of the
    // target, so the total lands exactly on `totalMiB` MiB, the last entry being cut short.
    const size_t size = std::min<size_t>(1024 + rng.next() % (360 * 1024), target - total);
    // Names spread entries over 23 × 7 folders by index; for example, index 30 becomes
    // data/d7/s2/file30.txt. Even indexes are text-like `.txt`, odd ones random `.bin`, matching
    // the `compressible` flag below.
    const std::string name = "data/d" + std::to_string(index % 23) + "/s" + std::to_string(index % 7) + "/file" +
                             std::to_string(index) + (index % 2 ? ".bin" : ".txt");
    entries.push_back({name, content(rng, size, index % 2 == 0)});
    total += size;
  }
  fileCount = entries.size();
  // A fixture that cannot be written ends the benchmark at once.
  if (auto written = writeZipArchive(archive, entries); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    std::exit(1);
  }
}

// Serves one file at /package.zip with its length declared, read in 1 MiB pieces.
class PackageServer {
 public:
  explicit PackageServer(fs::path file) : file_(std::move(file)) {
    server_.Get("/package.zip", [this](const httplib::Request&, httplib::Response& res) {
      // The size is read at each request, so the response declares its length and the client sees
      // a fixed-length body rather than a chunked one.
      const size_t size = fs::file_size(file_);
      // The descriptor is shared by the provider, which may be called many times with growing
      // offsets, and the release callback, which closes it when the response ends.
      auto fd = std::make_shared<int>(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      res.set_content_provider(
          size, "application/zip",
          [fd](size_t offset, size_t length, httplib::DataSink& sink) {
            std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
            const ssize_t n = ::pread(*fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            // A zero or failed read, or a sink that refuses the bytes, returns false and ends the
            // response.
            return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
          },
          [fd](bool) { ::close(*fd); });
    });
    // Binding to any free port on loopback lets several runs coexist; the constructor waits until
    // the listening thread runs, so `url()` is usable as soon as it returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Stopping first makes `listen_after_bind` return, so the join does not wait forever.
  ~PackageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package.zip"; }

 private:
  fs::path file_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key must start the line; `stol` skips the spaces after it and stops at " kB", e.g.
    // "VmRSS:   5120 kB" gives 5120. A missing key gives -1.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// The launcher's side, in a process of its own so that its memory is its own:
// download into <dest>/package.zip.downloading, check the MD5, extract over <dest>.
int installAsLauncher(const std::string& url, const fs::path& dest, const std::string& md5) {
  // Resident size is taken before any work, so peak minus idle is what the install itself adds.
  const long idleKiB = statusKiB("VmRSS:");
  const auto started = Clock::now();
  const fs::path downloading = dest / "package.zip.downloading";
  uint64_t reports = 0;
  // Download and extraction share one counter, so the printed count is their reports together.
  auto downloaded = downloadWithProgress(url, downloading, [&](int64_t, int64_t, double) { ++reports; });
  if (!downloaded) {
    std::fprintf(stderr, "download: %s\n", downloaded.error().message.c_str());
    return 1;
  }
  if (!checksumsMatch(downloaded->md5, md5)) {
    std::fprintf(stderr, "checksum mismatch\n");
    return 1;
  }
  const fs::path archive = dest / "package.zip";
  // The archive gets its final name only once its MD5 matched.
  fs::rename(downloading, archive);
  const auto checked = Clock::now();
  auto extracted = extractZipOverwriteProgress(archive, dest, [&](double) { ++reports; });
  if (!extracted) {
    std::fprintf(stderr, "extract: %s\n", extracted.error().message.c_str());
    return 1;
  }
  const auto extractedAt = Clock::now();
  // The launcher removes the archive, then flushes the package's files before its record may name it.
  fs::remove(archive);
  if (auto flushed = flushFileSystem(dest); !flushed) {
    std::fprintf(stderr, "flush: %s\n", flushed.error().message.c_str());
    return 1;
  }
  // Six space-separated fields — idle and peak KiB, report count, then the seconds of download
  // with MD5, extraction and flush — in the order `main` reads them back with sscanf.
  std::printf("%ld %ld %llu %.3f %.3f %.3f\n", idleKiB, statusKiB("VmHWM:"), static_cast<unsigned long long>(reports),
              std::chrono::duration<double>(checked - started).count(),
              std::chrono::duration<double>(extractedAt - checked).count(),
              std::chrono::duration<double>(Clock::now() - extractedAt).count());
  return 0;
}

struct Run {
  double seconds;
  std::string output;
};

// Runs `argv`, timing it from start to exit, and keeps what it printed.
Run timed(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // `execv` below does no PATH search, so `argv[0]` must be a full path, as both callers pass.
  if (::pipe(pipeFds) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // A failed exec exits with 127, which the status check below turns into a failure of the whole
    // benchmark.
    _exit(127);
  }
  ::close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Any abnormal or nonzero exit ends the benchmark, so no round is timed on a failed install.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {seconds, output};
}

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Inflates every entry of `archive` by `workers` threads, each with its own handle, the way the
// extraction reads them (whole in memory up to its limit, streamed beyond), CRC checked, and throws the
// bytes away: the extraction's own work without the writing.
void inflateAll(const fs::path& archive, unsigned workers) {
  // Workers claim entries one at a time from this shared counter, so a slow large entry holds up
  // only its own thread.
  std::atomic<zip_int64_t> next = 0;
  auto inflate = [&] {
    auto opened = openZipArchive(archive);
    if (!opened) std::exit(1);
    zip_t* handle = opened->get();
    // The whole-entry memory is split between workers, so all readers together stay within
    // `kWholeEntryMemory`.
    WholeEntryReader wholeReader(kWholeEntryMemory / workers);
    const zip_int64_t count = zip_get_num_entries(handle, 0);
    std::vector<char> buffer(32 * 1024);
    for (zip_int64_t i = next++; i < count; i = next++) {
      const auto index = static_cast<zip_uint64_t>(i);
      zip_stat_t stat;
      if (zip_stat_index(handle, index, 0, &stat) != 0) std::exit(1);
      // Entries the whole reader takes are inflated into memory and checked there; the rest are
      // streamed.
      if (const EntryData data = entryData(stat); wholeReader.takes(data)) {
        if (!wholeReader.read(handle, index, data)) std::exit(1);
        continue;
      }
      zip_file_t* entry = zip_fopen_index(handle, index, 0);
      if (!entry) std::exit(1);
      zip_int64_t n;
      // Streamed bytes are read in 32 KiB pieces and dropped; a negative read or a failed close
      // ends the process.
      while ((n = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
      }
      if (n < 0 || zip_fclose(entry) != 0) std::exit(1);
    }
  };
  // The calling thread is one of the workers, so only `workers - 1` helpers start; jthreads join
  // when the vector goes out of scope, so the timing covers all of them.
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(inflate);
  inflate();
}

void freshDir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// Takes a copy to sort; with an even count the upper of the two middle values is returned, e.g.
// index 2 of four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The same binary re-run with four arguments acts as the launcher child that `timed` starts
  // below.
  if (argc == 5 && std::string(argv[1]) == "--install-as-launcher") return installAsLauncher(argv[2], argv[3], argv[4]);

  size_t sizeMiB = 512;
  int rounds = 3;
  fs::path base = fs::temp_directory_path();
  // Flags are read in pairs; an unknown flag is skipped with its value, and a last flag with no
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (flag == "--dir") base = argv[i + 1];
  }
  const fs::path work = base / ("bench-install-package-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path archive = work / "served.zip";

  size_t fileCount = 0;
  auto t0 = Clock::now();
  buildPackage(archive, sizeMiB, fileCount);
  // The expected MD5 is computed once and handed to every launcher round.
  const std::string md5 = computeMd5(archive);
  std::printf("package: %zu files, %.0f MiB uncompressed, %.0f MiB archive (built in %.1f s)\n", fileCount,
              static_cast<double>(sizeMiB), static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0),
              std::chrono::duration<double>(Clock::now() - t0).count());

  PackageServer server(archive);
  // The child is this executable itself, found through /proc so that `execv` gets a full path.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path launcherDest = work / "launcher";
  const fs::path toolsDest = work / "tools";
  // The shell chain stops at the first failing tool, and `timed` then ends the benchmark.
  const std::string pipeline = "curl -s -f -o '" + (toolsDest / "package.zip").string() + "' '" + server.url() +
                               "' && md5sum '" + (toolsDest / "package.zip").string() + "' >/dev/null && unzip -o -q '" +
                               (toolsDest / "package.zip").string() + "' -d '" + toolsDest.string() + "'";

  // At least two workers for the all-cores floor, also when `hardware_concurrency` reports 0.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::vector<double> ratios;
  std::vector<double> unflushedRatios;
  std::vector<double> launcherTimes;
  std::vector<double> toolTimes;
  std::vector<double> md5Times;
  std::vector<double> inflateOneTimes;
  std::vector<double> inflateAllTimes;
  std::vector<double> extractTimes;
  long idleKiB = 0;
  long peakKiB = 0;
  for (int round = 1; round <= rounds; ++round) {
    freshDir(launcherDest);
    const Run launcher = timed({self, "--install-as-launcher", server.url(), launcherDest.string(), md5});
    unsigned long long reports = 0;
    double fetchSeconds = 0;
    double extractSeconds = 0;
    double flushSeconds = 0;
    // Fields the child did not print keep their zero; the idle and peak figures are overwritten
    // each round, so the summary uses the last round's.
    std::sscanf(launcher.output.c_str(), "%ld %ld %llu %lf %lf %lf", &idleKiB, &peakKiB, &reports, &fetchSeconds,
                &extractSeconds, &flushSeconds);
    fs::remove_all(launcherDest);

    freshDir(toolsDest);
    const Run tools = timed({"/bin/sh", "-c", pipeline});
    fs::remove_all(toolsDest);

    md5Times.push_back(secondsOf([&] { (void)computeMd5(archive); }));
    inflateOneTimes.push_back(secondsOf([&] { inflateAll(archive, 1); }));
    inflateAllTimes.push_back(secondsOf([&] { inflateAll(archive, cores); }));

    launcherTimes.push_back(launcher.seconds);
    toolTimes.push_back(tools.seconds);
    ratios.push_back(launcher.seconds / tools.seconds);
    // The same launcher time without its flush to disk, set against the tools, which do not flush.
    unflushedRatios.push_back((launcher.seconds - flushSeconds) / tools.seconds);
    std::printf("round %d: launcher %.2f s, curl+md5sum+unzip %.2f s, ratio %.2f; launcher RSS idle %ld KiB, peak %ld KiB "
                "(+%.1f MiB), %llu progress reports\n",
                round, launcher.seconds, tools.seconds, ratios.back(), idleKiB, peakKiB,
                static_cast<double>(peakKiB - idleKiB) / 1024.0, reports);
    std::printf("         launcher: download with MD5 %.2f s, extraction %.2f s, flush to disk %.2f s\n", fetchSeconds,
                extractSeconds, flushSeconds);
    extractTimes.push_back(extractSeconds);
    std::printf("         floor: MD5 of the archive %.2f s, inflate all entries on 1 core %.2f s, on %u cores %.2f s\n",
                md5Times.back(), inflateOneTimes.back(), cores, inflateAllTimes.back());
  }
  // Medians of each series; the memory figure is the last round's peak beyond idle.
  std::printf("median: launcher %.2f s, tools %.2f s, ratio %.2f with the flush to disk (goal <= 0.40), %.2f without it "
              "(goal <= 0.35); peak RSS beyond idle %.1f MiB (goal < 64)\n",
              median(launcherTimes), median(toolTimes), median(ratios), median(unflushedRatios),
              static_cast<double>(peakKiB - idleKiB) / 1024.0);
  // The last ratio shows how far extraction exceeds the pure inflate work on all cores.
  std::printf("median floor: MD5 %.2f s, inflate on 1 core %.2f s, on %u cores %.2f s; the launcher's extraction %.2f s "
              "(%.1f x the inflate on all cores)\n",
              median(md5Times), median(inflateOneTimes), cores, median(inflateAllTimes), median(extractTimes),
              median(extractTimes) / median(inflateAllTimes));
  // Removes the archive and anything the rounds left behind.
  fs::remove_all(work);
  return 0;
}
