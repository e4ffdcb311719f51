/*
 * Checks that log::get returns one shared logger per target name, and that records formatted by
 * log::make_formatter contain the level, the target and the message. The test swaps the shared
 * logger's sinks and level, then puts them back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"

namespace ferrows {
namespace {

TEST(Log, RecordsCarryLevelTargetAndMessage) {
  auto logger = log::get("ferows_core::test");
  EXPECT_EQ(logger->name(), "ferows_core::test");
  EXPECT_EQ(log::get("ferows_core::test"), logger);  // one logger per target

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto old_sinks = logger->sinks();
  logger->sinks() = {sink};
  sink->set_formatter(log::make_formatter());
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::trace);
  logger->warn("disk {} full", 1);
  logger->error("boom");
  // Restored before the checks because the sink holds a reference to the local stream, which must
  // not stay attached to the shared logger after the test returns.
  logger->set_level(old_level);
  logger->sinks() = old_sinks;

  const std::string text = out.str();
  EXPECT_NE(text.find(" warn ferows_core::test: disk 1 full"), std::string::npos) << text;
  EXPECT_NE(text.find(" error ferows_core::test: boom"), std::string::npos) << text;
}

}  // namespace
}  // namespace ferrows
