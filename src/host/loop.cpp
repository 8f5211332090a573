// The request loop: long-polls the relay for the agent's next request, rides
// out relay outages with a capped backoff, and hands every request to its own
// thread.
#include <memory>
#include <system_error>
#include <thread>

#include "host/host.h"
#include "host/received_requests.h"
#include "proto/json.h"
#include "host/saved_session.h"
#include "support/debug_trace.h"
#include "support/language.h"
#include "sys/console.h"
#include "sys/text.h"
#include "sys/worker_threads.h"
#include "term/ui.h"
#include "term/visible.h"

namespace qel {
namespace {

using std::chrono::seconds;

constexpr seconds kMaxBackoff{30};
constexpr seconds kRefusedPause{30};  // after a 409
constexpr size_t kMaxRequestBody = 256u << 20;

// Requests that may be held for minutes: by the user, a job, a command or an
// approval (a write to a named pipe too). Without a thread of their own they
// would hold the poll.
bool mayWait(const std::string& op) {
  for (const char* waiting : {"wait", "bg-wait", "bash", "write", "edit", "plan", "confirm", "pull-img"})
    if (op == waiting) return true;
  return false;
}

}  // namespace

void Host::loop() {
  HttpClient poller(seconds(40));
  ReceivedRequests received;
  seconds backoff{0};
  auto failing = [&](const std::string& message) {
    if (backoff == seconds(0)) {
      ui->print("\033[33m\u23FA \033[0m" + message);
      backoff = seconds(1);
    }
  };
  auto sleepAndDouble = [&] {
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  };

  for (;;) {
    size_t named = received.named();
    Result<HttpResponse> answer =
        poller.send(sessionCall("GET", "/v1/host/next" + received.pollQuery()), kMaxRequestBody);
    if (!answer.ok()) {
      connected = false;
      dbg("poll error: %v", answer.status().message());
      failing(L("Relay unreachable, reconnecting\u2026 (") + answer.status().message() + ")");
      sleepAndDouble();
      continue;
    }
    int status = answer->status;
    if (status == 200 || status == 204) received.confirmed(named);
    if (backoff != seconds(0) && (status == 200 || status == 204)) {
      ui->print("\033[32m\u23FA \033[0m" + L("Reconnected"));
      backoff = seconds(0);
    }
    if (status != 204) dbg("poll -> %s", answer->statusText);

    if (status == 200) {
      connected = true;
      Result<Request> request = decodeRequest(answer->body);
      if (request.ok() && !received.arrived(request->id)) {
        dbg("request %s came again; it ran already", request->id);
      } else if (request.ok()) {
        auto work = std::make_shared<Request>(std::move(*request));
        try {
          runOnOwnThread([this, work] { handle(std::move(*work)); });  // The job ends with its reply.
        } catch (const std::system_error& e) {
          // No thread to be had: what cannot block is answered here, the rest refused.
          if (!mayWait(work->op)) {
            handle(std::move(*work));
          } else {
            Response busy;
            busy.id = work->id;
            busy.output = "no thread could be started for this request (" + e.code().message() +
                          "); nothing was done, try again in a moment";
            busy.exitCode = 1;
            send(std::move(busy));
          }
        }
      } else {
        // Unreadable, it cannot run; named all the same, so the relay does not send it again and again.
        std::string id;
        Result<json::Value> object = json::parseObject(answer->body);
        if (object.ok() && json::readString(*object, "id", id)) received.arrived(id);
        dbg("unreadable request: %v", request.status().message());
      }
    } else if (status == 204) {
      connected = true;
    } else if (status == 401 || status == 410) {
      if (ending) {
        for (;;) std::this_thread::sleep_for(seconds(3600));  // endSession ends the process.
      }
      claimExit();
      ui->restore();
      forgetSession();
      if (status == 410)
        writeStdout(L("[qel-host] the session was ended (in the web console, by the agent, or by plan limits). Run "
                      "qel-host again for a new one.") +
                    "\n");
      else
        writeStdout(fill("[qel-host] the relay no longer has this session (%s). Run qel-host again for a new pairing "
                         "code.\n",
                         {answer->statusText}));
      exitProcess(1);
    } else if (status == 409) {
      connected = false;
      failing(visible(trimSpace(answer->body.substr(0, 4096))) + L(" (retrying)"));
      std::this_thread::sleep_for(kRefusedPause);
    } else {
      connected = false;
      failing(L("Relay returned ") + answer->statusText + L(", reconnecting\u2026"));
      sleepAndDouble();
    }
  }
}

}  // namespace qel
