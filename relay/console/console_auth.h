// How the web console proves who it is: a one-time sign-in link whose secret
// travels in the address's fragment (never sent to a server, never in a log
// or a Referer), exchanged for an HttpOnly cookie; a token derived from that
// cookie that the page sends in a header with every call that changes
// something; and the relay's own origin, which such calls must come from.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qel::relay {

// Over HTTPS the cookie's name carries the __Host- prefix: a browser then
// takes it only from this very origin, so a neighbouring subdomain cannot
// plant one the relay would read first.
std::string_view consoleCookieName(bool secure);

// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);
// "scheme://host[:port]" of a URL, as a browser writes it in Origin: scheme
// and host in lower case, no default port.
std::string originOf(std::string_view url);
// The page's token for calls that change something: only a holder of the
// cookie can know it, and a page of another site cannot read it.
std::string consoleToken(std::string_view cookie);
// The Set-Cookie value that signs a browser in; Secure (and __Host-) over HTTPS.
std::string consoleCookieHeader(std::string_view value, bool secure);
// The sign-in address: the console page with the secret in its fragment.
std::string consoleLinkUrl(std::string_view publicUrl, std::string_view secret);

}  // namespace qel::relay
