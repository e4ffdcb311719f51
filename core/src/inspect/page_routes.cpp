// Stand-in for the embedded page: the guards and the "missing" answers only,
// until the file table and the page renderer are linked in here. Replace the
// two bodies with (names of inspect/page.hpp and assets/assets.hpp):
//
//   page: if (!host_is_local(req.host)) -> non_local_host();
//         PageBootstrap b; for each state.established_ferrows() push
//         {url, local_addr, protocol}; b.txns = state.recent_txns();
//         -> render_page(b)
//   static_file: -> static_handler(host_is_local(req.host), path)
//
// converting their PageReply {status, content_type, body} into Reply.
#include "inspect/page_routes.hpp"

#include "inspect/guards.hpp"

namespace ferrows::inspect {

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

}  // namespace ferrows::inspect
