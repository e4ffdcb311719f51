#pragma once
// The two routes that serve the embedded page and its static files, as the
// server calls them. Kept behind functions so the server does not depend on
// how the page is rendered.
#include <functional>
#include <string_view>

#include "inspect/api.hpp"
#include "state/state.hpp"

namespace ferrows::inspect {

struct PageRoutes {
  // GET "/http/in", its Host guard included.
  std::function<Reply(const state::ClientState&, const RequestHeaders&)> page;
  // GET "/static/*path" with the rest of the path as routed; Host guard included.
  std::function<Reply(const RequestHeaders&, std::string_view path)> static_file;
};

// The page and static files from the embedded file table.
PageRoutes default_page_routes();

}  // namespace ferrows::inspect
