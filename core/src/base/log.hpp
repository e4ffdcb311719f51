#pragma once
// Logging: one spdlog logger per target, named after the module that writes
// ("ferows_core::config", "ferows_core::client::model", ...). The level filter
// comes from SPDLOG_LEVEL (spdlog's own syntax, e.g. "info" or
// "info,ferows_core::config=debug"); unset means errors only.
#include <memory>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace ferrows::log {

// How records are coloured on standard error.
enum class ColorStyle { automatic, always, never };

// "always" and "never" name their style; anything else is automatic.
ColorStyle color_style_from(std::string_view text);

// Reads SPDLOG_LEVEL once; later calls do nothing. Safe from any thread.
void init();
// The same, choosing the colour style of every logger (those made before
// included). Later calls change the style only.
void init(ColorStyle style);

// The record layout every logger uses: time, level (error, warn, info, debug,
// trace), target and message.
std::unique_ptr<spdlog::formatter> make_formatter();

// The logger of one target, created on first use with the configured level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace ferrows::log
