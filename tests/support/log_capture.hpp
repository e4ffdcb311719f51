#pragma once
// Captures what one log target writes while it lives: its lines ("level
// text") go to a ring of the last 64, and the target's other sinks are quiet
// meanwhile. The target's level and sinks are restored afterwards.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace ferrows::test {

class LogCapture {
 public:
  LogCapture(const std::string& target, spdlog::level::level_enum level)
      : logger_(log::get(target)), level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    for (auto& s : logger_->sinks()) {
      quiet_.emplace_back(s, s->level());
      s->set_level(spdlog::level::off);
    }
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    logger_->sinks().pop_back();
    for (auto& [s, l] : quiet_) s->set_level(l);
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line without its line end.
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (l.ends_with('\n')) l.pop_back();
    }
    return lines;
  }
  // Everything, line ends included.
  std::string text() const {
    std::string all;
    for (auto& l : sink_->last_formatted()) all += l;
    return all;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::vector<std::pair<spdlog::sink_ptr, spdlog::level::level_enum>> quiet_;
};

}  // namespace ferrows::test
