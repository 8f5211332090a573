// The web console's addresses: the page and its files under /console/, and
// its calls under /v1/console/. Routes hands every path under either to these
// two functions. Called on worker threads; thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "held_calls.h"
#include "http/http_server.h"
#include "service.h"

namespace qel::relay {

bool isConsolePath(std::string_view path);
// Whether a console call's body may be read: an upload only with the cookie
// that may send it.
Admission admitConsole(RelayService& service, const Call& head);
void serveConsole(RelayService& service, HeldCalls& held, Call call, std::shared_ptr<Responder> responder);

}  // namespace qel::relay
