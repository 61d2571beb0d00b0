#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/loopback_listener.h"
#include "tests/support/test_http_server.h"

// A mirror on loopback that answers every GET of `path` after `delay` with a status and a body (404
// for other paths), and counts the requests.
class MirrorServer {
 public:
  MirrorServer(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds{0},
               std::string path = "/files/vrmt.txt")
      : status_(status), body_(std::move(body)) {
    http_.server.Get(".*", [this, delay, path](const httplib::Request& request, httplib::Response& response) {
      ++requests;
      std::unique_lock lock(mutex_);
      lastPath_ = request.path;
      const int answerStatus = status_;
      const std::string answerBody = body_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      if (request.path != path) {
        response.status = 404;
        return;
      }
      response.status = answerStatus;
      response.set_content(answerBody, "text/plain");
    });
    http_.start();
  }
  // The mirror's base URL: the server's address followed by `suffix`.
  std::string base(const std::string& suffix = "/files") const { return http_.url(suffix); }

  // Changes the answer for the requests that follow.
  void respond(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  std::string lastPath() const {
    std::lock_guard lock(mutex_);
    return lastPath_;
  }

  std::atomic<int> requests{0};

 private:
  mutable std::mutex mutex_;
  int status_;
  std::string body_;
  std::string lastPath_;
  TestHttpServer http_;
};

// A mirror that accepts connections and never answers.
class SilentMirror {
 public:
  std::string base() const { return listener_.url("/files"); }
  int port() const { return listener_.port(); }

 private:
  LoopbackListener listener_{16};
};

