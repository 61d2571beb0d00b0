#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_http_server.h"

// A mirror on loopback that serves named files under /files/ after `delay` (404 for any other path)
// and logs the path of every request.
class FileMirror {
 public:
  explicit FileMirror(std::map<std::string, std::string> files, std::chrono::milliseconds delay = std::chrono::milliseconds{0})
      : files_(std::move(files)) {
    http_.server.Get(".*", [this, delay](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      requests_.push_back(request.path);
      const auto file = request.path.starts_with("/files/") ? files_.find(request.path.substr(7)) : files_.end();
      const bool found = file != files_.end();
      const std::string body = found ? file->second : "";
      lock.unlock();
      std::this_thread::sleep_for(delay);
      response.status = found ? 200 : 404;
      if (found) response.set_content(body, "text/plain");
    });
    http_.start();
  }
  std::string base() const { return http_.url("/files"); }

  // Serves `body` under `name` from now on.
  void serve(const std::string& name, std::string body) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(body);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  TestHttpServer http_;
};
