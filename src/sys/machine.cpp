/*
 * Thin wrappers over libc for environment, user, host and folder facts; a failure gives an empty
 * string, never an error.
 */
#include "sys/machine.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

extern char** environ;

namespace qel {

std::string getEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  // Stops at the terminating null entry; a null environ gives an empty list.
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unsetEnv(const char* name) { ::unsetenv(name); }

std::string homeDir() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  passwd pw;
  passwd* found = nullptr;
  char buf[4096];
  // A passwd entry that does not fit the 4096-byte buffer makes getpwuid_r fail, and the answer is
  // then "".
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

std::string userName() {
  passwd pw;
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
  return "";
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string currentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "";
  return buf;
}

}  // namespace qel
