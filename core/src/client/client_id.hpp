#pragma once
// The client identifier file: the identifier the service gave this
// installation, kept across runs in $XDG_CONFIG_HOME/ferrows/client_id
// (~/.config when XDG_CONFIG_HOME is unset or empty). The file holds the text
// alone, no line end; readers trim white space at both ends. It is replaced
// atomically and is readable by its owner only (0600).
#include <filesystem>
#include <optional>
#include <string>

namespace ferrows::client {

// None when neither XDG_CONFIG_HOME nor HOME gives a folder.
std::optional<std::filesystem::path> client_id_path();

// The identifier at `path`, empty when the file does not exist. Any other
// failure (an unreadable file, text that is not UTF-8) is logged at warn and
// gives an empty identifier.
std::string load_client_id(const std::filesystem::path& path);

// Writes `id` as the whole file, creating its folder. Failures are logged at
// warn and otherwise ignored: the identifier is only a convenience.
void save_client_id(const std::filesystem::path& path, const std::string& id);

// save_client_id on the blocking pool (rt/blocking.hpp), so that neither the
// caller nor a runtime thread waits for the disk; returns at once. At most
// one save is on the pool at a time: an identifier given while one is written
// waits aside (a newer one replaces it) and is written after it, so no worker
// thread waits for another save, and the file ends holding the last
// identifier given. A failure, an exception included, is logged.
void save_client_id_soon(const std::filesystem::path& path, std::string id);

// The newest identifier given to save_client_id_soon for `path` while it is
// not yet written, else load_client_id(path): what the file will hold.
std::string latest_client_id(const std::filesystem::path& path);

// Blocks until every save asked for so far is written (or has failed): for
// the program's end and its restart, and for whoever removes the folder.
void wait_for_client_id_saves();

}  // namespace ferrows::client
