#pragma once
// Starting the program again (after an update): the program path is read from
// /proc/self/exe once at start-up, before an update can replace the file, and
// executed with the original arguments less deep links.
#include <string>
#include <vector>

namespace ferrows::shell::webkit {

// The program file of this process (the target of /proc/self/exe), or empty.
std::string read_self_exe();

// The start-up arguments to pass on: argv[1..] without deep links (arguments
// beginning with one of `schemes` followed by ":").
std::vector<std::string> restart_arguments(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& schemes);

// Replaces this process with `exe` and `args` (argv array, no shell); the new
// program gets the standard streams and no other descriptor: every one above
// 2 is made close-on-exec first (the libraries' own files too), and the exec
// closes them all (the deep-link listener among them). The new program gets
// the original soft limit on open files and raises it again at start-up.
// Returns only when exec failed, with the reason; nothing has been closed
// then (the descriptors stay close-on-exec) and the raised limit is back.
std::string restart_program(const std::string& exe, const std::vector<std::string>& args);

}  // namespace ferrows::shell::webkit
