/*
 * Wraps the page and static-file functions as the server's route callbacks, turning each PageReply
 * into a Reply with no extra headers.
 */
#include "inspect/page_routes.hpp"

#include "inspect/guards.hpp"

#include "inspect/page.hpp"

namespace ferrows::inspect {

namespace {
Reply from_page(PageReply r) { return Reply{r.status, std::move(r.content_type), std::move(r.body), {}}; }
}  // namespace

PageRoutes default_page_routes() {
  PageRoutes routes;
  routes.page = [](const state::ClientState& state, const RequestHeaders& req) {
    // The Host guard runs before any state is read, so a refused request never reaches the ferrows
    // or transactions.
    if (!host_is_local(req.host)) return from_page(non_local_host());
    // Two separate reads (ferrows, then transactions): no lock is held across both.
    PageBootstrap bootstrap;
    bootstrap.ferrows = state.established_ferrows();
    bootstrap.txns = state.recent_txns();
    return from_page(render_page(bootstrap));
  };
  routes.static_file = [](const RequestHeaders& req, std::string_view path) {
    return from_page(static_handler(host_is_local(req.host), path));
  };
  return routes;
}

}  // namespace ferrows::inspect
