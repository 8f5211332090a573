/*
 * Checks abs against a table of inputs with HOME fixed at /home/u. The table covers home
 * expansion, absolute paths kept as given, and relative paths joined to /work and cleaned. HomeIs
 * puts the old HOME back afterwards so that later tests see it unchanged.
 */
#include "ops/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qel {
namespace {

// Sets HOME for one test and puts the old value back.
class HomeIs {
 public:
  explicit HomeIs(const char* home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
  }
  ~HomeIs() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was unset, so the destructor unsets it again instead of setting an empty
  // value.
  std::optional<std::string> old_;
};

TEST(Abs, OneRuleForEveryPath) {
  HomeIs home("/home/u");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"~/x", "/home/u/x"},
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/a/../b//c/.", "/home/u/b/c"},
      {"/x/../y", "/x/../y"},  // absolute paths are not cleaned
      {"/a//b/", "/a//b/"},
      {"x/../y", "/work/y"},
      {"~user/x", "/work/~user/x"},
      {"", "/work"},
      {".", "/work"},
      {"../../..", "/"},
      {"a b/c:1-2", "/work/a b/c:1-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(abs("/work", c.path), c.want) << c.path;
}

}  // namespace
}  // namespace qel
