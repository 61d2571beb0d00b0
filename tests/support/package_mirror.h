#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_http_server.h"

// A mirror on loopback serving files under "/files/" (the version file and package archives) with
// their declared length, and logging every request path. Files may be changed while it runs; a file
// may be sent slowly, or paused halfway for the test to look at the client's side.
class PackageMirror {
 public:
  PackageMirror() {
    http_.server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      requests_.push_back(request.path);
      const auto file = files_.find(request.path);
      if (file == files_.end()) {
        response.status = 404;
        return;
      }
      auto body = std::make_shared<std::string>(file->second);
      const auto pace = pace_;
      auto midway = midway_;
      lock.unlock();
      const std::string path = request.path;
      response.set_content_provider(body->size(), "application/octet-stream",
                                    [body, pace, midway, path](size_t offset, size_t, httplib::DataSink& sink) {
                                      // Pieces of at most 64 KiB, and the half mark as its own boundary.
                                      const size_t half = body->size() / 2;
                                      size_t end = std::min(body->size(), offset + 65536);
                                      if (offset < half && end > half) end = half;
                                      if (offset == half && midway) midway(path);
                                      if (pace.count() > 0) std::this_thread::sleep_for(pace);
                                      return sink.write(body->data() + offset, end - offset);
                                    });
    });
    http_.start();
  }

  // The base URL of the files: "http://127.0.0.1:<port>/files".
  std::string base() const { return http_.url("/files"); }

  // Serves `content` as /files/<name>.
  void put(const std::string& name, std::string content) {
    std::lock_guard lock(mutex_);
    files_["/files/" + name] = std::move(content);
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    files_.erase("/files/" + name);
  }
  // A pause before each piece of every body sent from now on.
  void setPace(std::chrono::milliseconds pace) {
    std::lock_guard lock(mutex_);
    pace_ = pace;
  }
  // Called with the request path once half of a body has been sent, before the rest goes out.
  void setMidway(std::function<void(const std::string& path)> midway) {
    std::lock_guard lock(mutex_);
    midway_ = std::move(midway);
  }

  // Paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests of package archives only (every path but the version file's).
  std::vector<std::string> packageRequests(const std::string& versionFileName = "vrmt.txt") const {
    std::vector<std::string> out;
    for (const auto& path : requests()) {
      if (path != "/files/" + versionFileName) out.push_back(path);
    }
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::chrono::milliseconds pace_{0};
  std::function<void(const std::string&)> midway_;
  TestHttpServer http_;
};
