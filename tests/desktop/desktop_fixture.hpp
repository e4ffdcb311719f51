#pragma once
// The desktop program as the page sees it: a recording shell over a real
// runtime, the application state registered on a temporary home folder, and
// (for runs) the fake edge server with the test CA and an echo service, on a
// thread of their own.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/client_id.hpp"
#include "fake_edge.hpp"
#include "local_service.hpp"
#include "main/startup.hpp"
#include "recording_shell.hpp"

namespace ferrows::test {

namespace fs = std::filesystem;

// A temporary home folder, removed afterwards. It is named after the test;
// a parameterised test's name ("Case/0") holds a '/', which must not make a
// parent folder that outlives the test.
struct TempHome {
  static std::string folder_name() {
    std::string name = "desktop_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '_');
    return name;
  }
  fs::path dir = fs::path(::testing::TempDir()) / folder_name();
  TempHome() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempHome() {
    // A run's client id may still be on its way to the folder.
    client::wait_for_client_id_saves();
    fs::remove_all(dir);
  }
  fs::path config() const { return dir / ".ferrows"; }
  void write_config(const std::string& text) const { std::ofstream(config(), std::ios::binary) << text; }
  std::string read_config() const {
    std::ifstream in(config(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The program started on `home`: AppState registered, dispatcher installed.
struct App {
  std::shared_ptr<RecordingShell> shell = RecordingShell::make();
  std::shared_ptr<desktop::AppState> state;

  explicit App(const TempHome& home, desktop::RunSettings settings = {}) {
    state = desktop::load_and_register(*shell, home.config(), std::move(settings));
  }
  ~App() { shell->stop(); }
  Answer call(const std::string& command, const std::string& args = "{}") { return shell->call(command, args); }
};

// An io_context on its own thread for the fake service.
struct ServiceThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  void start() { thread = std::thread([this] { io.run(); }); }
  ~ServiceThread() { stop(); }
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // Runs `body` on the service thread and waits for it.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    return boost::asio::co_spawn(io, body(), boost::asio::use_future).get();
  }
};

// Engine settings for runs against the fake edge: the test CA, a client id
// file in the home folder, short retries.
desktop::RunSettings test_run_settings(const TempHome& home);

}  // namespace ferrows::test
