#pragma once
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tools/demo_operator/version_file_model.h"

// What the modules of the demo operator build on: the folder of generated files that the mirrors
// serve, the version file data, the command-line options and any extra servers.
class DemoSite {
 public:
  DemoSite(std::filesystem::path root, std::map<std::string, std::string> options);

  // Where generated files live; the mirrors serve filesDir() under "/files/".
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path filesDir() const { return root_ / "files"; }
  // Writes a file under filesDir() (creating folders) and returns its path.
  Result<std::filesystem::path> writeFile(const std::string& relative, std::string_view bytes) const;

  DemoVersionFile& versionFile() { return versionFile_; }

  // The value of --<name>, or `fallback`. Options nobody asks for are refused as unknown.
  std::string option(const std::string& name, const std::string& fallback);
  // --<name> as a whole number from 0 to `max`.
  Result<int> numberOption(const std::string& name, int fallback, int max);
  // --<name> as a port; 0 asks for any free port. With "--ports free" every port not given
  // explicitly is any free port (tests run beside a demo on the usual ports).
  Result<int> portOption(const std::string& name, int fallback);

  // A server on 127.0.0.1:<port>, shown in the ready message as `label` with the URL of `path`.
  // Register handlers on it during set-up; every server starts listening after the last module.
  httplib::Server& addServer(const std::string& label, int port, const std::string& path = "/");

  struct Server {
    std::string label;
    int port;  // as asked for (0: any free port); the bound port once listening
    std::string path;
    std::unique_ptr<httplib::Server> server;
  };
  std::vector<Server>& servers() { return servers_; }
  // Options given on the command line that no part asked for.
  std::vector<std::string> unusedOptions() const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> options_;
  std::map<std::string, bool> asked_;
  DemoVersionFile versionFile_;
  std::vector<Server> servers_;
};
