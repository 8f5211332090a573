/*
 * Dispatches one qel invocation. It parses the arguments and answers help and version at once. A
 * join pairs the folder. Any other command loads the saved pairing, reads standard input when the
 * command needs it and hands the request to runRequest. A join must come first in a folder,
 * because requests end with exit code 2 until a pairing is found.
 */
#include "agent/qel.h"

#include "agent/agent_calls.h"
#include "agent/command_line.h"
#include "agent/config.h"
#include "agent/request_run.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/http_client.h"
#include "sys/machine.h"
#include "sys/signals.h"
#include "version.h"

namespace qel::agent {
namespace {

int join(const Invocation& inv, const std::string& cwd) {
  Result<JoinAnswer> joined = AgentCalls::join(inv.relay, inv.code);
  if (!joined.ok()) {
    writeStderr("qel: " + joined.status().message() + "\n");
    return 1;
  }
  // The relay may answer with a code of its own; the typed code is kept only when the answer
  // carries none.
  AgentConfig config{inv.relay, joined->code.empty() ? inv.code : joined->code, joined->agentToken};
  if (Status s = writeConfig(cwd, config); !s.ok()) {
    writeStderr("qel: cannot save the pairing: " + s.message() + "\n");
    return 1;
  }
  writeStdout("[JOINED] session " + config.code + " through " + config.relay + "; the pairing is saved in " +
              joinPath(stateFolder(cwd), "config") +
              " and every qel command in this folder or below uses it.\n"
              "Now wait for the user's instructions with: qel wait\n"
              "qel -h lists the commands (read, write, edit, bash, plan, confirm, ...).\n");
  return 0;
}

}  // namespace

int runQel(const std::vector<std::string>& args) {
  ignoreSigpipe();
  Result<Invocation> parsed = parseCommandLine(args);
  if (!parsed.ok()) {
    writeStderr(parsed.status().message() + "\n");
    // Exit code 2 marks a usage error, unlike the 1 that join returns when it fails.
    return 2;
  }
  Invocation& inv = *parsed;
  switch (inv.kind) {
    case Invocation::Kind::kHelp:
      writeStdout(usageText());
      return 0;
    case Invocation::Kind::kVersion:
      writeStdout(std::string("qel ") + version() + "\n");
      return 0;
    case Invocation::Kind::kJoin:
      return join(inv, currentDir());
    case Invocation::Kind::kRequest:
      break;
  }

  // The pairing is searched for from the current folder, where join wrote it.
  Result<LocatedConfig> located = loadConfig(currentDir());
  if (!located.ok()) {
    if (located.status().code() == Code::kNotFound)
      writeStderr("qel: this folder is not paired (" + located.status().message() +
                  "); pair it first with qel join RELAY CODE\n");
    else
      writeStderr("qel: " + located.status().message() + "\n");
    return 2;
  }
  // Standard input is read to its end before anything is submitted, so the request carries it as
  // one text.
  if (inv.readsStdin) {
    Result<std::string> text = readStdinToEnd();
    if (!text.ok()) {
      writeStderr("qel: " + text.status().message() + "\n");
      return 2;
    }
    inv.request.stdinText = std::move(*text);
  }
  return runRequest(inv, *located);
}

}  // namespace qel::agent
