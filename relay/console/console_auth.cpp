/*
 * Helpers for the web console's sign-in: they read the console cookie from a Cookie header, name
 * and format that cookie, reduce a URL to the origin a browser would send, derive the page's token
 * from the cookie, and build the sign-in link. The functions share no state.
 */
#include "console/console_auth.h"

#include "secrets.h"
#include "sys/text.h"

namespace qel::relay {

std::string cookieValue(std::string_view header, std::string_view name) {
  for (const std::string& part : split(std::string(header), ";")) {
    std::string pair = trimSpace(part);
    // Requiring '=' right after the name keeps a longer cookie name, such as "qel_console2", from
    // matching; the first match wins.
    if (pair.size() > name.size() && startsWith(pair, name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return "";
}

std::string_view consoleCookieName(bool secure) { return secure ? "__Host-qel_console" : "qel_console"; }

std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  // With no path, query or fragment, end is npos and the substr keeps the rest of the URL.
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin(url.substr(0, end));
  for (char& ch : origin)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (std::string_view port : {std::string_view("http://|:80"), std::string_view("https://|:443")}) {
    std::string_view prefix = port.substr(0, port.find('|')), suffix = port.substr(port.find('|') + 1);
    if (startsWith(origin, prefix) && origin.size() > prefix.size() + suffix.size() &&
        origin.compare(origin.size() - suffix.size(), suffix.size(), suffix) == 0)
      origin.resize(origin.size() - suffix.size());
  }
  return origin;
}

// The fixed prefix makes the token differ from sha256Hex(cookie), which is the login hash the
// relay stores.
std::string consoleToken(std::string_view cookie) { return sha256Hex("qel console token\n" + std::string(cookie)); }

std::string consoleCookieHeader(std::string_view value, bool secure) {
  return std::string(consoleCookieName(secure)) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

std::string consoleLinkUrl(std::string_view publicUrl, std::string_view secret) {
  return std::string(publicUrl) + "/console/#login=" + std::string(secret);
}

}  // namespace qel::relay
