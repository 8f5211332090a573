// The relay's request bodies as the poll receives them: any bytes. Decoding
// never crashes; what decodes survives a round trip through the encoder; the
// NUL-byte refusal holds exactly when a path or the script carries one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "ops/nul_bytes.h"
#include "proto/json.h"
#include "proto/json_reader.h"
#include "proto/records.h"

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // What the quick reader accepts, the library reads the same; the rest is the library's to judge.
  if (std::optional<qel::json::Value> quick = qel::json::readQuickly(in)) {
    qel::json::Value library = qel::json::Value::parse(in, nullptr, false);
    check(!library.is_discarded() && library == *quick && library.dump() == quick->dump());
  }
  // Any bytes as a string and as a key are written as the library writes them.
  qel::json::Value raw = {{std::string(in), std::string(in)}};
  check(qel::json::dump(raw) == raw.dump(-1, ' ', false, qel::json::Value::error_handler_t::replace));
  qel::Result<qel::Request> first = qel::decodeRequest(in);
  if (!first.ok()) {
    check(!first.status().message().empty());
    return 0;
  }
  qel::Result<qel::Request> again = qel::decodeRequest(qel::encodeRequest(*first));
  check(again.ok());
  check(again->id == first->id && again->op == first->op && again->args == first->args);
  check(again->stdinText == first->stdinText && again->timeout == first->timeout && again->say == first->say);
  check(again->files.size() == first->files.size());

  bool pathNul = false;
  for (const std::string& a : first->args) pathNul = pathNul || hasNul(a);
  const std::string& op = first->op;
  bool expect = ((op == "read" || op == "write" || op == "edit" || op == "pull-img") && pathNul) ||
                (op == "bash" && hasNul(first->stdinText));
  std::optional<qel::OpResult> refused = qel::refuseNulBytes(op, first->args, first->stdinText);
  check(refused.has_value() == expect);
  if (refused) check(refused->exitCode == 1 && !hasNul(refused->output));
  return 0;
}
