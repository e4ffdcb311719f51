// A fresh folder for a test whose program keeps a Unix socket in it (the
// deep-link socket, FOLDER/ferrows/deep-link.sock): in the temporary folder
// (TMPDIR), unless that path leaves no room for the socket's, then in /tmp.
// A socket's path has at most 107 bytes, and a user's TMPDIR may be long.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ferrows::test {

inline std::filesystem::path make_socket_dir(const std::string& prefix) {
  constexpr std::size_t kSocketPathMax = 107;
  constexpr std::size_t kRoomBelow = 40;  // "/ferrows/deep-link.sock", and names a test adds
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (tmpl.size() + kRoomBelow > kSocketPathMax) tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  return tmpl;
}

}  // namespace ferrows::test
