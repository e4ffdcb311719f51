/*
 * Sets up the process's spdlog loggers. `init` applies the level filter once. `get` looks up or
 * creates one stderr colour logger per target under a creation lock. `init(ColorStyle)` stores the
 * colour mode new loggers take and applies it to existing ones under that same lock. Every logger
 * `get` makes uses the `make_formatter` layout, whose custom '*' flag prints the short level name.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace ferrows::log {
namespace {
std::once_flag g_init;
std::mutex g_create;
// Colour mode that loggers created by get start with; written only while g_create is held.
std::atomic<spdlog::color_mode> g_color{spdlog::color_mode::automatic};

// Records name their level as error, warn, info, debug or trace; spdlog's own
// long names say "warning" and "critical".
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "trace"; break;
      case spdlog::level::debug: name = "debug"; break;
      case spdlog::level::info: name = "info"; break;
      case spdlog::level::warn: name = "warn"; break;
      // err, critical and off all print as error.
      default: name = "error"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};
}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // UTC time with milliseconds, then the short level between the colour markers %^ and %$, then
  // the logger name and the message.
  formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v");
  return formatter;
}

void init() {
  std::call_once(g_init, [] {
    // The default stays err unless a non-empty SPDLOG_LEVEL is loaded over it.
    spdlog::set_level(spdlog::level::err);
    if (const char* v = std::getenv("SPDLOG_LEVEL"); v != nullptr && *v != '\0') {
      spdlog::cfg::load_env_levels();
    }
  });
}

ColorStyle color_style_from(std::string_view text) {
  if (text == "always") return ColorStyle::always;
  if (text == "never") return ColorStyle::never;
  return ColorStyle::automatic;
}

void init(ColorStyle style) {
  init();
  const auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
                    : style == ColorStyle::never ? spdlog::color_mode::never
                                                 : spdlog::color_mode::automatic;
  // Holding g_create while storing the mode and walking the registry means a logger made at the
  // same time by get either starts with the new mode or is already registered and reached by
  // apply_all.
  std::lock_guard lock(g_create);
  g_color = mode;
  spdlog::apply_all([mode](const std::shared_ptr<spdlog::logger>& l) {
    for (auto& sink : l->sinks()) {
      if (auto* colored = dynamic_cast<spdlog::sinks::stderr_color_sink_mt*>(sink.get())) colored->set_color_mode(mode);
    }
  });
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  init();
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_create);
  // Checked again under the lock so two threads asking for a new name create it only once; spdlog
  // refuses a second registration of the same name.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_color_mt(name, g_color.load());
  // register (done by the factory) applies the level configured for this name
  // by load_env_levels, or the global level.
  logger->set_formatter(make_formatter());
  return logger;
}

}  // namespace ferrows::log
