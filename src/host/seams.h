// Where start-up calls features that are not built yet. Each function moves to
// the file of its feature when that lands; until then it does nothing (or
// says plainly that the feature is missing) and never reports a success.
#pragma once

#include <string>

namespace qel {

class Host;

// The proxy chooser for relay calls (QEL_PROXIES); nothing yet: libcurl's
// usual *_proxy variables apply.
void setupProxy();
// The connection check of -check; returns the process exit code.
int runConnectionCheck(const std::string& relay, const std::string& key);
// The self-update; nothing yet.
void selfUpdate(const std::string& relay);
// Publishes the permission mode to the web console; nothing yet.
void publishMode(Host& host);

}  // namespace qel
