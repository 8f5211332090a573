// The relay's endpoints by method and path, between the HTTP server and the
// RelayService: which body each may carry (the large ones only with a known
// token), which calls are held, 404 for unknown paths and 405 for a known
// path with another method. Called on worker threads; thread-safe.
#pragma once

#include "held_calls.h"
#include "http/http_server.h"
#include "service.h"

namespace qel::relay {

class Routes final : public HttpHandler {
 public:
  Routes(RelayService& service, HeldCalls& held) : service_(service), held_(held) {}

  Admission admit(const Call& head) override;
  void serve(Call call, std::shared_ptr<Responder> responder) override;

 private:
  RelayService& service_;
  HeldCalls& held_;
};

}  // namespace qel::relay
