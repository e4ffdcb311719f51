#include "inspect/page_routes.hpp"

#include "inspect/guards.hpp"

// The page renderer and the embedded file table live in inspect/page.hpp and
// assets/; until they are part of the build, the routes give the answers of
// an empty table.
#if __has_include("inspect/page.hpp")
#include "inspect/page.hpp"
#define FERROWS_HAVE_PAGE 1
#endif

namespace ferrows::inspect {

#ifdef FERROWS_HAVE_PAGE

namespace {
Reply from_page(PageReply r) { return Reply{r.status, std::move(r.content_type), std::move(r.body), {}}; }
}  // namespace

PageRoutes default_page_routes() {
  PageRoutes routes;
  routes.page = [](const client::ClientState& state, const RequestHeaders& req) {
    if (!host_is_local(req.host)) return from_page(non_local_host());
    // Two separate reads (ferrows, then transactions): no lock is held across both.
    PageBootstrap bootstrap;
    for (auto& f : state.established_ferrows()) {
      bootstrap.ferrows.push_back({std::move(f.url), std::move(f.local_addr), std::move(f.protocol)});
    }
    bootstrap.txns = state.recent_txns();
    return from_page(render_page(bootstrap));
  };
  routes.static_file = [](const RequestHeaders& req, std::string_view path) {
    return from_page(static_handler(host_is_local(req.host), path));
  };
  return routes;
}

#else

PageRoutes default_page_routes() {
  PageRoutes routes;
  routes.page = [](const client::ClientState&, const RequestHeaders& req) {
    if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
    return Reply::text(404, "page.html not found");
  };
  routes.static_file = [](const RequestHeaders& req, std::string_view) {
    if (!host_is_local(req.host)) return Reply::text(403, "non-local Host");
    return Reply::text(404, "not found");
  };
  return routes;
}

#endif

}  // namespace ferrows::inspect
