#include "rt/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace ferrows::log {
namespace {
std::once_flag g_init;
std::mutex g_create;
}  // namespace

void init() {
  std::call_once(g_init, [] {
    spdlog::set_level(spdlog::level::err);
    if (const char* v = std::getenv("SPDLOG_LEVEL"); v != nullptr && *v != '\0') {
      spdlog::cfg::load_env_levels();
    }
  });
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  init();
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_create);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_color_mt(name);
  // register (done by the factory) applies the level configured for this name
  // by load_env_levels, or the global level.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc);
  return logger;
}

}  // namespace ferrows::log
