// A temporary folder for one test, removed with everything in it when the
// object goes away; used as HOME and as the working directory of a host under
// test. Paths given to the helpers are relative to the folder.
//
//   TempHome home;                                   // /tmp/qel-test-XXXXXX
//   home.write("work/a.txt", "hello\n");             // parents made 0755
//   HostOptions o{.home = home.path(), .cwd = home.path("work")};
//   EXPECT_EQ(home.mode(".qel-host/sessions"), 0700);
//
// Not thread-safe; one test thread owns it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qel::testing {

class TempHome {
 public:
  // Made under $TMPDIR (else /tmp) with mode 0700; path() is its real path.
  // An empty path() means it could not be made (the test has failed then).
  TempHome();
  ~TempHome();  // Removes it recursively, whatever the modes inside.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return root_; }
  // The absolute path of `relative` inside the folder.
  std::string path(std::string_view relative) const;

  // Writes a file (created or replaced) with `mode`, making missing parents 0755.
  bool write(std::string_view relative, std::string_view data, mode_t mode = 0644) const;
  // Makes a folder and its missing parents; the last one gets `mode`.
  bool makeDir(std::string_view relative, mode_t mode = 0755) const;
  std::optional<std::string> read(std::string_view relative) const;
  bool exists(std::string_view relative) const;  // lstat: a dangling link exists
  // The permission bits (such as 0600), nullopt when absent.
  std::optional<mode_t> mode(std::string_view relative) const;

 private:
  std::string root_;
};

}  // namespace qel::testing
