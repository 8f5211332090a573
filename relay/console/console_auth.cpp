#include "console/console_auth.h"

#include "secrets.h"
#include "sys/text.h"

namespace qel::relay {

std::string cookieValue(std::string_view header, std::string_view name) {
  for (const std::string& part : split(std::string(header), ";")) {
    std::string pair = trimSpace(part);
    if (pair.size() > name.size() && startsWith(pair, name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return "";
}

std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t end = url.find('/', scheme + 3);
  std::string origin(url.substr(0, end));
  for (size_t i = 0; i < scheme; ++i)
    if (origin[i] >= 'A' && origin[i] <= 'Z') origin[i] = static_cast<char>(origin[i] - 'A' + 'a');
  return origin;
}

std::string consoleToken(std::string_view cookie) { return sha256Hex("qel console token\n" + std::string(cookie)); }

std::string consoleCookieHeader(std::string_view value, bool secure) {
  return std::string(kConsoleCookie) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

std::string consoleLinkUrl(std::string_view publicUrl, std::string_view secret) {
  return std::string(publicUrl) + "/console/#login=" + std::string(secret);
}

}  // namespace qel::relay
