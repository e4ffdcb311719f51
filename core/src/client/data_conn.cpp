#include "client/data_conn.hpp"

#include "rt/log.hpp"

namespace ferrows::client {

void DataConnections::spawn(boost::asio::any_io_executor, ProxyConnectionInputs inputs) {
  log::get("ferows_core::client::model")->debug("data connection requested for {}", inputs.server_addr);
}

void DataConnections::close_all() {}

}  // namespace ferrows::client
