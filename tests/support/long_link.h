// A link whose expansion is longer than PATH_MAX, leading on to a second link
// out of the folder: in `dir`, the short link "l" leads to a folder nested so
// deep that its real path does not fit PATH_MAX, and in that folder the link
// "o" leads to `outside`. The kernel walks "l/o/x" to `outside`/x all the
// same, element by element. Made and removed relative to open folders, as
// no path to the deep ones can be passed whole.
#pragma once

#include <string>

namespace qel::testing {

class LongLink {
 public:
  LongLink(const std::string& dir, const std::string& outside);
  ~LongLink();  // removes what it made
  LongLink(const LongLink&) = delete;
  LongLink& operator=(const LongLink&) = delete;

  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace qel::testing
