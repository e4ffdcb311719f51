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
// caller nor a runtime thread waits for the disk; returns at once. Saves are
// written one at a time and a save never overwrites a later one: the file
// ends holding the last identifier given.
void save_client_id_soon(const std::filesystem::path& path, std::string id);

// Blocks until every save asked for so far is written (or has failed): for
// the program's end, and for whoever removes the folder.
void wait_for_client_id_saves();

}  // namespace ferrows::client
