// The default Inspector port taken by someone else: the run's Inspector moves
// to the next free port of 4041..4049. Binds 4040, so it runs under the
// Inspector ports' resource lock.
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"

namespace ferrows::test {
namespace {

namespace asio = boost::asio;

TEST(InspectorPorts, DefaultPortBusyMovesToTheNextFreeOne) {
  TempHome home;
  ServiceThread service;
  FakeEdge edge(service.io.get_executor(), StandardScript{}.script());
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io);
  busy.open(asio::ip::tcp::v4());
  // Connections of earlier tests to 4040 may linger in TIME_WAIT.
  busy.set_option(asio::socket_base::reuse_address(true));
  busy.bind({asio::ip::make_address("127.0.0.1"), 4040});
  busy.listen();
  service.start();
  home.write_config("server_addr: " + edge.address() + "\nauth_token: tok\n");
  {
    App app(home, test_run_settings(home));
    const Answer a = app.call("connect", R"({"ferrows":[{"name":"w","proto":"https","addr":"127.0.0.1:9","subdomain":"w"}]})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(app.call("inspector_status").text,
              R"({"url":"http://127.0.0.1:4041","detail":"Serving on 127.0.0.1:4041"})");
    EXPECT_EQ(app.call("disconnect").text, "null");
  }
  service.stop();
}

}  // namespace
}  // namespace ferrows::test
