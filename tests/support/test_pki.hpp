#pragma once
// A certificate authority and a server certificate made at test time with
// OpenSSL; no key ever lands on disk or in the repository.
#include <string>
#include <vector>

namespace ferrows::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  std::string ca_pem;
  TestCert server;

  // Host names every server certificate carries besides the loopback
  // addresses 127.0.0.1 and ::1.
  static std::vector<std::string> default_names();  // localhost, edge.ferrows.test, eu.ferrows.app

  static TestPki generate(const std::string& ca_common_name, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses);

  // One CA per process with the default names; a second, unrelated one that
  // nothing trusts.
  static const TestPki& shared();
  static const TestPki& untrusted();
};

}  // namespace ferrows::test
