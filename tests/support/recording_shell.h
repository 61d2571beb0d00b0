#pragma once
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell_context.h"

// A ShellContext for tests: records every event and window request; the dialog answer is set by the test.
class RecordingShell : public ShellContext {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(const std::string& event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({event, payload});
    }
    changed_.notify_all();
  }

  Result<std::string> openDirectoryDialog(const std::string& title) override {
    std::lock_guard lock(mutex_);
    dialogTitles_.push_back(title);
    return dialogAnswer;
  }

  void minimiseWindow() override { ++minimised; }
  void toggleMaximiseWindow() override { ++maximiseToggled; }
  void quit() override { ++quitRequested; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events of one name, in order.
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Waits until at least `count` events of that name arrived; false on timeout.
  bool waitForEvents(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

  std::vector<std::string> dialogTitles() const {
    std::lock_guard lock(mutex_);
    return dialogTitles_;
  }

  Result<std::string> dialogAnswer = std::string();
  std::atomic<int> minimised{0};
  std::atomic<int> maximiseToggled{0};
  std::atomic<int> quitRequested{0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> dialogTitles_;
};
