/*
 * Normalises links with Boost.URL: any absolute URI gets a lower-case scheme, and http or https
 * links with an authority also get a lower-case host and lose a port equal to the default. The
 * same parser backs the plain validity check, the argument filter and the scheme-and-host form
 * used in logs.
 */
#include "deep_link/links.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace ferrows::deep_link {

namespace {

// ASCII only, independent of locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  // Empty for every other scheme, which leaves their host and port untouched.
  return {};
}

// "0443" names the same port as "443".
bool same_port(std::string_view port, std::string_view expected) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port == expected;
}

}  // namespace

std::optional<std::string> normalise_link(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  const std::string_view port_default = default_port(url.scheme());
  if (!port_default.empty() && url.has_authority()) {
    // Letters of the host only: %XX escapes keep their digits as given.
    std::string host(url.encoded_host());
    for (std::size_t i = 0; i < host.size(); ++i) {
      // Skips the two hex digits after "%", e.g. "Fe%4Arrows" becomes "fe%4Arrows".
      if (host[i] == '%') i += 2;
      else host[i] = lower(host[i]);
    }
    url.set_encoded_host(host);
    if (url.has_port() && same_port(url.port(), port_default)) url.remove_port();
  }
  return std::string(url.buffer());
}

bool is_absolute_url(std::string_view text) { return boost::urls::parse_uri(text).has_value(); }

std::vector<std::string> links_from_args(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  // Starts at 1 to skip the program name.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (auto link = normalise_link(argv[i])) links.push_back(std::move(*link));
  }
  return links;
}

std::string log_form(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "(not a URL)";
  std::string out(parsed->scheme());
  if (parsed->has_authority()) {
    out += "://";
    out += parsed->encoded_host();
  } else {
    out += ":";
  }
  return out;
}

}  // namespace ferrows::deep_link
