// The mode, how it changes and how the web console learns of it.
#include "perms/modes.h"

#include <array>
#include <utility>

#include "host/host.h"
#include "support/language.h"
#include "term/ui.h"

namespace qel {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModes = {{
    {"plan", "plan mode (read only, plan first)"},
    {"ask", "always ask"},
    {"edits", "accept edits in this directory"},
    {"full", "full access"},
}};

}  // namespace

bool isMode(std::string_view name) { return !modeLabel(name).empty(); }

std::string modeLabel(std::string_view name) {
  for (const auto& [key, label] : kModes)
    if (key == name) return std::string(label);
  return "";
}

void Host::setMode(const std::string& name, const std::string& by) {
  if (!isMode(name)) return;
  ctl.setMode(name);
  // Shown and published even when the mode stays what it was.
  ui->print("\033[2m\u23FA " + L("Permissions (") + by + "): " + modeLabel(name) + "\033[0m");
  publishSettings();
}

void Host::publishSettings() { post({{"kind", "settings"}, {"mode", ctl.mode()}}); }

void Host::webSettings(const Request& request) {
  for (const std::string& arg : request.args) {
    size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(0, eq, "mode") == 0) setMode(arg.substr(eq + 1), "web");
  }
}

}  // namespace qel
