#pragma once
// Opening an address with the user's default handler for its scheme (the
// system browser for web addresses), as a program of the user's own: it is
// started with the open-file limit this program started with
// (shell/process.hpp), not the raised one.
#include <string>

namespace ferrows::shell::webkit {

// Starts the default handler of `url`'s scheme with `url`. False with a short
// reason in `error` (when given) when there is none or it cannot be started.
// Does not check which addresses may be opened (the caller's rule). Main
// thread.
bool open_with_default_handler(const std::string& url, std::string* error);

}  // namespace ferrows::shell::webkit
