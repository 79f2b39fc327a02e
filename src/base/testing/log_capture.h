#pragma once
// Collects what the process logs while a test runs:
//
//   base::testing::ScopedLogCapture log;   // the previous sink comes back at scope end
//   ... code that logs ...
//   EXPECT_THAT(log.Text(), HasSubstr("tasks: save schedule state for "));

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace base::testing {

class LogCapture final : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()), previous_(base::log::SetSink(capture_)) {}
  ~ScopedLogCapture() { base::log::SetSink(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::string Text() const { return capture_->Text(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<base::log::Sink> previous_;
};

}  // namespace base::testing
