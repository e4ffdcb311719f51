#include "shell/webkit/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ferrows::shell::webkit {

std::string read_self_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    bool link = false;
    for (const auto& s : schemes) {
      const auto& a = argv[i];
      if (a.size() > s.size() && a[s.size()] == ':' &&
          std::equal(s.begin(), s.end(), a.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
        link = true;
    }
    if (!link) out.push_back(argv[i]);
  }
  return out;
}

std::string restart_program(const std::string& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return "the program's path is not known";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace ferrows::shell::webkit
