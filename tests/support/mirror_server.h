#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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
  SilentMirror() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent mirror could not listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentMirror() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files"; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

