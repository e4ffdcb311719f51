#pragma once
// The facts about this machine that Auth reports, gathered anew for every
// session. None of them can fail: each has its own fallback. No child process
// is started; every fact comes from the C library or a short file read.
#include <string>

namespace ferrows::client {

struct MachineFacts {
  std::string os;          // "linux"
  std::string arch;        // "amd64", "arm64", or the kernel's machine name
  std::string os_version;  // "<sysname> <release> <version>" from uname(); "Linux" when unknown
  std::string hostname;    // empty when FEROWS_NO_TELEMETRY is set or nothing is known
  std::string timezone;    // TZ, /etc/timezone, the /etc/localtime link, else "UTC"
  std::string local_ip;    // the address a packet to the internet would leave from; empty without a route
};

MachineFacts gather_machine_facts();

// The pieces, for tests.
std::string arch_name(const std::string& machine);
std::string host_name();
std::string time_zone_name();
std::string local_ip_address();

}  // namespace ferrows::client
